// Index trees on a database file: 100,000 int32 keys inserted in random order in one session with
// one commit, 100,000 point lookups, and a full ordered scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

namespace {

using namespace engine;

// Keys are 0 to kKeys-1, each once, so every lookup and the full scan must find exactly this many.
constexpr int kKeys = 100000;
constexpr int32_t kSession = 0;

struct Database {
  std::string path;
  std::unique_ptr<DiskPageManager> pm;
  RecordKeyRef key_ref;
  int32_t root = -1;
  std::vector<int32_t> keys;

  Database() {
    // The process id in the file name keeps runs started at the same time from sharing one
    // database file.
    path = Env::Default()->TempDirectory() + "/btree_bench_" + std::to_string(::getpid()) + ".abs";
    pm = std::make_unique<DiskPageManager>(Env::Default());
    pm->CreateAndOpenDatabase(path, Password{}, 8, 4096);
    // A key is 5 bytes: a first byte that Entry sets to 0, then the int32 at offset 1, which is
    // also where the scan reads it back.
    key_ref.AssignColumns(
        {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
    // The empty root is committed before any insert, so InsertAll starts from a stored tree.
    root = BTree::CreateRoot(pm.get(), &key_ref, kSession);
    pm->ApplyChanges(kSession);
    keys.resize(kKeys);
    std::iota(keys.begin(), keys.end(), 0);
    // The fixed seed gives the same insertion order in every run, so timings compare.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  }
  ~Database() {
    pm->CloseDatabase();
    Env::Default()->DeleteFile(path);
  }
  BTree Tree() { return BTree(pm.get(), &key_ref, root); }
  static void Entry(int32_t v, uint8_t key[5], uint8_t ref[6]) {
    key[0] = 0;
    StoreLE<int32_t>(key + 1, v);
    // For v = 12345 the reference is page 124, item 45: 100 items to a page, pages counted from 1.
    StoreRecordReference(ref, PageItemID{v / 100 + 1, static_cast<uint16_t>(v % 100)});
  }
  void InsertAll() {
    BTree tree = Tree();
    uint8_t key[5], ref[6];
    for (int32_t v : keys) {
      Entry(v, key, ref);
      tree.Insert(kSession, key, ref);
    }
    // All inserts go in one commit, and that commit is inside the timed part of the insert
    // benchmark.
    pm->ApplyChanges(kSession);
  }
};

void BM_Insert100kInt32KeysOneCommit(benchmark::State& state) {
  for (auto _ : state) {
    // Creating and deleting the database file stay outside the timing; only the inserts and their
    // commit are measured.
    state.PauseTiming();
    auto db = std::make_unique<Database>();
    state.ResumeTiming();
    db->InsertAll();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Insert100kInt32KeysOneCommit)->Unit(benchmark::kMillisecond);

void BM_PointLookups100k(benchmark::State& state) {
  Database db;
  db.InsertAll();
  BTree tree = db.Tree();
  uint8_t key[5], ref[6];
  KeyPath path;
  for (auto _ : state) {
    int found = 0;
    for (int32_t v : db.keys) {
      // FindExact is given the reference as well as the key, so both are rebuilt for each value,
      // in the shuffled insertion order.
      Database::Entry(v, key, ref);
      found += tree.FindExact(kSession, key, ref, &path) ? 1 : 0;
    }
    if (found != kKeys) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_PointLookups100k)->Unit(benchmark::kMillisecond);

void BM_OrderedScan100k(benchmark::State& state) {
  Database db;
  db.InsertAll();
  BTree tree = db.Tree();
  for (auto _ : state) {
    KeyPath path;
    int64_t count = 0, sum = 0;
    uint8_t key[5];
    for (bool on = tree.GoFirst(kSession, &path); on; on = tree.Next(kSession, &path)) {
      tree.ReadEntry(kSession, path, key, nullptr);
      sum += LoadLE<int32_t>(key + 1);
      ++count;
    }
    // Keeps the sum alive so the reads of each entry are not optimized away.
    benchmark::DoNotOptimize(sum);
    if (count != kKeys) state.SkipWithError("the scan missed keys");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_OrderedScan100k)->Unit(benchmark::kMillisecond);

}  // namespace
