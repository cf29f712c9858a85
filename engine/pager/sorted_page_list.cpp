/*
 * Keeps the page cache's pages in three parallel vectors ordered by page number, so lookup is a
 * binary search and one position addresses a key, its page and its stamp alike. Every Insert or
 * UpdateLRU takes the next value of a running 64-bit clock, so stamps are unique and the smallest
 * stamp marks the least recently used page. Insert sets each page's parent list to this list;
 * Delete and TakeFront clear it as they hand ownership back. A cached index of the last hit speeds
 * repeated lookups and is dropped whenever removals shift positions.
 */
#include "engine/pager/sorted_page_list.h"

#include <algorithm>

#include "engine/pager/page_manager.h"
#include "engine/platform/debug_check.h"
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
  pages_.reserve(wanted);
  lru_counts_.reserve(wanted);
  alloc_by_ = std::min(alloc_by_ * 2, kMaxAllocBy);
}

int32_t SortedPageList::IndexOf(int32_t page_no) const {
  const int32_t hint = lru_last_found_;
  // The hint is checked against the current size and key, so a stale index just falls through to
  // the binary search.
  if (hint >= 0 && hint < ItemCount() && keys_[hint] == page_no) return hint;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), page_no);
  if (it == keys_.end() || *it != page_no) return -1;
  lru_last_found_ = static_cast<int32_t>(it - keys_.begin());
  return lru_last_found_;
}

Page* SortedPageList::Find(int32_t page_no) const {
  const int32_t index = IndexOf(page_no);
  return index < 0 ? nullptr : pages_[index].get();
}

Page* SortedPageList::Insert(std::unique_ptr<Page> page) {
  if (keys_.size() == keys_.capacity()) Grow();
  const int32_t page_no = page->PageNo();
  auto it = std::lower_bound(keys_.begin(), keys_.end(), page_no);
  // The keys stay strictly ascending: one page per number in a list.
  ENGINE_DCHECK(it == keys_.end() || *it != page_no);
  const auto pos = it - keys_.begin();
  Page* raw = page.get();
  raw->SetParentList(this);
  keys_.insert(it, page_no);
  pages_.insert(pages_.begin() + pos, std::move(page));
  // A new page counts as the most recently used.
  lru_counts_.insert(lru_counts_.begin() + pos, ++lru_count_);
  lru_last_found_ = static_cast<int32_t>(pos);
  return raw;
}

void SortedPageList::UpdateLRU(const Page* page) {
  const int32_t index = IndexOf(page->PageNo());
  // Comparing the pointer as well rejects a different page object that carries the same number.
  if (index < 0 || pages_[index].get() != page) {
    throw EngineException(kErrPageNotFound, "Page not found");
  }
  lru_counts_[index] = ++lru_count_;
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
  std::unique_ptr<Page> page = std::move(pages_[index]);
  keys_.erase(keys_.begin() + index);
  pages_.erase(pages_.begin() + index);
  lru_counts_.erase(lru_counts_.begin() + index);
  // Erasing shifts the later positions, so the cached hit index could point at the wrong page.
  lru_last_found_ = -1;
  page->SetParentList(nullptr);
  return page;
}

std::vector<std::unique_ptr<Page>> SortedPageList::TakeFront(int32_t count) {
  std::vector<std::unique_ptr<Page>> taken;
  if (count <= 0) return taken;
  taken.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    pages_[i]->SetParentList(nullptr);
    taken.push_back(std::move(pages_[i]));
  }
  keys_.erase(keys_.begin(), keys_.begin() + count);
  pages_.erase(pages_.begin(), pages_.begin() + count);
  lru_counts_.erase(lru_counts_.begin(), lru_counts_.begin() + count);
  lru_last_found_ = -1;
  return taken;
}

void SortedPageList::Clear() {
  keys_.clear();
  pages_.clear();
  lru_counts_.clear();
  lru_last_found_ = -1;
}

int32_t SortedPageList::FirstByLRU() const {
  if (lru_counts_.empty()) return -1;
  // Two plain passes (smallest value, then its position) vectorise far better than one
  // search that tracks the position of the minimum.
  const int64_t* stamps = lru_counts_.data();
  const size_t n = lru_counts_.size();
  int64_t smallest = stamps[0];
  for (size_t i = 1; i < n; ++i) smallest = std::min(smallest, stamps[i]);
  // Stamps are unique, so the first position holding the smallest value is the only one.
  return static_cast<int32_t>(std::find(stamps, stamps + n, smallest) - stamps);
}

int32_t SortedPageList::NextByLRU(int32_t index) const {
  const int64_t after = lru_counts_[index];
  int32_t best = -1;
  int64_t best_stamp = 0;
  // Each call scans the whole list; starting at FirstByLRU and feeding each result back in walks
  // the pages from least to most recently used until -1.
  for (int32_t i = 0; i < ItemCount(); ++i) {
    const int64_t stamp = lru_counts_[i];
    if (stamp > after && (best < 0 || stamp < best_stamp)) {
      best = i;
      best_stamp = stamp;
    }
  }
  return best;
}

}  // namespace engine
