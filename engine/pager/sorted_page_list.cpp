#include "engine/pager/sorted_page_list.h"

#include <algorithm>

#include "engine/pager/page_manager.h"
#include "engine/platform/engine_exception.h"

namespace engine {

namespace {
constexpr int32_t kInitialAllocBy = 1000;
constexpr int32_t kMaxAllocBy = 10000;
}  // namespace

SortedPageList::SortedPageList() : alloc_by_(kInitialAllocBy) {}

void SortedPageList::Grow() {
  // The allocation step doubles with each growth, up to kMaxAllocBy entries at a time.
  const size_t wanted = keys_.size() + static_cast<size_t>(alloc_by_);
  keys_.reserve(wanted);
  values_.reserve(wanted);
  alloc_by_ = std::min(alloc_by_ * 2, kMaxAllocBy);
}

int32_t SortedPageList::IndexOf(int32_t page_no) const {
  const int32_t hint = lru_last_found_;
  if (hint >= 0 && hint < ItemCount() && keys_[hint] == page_no) return hint;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), page_no);
  if (it == keys_.end() || *it != page_no) return -1;
  lru_last_found_ = static_cast<int32_t>(it - keys_.begin());
  return lru_last_found_;
}

Page* SortedPageList::Find(int32_t page_no) const {
  const int32_t index = IndexOf(page_no);
  return index < 0 ? nullptr : values_[index].page.get();
}

Page* SortedPageList::Insert(std::unique_ptr<Page> page) {
  if (keys_.size() == keys_.capacity()) Grow();
  const int32_t page_no = page->PageNo();
  auto it = std::lower_bound(keys_.begin(), keys_.end(), page_no);
  const auto pos = it - keys_.begin();
  Page* raw = page.get();
  raw->SetParentList(this);
  keys_.insert(it, page_no);
  values_.insert(values_.begin() + pos, PageElement{std::move(page), ++lru_count_});
  lru_last_found_ = static_cast<int32_t>(pos);
  return raw;
}

void SortedPageList::UpdateLRU(const Page* page) {
  const int32_t index = IndexOf(page->PageNo());
  if (index < 0 || values_[index].page.get() != page) {
    throw EngineException(kErrPageNotFound, "Page not found");
  }
  values_[index].lru_count = ++lru_count_;
}

std::unique_ptr<Page> SortedPageList::Delete(int32_t page_no) {
  if (keys_.empty()) {
    throw EngineException(kErrSortedListEmpty, "TSortedPageList.Delete - no elements in array!");
  }
  const int32_t index = IndexOf(page_no);
  if (index < 0) {
    throw EngineException(kErrSortedListNotFound,
                          "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                          {page_no, ItemCount()});
  }
  std::unique_ptr<Page> page = std::move(values_[index].page);
  keys_.erase(keys_.begin() + index);
  values_.erase(values_.begin() + index);
  lru_last_found_ = -1;
  page->SetParentList(nullptr);
  return page;
}

void SortedPageList::Clear() {
  keys_.clear();
  values_.clear();
  lru_last_found_ = -1;
}

int32_t SortedPageList::FirstByLRU() const {
  int32_t best = -1;
  for (int32_t i = 0; i < ItemCount(); ++i) {
    if (best < 0 || values_[i].lru_count < values_[best].lru_count) best = i;
  }
  return best;
}

int32_t SortedPageList::NextByLRU(int32_t index) const {
  const int64_t after = values_[index].lru_count;
  int32_t best = -1;
  for (int32_t i = 0; i < ItemCount(); ++i) {
    const int64_t stamp = values_[i].lru_count;
    if (stamp > after && (best < 0 || stamp < values_[best].lru_count)) best = i;
  }
  return best;
}

}  // namespace engine
