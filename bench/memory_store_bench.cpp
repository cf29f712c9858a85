// Temporary indexes and work tables: 100,000 int32 keys inserted in random order into a B-tree in
// one session with one commit, then 100,000 point lookups, over four page stores: the in-memory
// store, a temporary store within its memory share, a temporary store whose share is 64 pages (the
// rest goes to its page file in the system temporary folder, read back through a cache of 64
// pages), and a database file for comparison. Then 100,000 rows of 64 bytes appended to and read
// back from an in-memory table and a temporary table (all cached, or all but 1,000 rows in the row
// file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/storage/memory_page_manager.h"
#include "engine/storage/memory_record_manager.h"
#include "engine/storage/temporary_page_manager.h"
#include "engine/storage/temporary_record_manager.h"

namespace {

using namespace engine;

constexpr int kKeys = 100000;
constexpr int32_t kSession = 0;
constexpr int32_t kRowSize = 64;

enum Store : int { kMemory = 0, kTemporary = 1, kTemporarySpilled = 2, kDisk = 3 };

struct Index {
  std::string path;
  std::unique_ptr<PageManager> pm;
  DiskPageManager* disk_ = nullptr;  // pm, when the store is a disk file
  RecordKeyRef key_ref;
  int32_t root = -1;
  std::vector<int32_t> keys;

  explicit Index(Store store) {
    switch (store) {
      case kMemory:
        pm = std::make_unique<MemoryPageManager>();
        break;
      case kTemporary:
        pm = std::make_unique<TemporaryPageManager>(Env::Default(), false);
        break;
      case kTemporarySpilled:
        pm = std::make_unique<TemporaryPageManager>(Env::Default(), false, 64 * 4096 * 10);
        pm->SetCacheCapacity(64);
        break;
      case kDisk: {
        path = Env::Default()->TempDirectory() + "/memory_store_bench_" +
               std::to_string(::getpid()) + ".abs";
        auto disk = std::make_unique<DiskPageManager>(Env::Default());
        disk->CreateAndOpenDatabase(path, Password{}, 8, 4096);
        disk_ = disk.get();
        pm = std::move(disk);
        break;
      }
    }
    key_ref.AssignColumns(
        {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
    root = BTree::CreateRoot(pm.get(), &key_ref, kSession);
    pm->ApplyChanges(kSession);
    keys.resize(kKeys);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  }
  ~Index() {
    if (!path.empty()) {
      disk_->CloseDatabase();
      pm.reset();
      Env::Default()->DeleteFile(path);
    }
  }
  static void Entry(int32_t v, uint8_t key[5], uint8_t ref[6]) {
    key[0] = 0;
    StoreLE<int32_t>(key + 1, v);
    StoreRecordReference(ref, PageItemID{v, 0});
  }
  void InsertAll() {
    BTree tree(pm.get(), &key_ref, root);
    uint8_t key[5], ref[6];
    for (int32_t v : keys) {
      Entry(v, key, ref);
      tree.Insert(kSession, key, ref);
    }
    pm->ApplyChanges(kSession);
  }
};

void BM_Insert100kKeysOneCommit(benchmark::State& state) {
  const auto store = static_cast<Store>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<Index>(store);
    state.ResumeTiming();
    index->InsertAll();
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Insert100kKeysOneCommit)
    ->ArgName("store")
    ->DenseRange(kMemory, kDisk)
    ->Unit(benchmark::kMillisecond);

void BM_PointLookups100k(benchmark::State& state) {
  Index index(static_cast<Store>(state.range(0)));
  index.InsertAll();
  BTree tree(index.pm.get(), &index.key_ref, index.root);
  uint8_t key[5], ref[6];
  KeyPath path;
  for (auto _ : state) {
    int found = 0;
    for (int32_t v : index.keys) {
      Index::Entry(v, key, ref);
      found += tree.FindExact(kSession, key, ref, &path) ? 1 : 0;
    }
    if (found != kKeys) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_PointLookups100k)
    ->ArgName("store")
    ->DenseRange(kMemory, kDisk)
    ->Unit(benchmark::kMillisecond);

// Appends kKeys rows and reads them back in order.
template <typename Rows>
void AppendAndScan(benchmark::State& state, Rows& rows) {
  std::vector<uint8_t> row(kRowSize, 0x5A), buffer(kRowSize);
  for (int32_t v = 0; v < kKeys; ++v) {
    StoreLE<int32_t>(row.data(), v);
    PageItemID id;
    if (!rows.AddRecord(kSession, row.data(), &id)) state.SkipWithError("a row was refused");
  }
  NavigationInfo nav;
  nav.record_buffer = buffer.data();
  nav.first_position = true;
  int64_t sum = 0, count = 0;
  for (;;) {
    rows.GetRecordBuffer(kSession, &nav);
    if (nav.get_record_result != grrOK) break;
    sum += LoadLE<int32_t>(buffer.data());
    ++count;
  }
  benchmark::DoNotOptimize(sum);
  if (count != kKeys) state.SkipWithError("the scan missed rows");
}

void BM_MemoryRowsAppendScan100k(benchmark::State& state) {
  for (auto _ : state) {
    MemoryRecordManager rows(kRowSize);
    AppendAndScan(state, rows);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MemoryRowsAppendScan100k)->Unit(benchmark::kMillisecond);

void BM_TemporaryRowsAppendScan100k(benchmark::State& state) {
  const bool spilled = state.range(0) != 0;
  for (auto _ : state) {
    TemporaryRecordManagerOptions options;
    if (spilled) options.free_memory = uint64_t{1000} * kRowSize * 10;
    TemporaryRecordManager rows(Env::Default(), kRowSize, options);
    AppendAndScan(state, rows);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TemporaryRowsAppendScan100k)
    ->ArgName("spilled")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
