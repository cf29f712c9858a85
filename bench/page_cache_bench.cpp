// Page cache: pinning and releasing cached pages, and the cost of misses with eviction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/page_manager.h"

namespace {

using namespace engine;

// Pages kept in a map: the cheapest possible storage behind the generic cache.
class MapPageManager : public PageManager {
 public:
  explicit MapPageManager(int32_t capacity) : PageManager(4096, kPageHeaderSize, capacity) {}
  void InternalAddPage(Page* page) override {
    page->SetPageNo(next_++);
    page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t page_no) override { store_.erase(page_no); }
  bool InternalReadPage(Page* page) override {
    auto it = store_.find(page->PageNo());
    if (it == store_.end()) return false;
    std::memcpy(page->PageBuffer(), it->second.data(), PageSize());
    return true;
  }
  void InternalWritePage(Page* page) override {
    store_[page->PageNo()].assign(page->PageBuffer(), page->PageBuffer() + PageSize());
  }

 private:
  std::map<int32_t, std::vector<uint8_t>> store_;
  int32_t next_ = 0;
};

void FillMemory(MapPageManager* pm, int pages) {
  for (int i = 0; i < pages; ++i) pm->AddPage(0, ptTableRecord).Reset();
  pm->ApplyChanges(0);
}

// Pins and releases `page_no` once an iteration: the cost of a cache hit.
template <typename Manager>
void GetPutCachedPage(benchmark::State& state, Manager* pm, int32_t session, int32_t page_no) {
  for (auto _ : state) {
    Page* page = pm->GetPage(session, page_no, true, ptTableRecord).Release();
    benchmark::DoNotOptimize(page->GetPageData());
    pm->PutPage(page);
  }
  state.SetItemsProcessed(state.iterations());
}

// One pinned-and-released cached page, with `range(0)` pages in the shared list.
void BM_GetPutCachedPage_Memory(benchmark::State& state) {
  MapPageManager pm(kMaxCacheCapacity);
  FillMemory(&pm, static_cast<int>(state.range(0)));
  GetPutCachedPage(state, &pm, 0, static_cast<int32_t>(state.range(0) / 2));
}
BENCHMARK(BM_GetPutCachedPage_Memory)->Arg(1)->Arg(1000);

// Walks 2000 pages through a 1000-page cache: every access misses, reads and evicts one page.
void BM_GetPutMissWithEviction_Memory(benchmark::State& state) {
  MapPageManager pm(kMaxCacheCapacity);
  FillMemory(&pm, 2000);
  int32_t page_no = 0;
  for (auto _ : state) {
    pm.GetPage(0, page_no, true, ptTableRecord).Reset();
    page_no = (page_no + 1) % 2000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPutMissWithEviction_Memory);

// A disk database in a temporary folder, with `pages` committed record pages.
class DiskFixture {
 public:
  DiskFixture(bool multi_user, int pages) {
    char tmpl[] = "/tmp/pagecachebenchXXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string path = dir_ + "/bench.abs";
    {
      DiskDatabaseData creator(path);
      creator.CreateDatabase();
    }
    data_ = std::make_unique<DiskDatabaseData>(path);
    data_->SetMultiUser(multi_user);
    session_ = data_->ConnectSession(multi_user, false);
    DiskPageManager* pm = data_->PageManager();
    for (int i = 0; i < pages; ++i) {
      Page* page = pm->AddPage(session_, ptTableRecord).Release();
      page_numbers_.push_back(page->PageNo());
      pm->PutPage(page);
    }
    data_->Commit(session_, false);
  }
  ~DiskFixture() {
    data_.reset();
    std::filesystem::remove_all(dir_);
  }
  DiskPageManager* pm() { return data_->PageManager(); }
  int32_t session() const { return session_; }
  int32_t page(size_t i) const { return page_numbers_[i]; }

 private:
  std::string dir_;
  std::unique_ptr<DiskDatabaseData> data_;
  int32_t session_ = 0;
  std::vector<int32_t> page_numbers_;
};

// Single-user: a cached page is always current, so no disk access at all.
void BM_GetPutCachedPage_DiskSingleUser(benchmark::State& state) {
  DiskFixture fx(false, 100);
  GetPutCachedPage(state, fx.pm(), fx.session(), fx.page(50));
}
BENCHMARK(BM_GetPutCachedPage_DiskSingleUser);

// Multi-user without a validated table state: every synchronising access reads the page's
// 4-byte State from the file.
void BM_GetPutCachedPage_DiskMultiUserUnvalidated(benchmark::State& state) {
  DiskFixture fx(true, 100);
  GetPutCachedPage(state, fx.pm(), fx.session(), fx.page(50));
}
BENCHMARK(BM_GetPutCachedPage_DiskMultiUserUnvalidated);

// Multi-user with the table locked and its state loaded: validated pages need no disk access.
void BM_GetPutCachedPage_DiskMultiUserValidated(benchmark::State& state) {
  DiskFixture fx(true, 100);
  DiskPageManager* pm = fx.pm();
  DiskTablePagesCacheManager* tracker = pm->TablePagesCacheManager();
  tracker->TableIsSLocked(fx.session(), 1);
  tracker->SetIsMostUpdatedLoaded(fx.session(), 1, 77);
  tracker->BeginWorkWithTable(fx.session(), 1);
  const int32_t page_no = fx.page(50);
  pm->GetPage(fx.session(), page_no, true, ptTableRecord).Reset();  // validate once
  GetPutCachedPage(state, pm, fx.session(), page_no);
  tracker->EndWorkWithTable(fx.session(), 1);
  tracker->TableIsSUnlocked(fx.session(), 1);
}
BENCHMARK(BM_GetPutCachedPage_DiskMultiUserValidated);

}  // namespace
