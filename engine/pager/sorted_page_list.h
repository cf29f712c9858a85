// The page cache's container: pages sorted by page number (found by bisection), each stamped with
// a 64-bit least-recently-used counter. The list owns its pages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pager/page.h"

namespace engine {

class SortedPageList {
 public:
  SortedPageList();
  SortedPageList(const SortedPageList&) = delete;
  SortedPageList& operator=(const SortedPageList&) = delete;

  int32_t ItemCount() const { return static_cast<int32_t>(keys_.size()); }
  bool Empty() const { return keys_.empty(); }

  // Inserts the page (its number must not be present), stamps it with the next clock value and
  // makes this list its parent list. Returns the page.
  Page* Insert(std::unique_ptr<Page> page);
  // Re-stamps the page with the next clock value; "Page not found" if it is not in the list.
  void UpdateLRU(const Page* page);
  // Returns the page with that number or nullptr.
  Page* Find(int32_t page_no) const;
  // Index of the page with that number or -1.
  int32_t IndexOf(int32_t page_no) const;
  // Takes the page out of the list and hands it to the caller. Raises
  // "TSortedPageList.Delete - no elements in array!" on an empty list and
  // "TSortedPageList.Delete - element not found, key = %d, itemCount = %d" when absent.
  std::unique_ptr<Page> Delete(int32_t page_no);
  // Takes the first `count` pages (the lowest page numbers) out of the list in one step and hands
  // them to the caller in ascending order. `count` must not exceed ItemCount().
  std::vector<std::unique_ptr<Page>> TakeFront(int32_t count);
  // Frees every page.
  void Clear();

  // Index of the element with the smallest stamp, or -1 when empty.
  int32_t FirstByLRU() const;
  // Index of the element with the next larger stamp than the element at `index`, or -1.
  int32_t NextByLRU(int32_t index) const;

  // Access by position (0 .. ItemCount() - 1), in ascending page-number order.
  Page* PageAt(int32_t index) const { return pages_[index].get(); }
  int32_t KeyAt(int32_t index) const { return keys_[index]; }
  int64_t LRUCountAt(int32_t index) const { return lru_counts_[index]; }

 private:
  void Grow();

  // Parallel arrays, one element per page: the page number (ascending), the page and its LRU
  // stamp. The stamps sit apart so that the least-recently-used search scans a dense array.
  std::vector<int32_t> keys_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<int64_t> lru_counts_;
  int32_t alloc_by_ = 1000;
  int64_t lru_count_ = 0;
  mutable int32_t lru_last_found_ = -1;  // index of the last hit, tried first by Find
};

}  // namespace engine
