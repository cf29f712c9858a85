// Allocating and committing new pages through the disk page manager, against writing the same
// bytes with plain pwrite. Both write 100,000 pages of 4096 bytes to a file in the temporary
// folder without syncing (a commit does not flush either).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/pager/disk_page_manager.h"

namespace {

constexpr int kPages = 100000;
constexpr uint16_t kPageSize = 4096;

std::string TempPath(const char* name) {
  const char* t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/" + name + std::to_string(getpid());
}

// Commits after every `batch` new pages (dirty pages stay in memory until their commit).
// Argument 1 selects the file's mode: 0 = exclusive (as created), 1 = shared by several
// processes (multi-user open: the header lock and a fresh header and maps for every allocation).
void BM_AllocateAndCommitPages(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  const std::string path = TempPath("pager_bench_db");
  for (auto _ : state) {
    state.PauseTiming();
    unlink(path.c_str());
    {
      engine::DiskPageManager pm;
      pm.CreateAndOpenDatabase(path, {}, 8, kPageSize);
      if (shared) {
        pm.CloseDatabase();
        bool multi_user = true, repair = false, read_only = false;
        pm.OpenDatabase(path, {}, &multi_user, false, &repair, &read_only);
      }
      state.ResumeTiming();
      for (int i = 0; i < kPages; i += batch) {
        for (int j = 0; j < batch && i + j < kPages; ++j) {
          engine::Page* p = pm.AddPage(0, engine::ptTableRecord).Release();
          std::memset(p->GetPageData(), (i + j) & 0xFF, p->GetPageDataSize());
          pm.PutPage(p);
        }
        pm.ApplyChanges(0);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kPages);
  state.SetBytesProcessed(state.iterations() * kPages * static_cast<int64_t>(kPageSize));
}
BENCHMARK(BM_AllocateAndCommitPages)
    ->ArgNames({"batch", "shared"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

// GetPage/PutPage of a page already in the shared cache of a single-user disk database (no
// disk access: such a page is always current).
void BM_GetPutCachedPage(benchmark::State& state) {
  const std::string path = TempPath("pager_bench_cache");
  unlink(path.c_str());
  engine::DiskPageManager pm;
  pm.CreateAndOpenDatabase(path, {}, 8, kPageSize);
  std::vector<int32_t> pages;
  for (int i = 0; i < 500; ++i) {
    engine::Page* p = pm.AddPage(0, engine::ptTableRecord).Release();
    pages.push_back(p->PageNo());
    pm.PutPage(p);
  }
  pm.ApplyChanges(0);
  size_t i = 0;
  for (auto _ : state) {
    engine::Page* p = pm.GetPage(0, pages[i], true, engine::ptTableRecord).Release();
    benchmark::DoNotOptimize(p->GetPageData());
    pm.PutPage(p);
    if (++i == pages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  pm.CloseDatabase();
  unlink(path.c_str());
}
BENCHMARK(BM_GetPutCachedPage);

void BM_PlainPwritePages(benchmark::State& state) {
  const std::string path = TempPath("pager_bench_raw");
  std::vector<uint8_t> page(kPageSize);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    state.ResumeTiming();
    for (int i = 0; i < kPages; ++i) {
      std::memset(page.data() + 40, i & 0xFF, kPageSize - 40);
      if (pwrite(fd, page.data(), kPageSize, 380 + static_cast<off_t>(i) * kPageSize) !=
          kPageSize) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    state.PauseTiming();
    close(fd);
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kPages);
  state.SetBytesProcessed(state.iterations() * kPages * static_cast<int64_t>(kPageSize));
}
BENCHMARK(BM_PlainPwritePages)->Unit(benchmark::kMillisecond);

}  // namespace
