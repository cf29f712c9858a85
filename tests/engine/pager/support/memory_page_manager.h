// A page manager over an in-memory page store, for exercising the generic cache algorithms.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "engine/pager/page_manager.h"

namespace engine::testing {

class MemoryPageManager : public PageManager {
 public:
  explicit MemoryPageManager(uint16_t page_size = 256, int32_t cache_capacity = 1000)
      : PageManager(page_size, kPageHeaderSize, cache_capacity) {}

  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;

  // Stores a page directly (as if another writer had committed it).
  void StorePage(int32_t page_no, uint16_t page_type, uint8_t fill);
  bool Stored(int32_t page_no) const { return store_.count(page_no) != 0; }
  const std::vector<uint8_t>& StoredBytes(int32_t page_no) const { return store_.at(page_no); }
  bool IsAllocated(int32_t page_no) const { return allocated_.count(page_no) != 0; }

  int reads = 0;
  int writes = 0;
  std::vector<int32_t> removed;     // page numbers released, in order
  std::set<int32_t> failing_reads;  // page numbers whose reads fail
  bool allocation_fails = false;    // InternalAddPage leaves the page number at -1

 private:
  std::map<int32_t, std::vector<uint8_t>> store_;
  std::set<int32_t> allocated_;
  int32_t next_page_no_ = 0;
};

}  // namespace engine::testing
