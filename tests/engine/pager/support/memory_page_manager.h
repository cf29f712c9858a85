// A page manager over an in-memory page store, for exercising the generic cache algorithms.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/pager/page_manager.h"

namespace engine::testing {

class MemoryPageManager : public PageManager {
 public:
  // `page_header_size` 0 gives headerless pages, as the in-memory stores have.
  explicit MemoryPageManager(uint16_t page_size = 256, int32_t cache_capacity = 1000,
                             uint16_t page_header_size = kPageHeaderSize)
      : PageManager(page_size, page_header_size, cache_capacity) {}

  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;

  // Stores a page directly (as if another writer had committed it).
  void StorePage(int32_t page_no, uint16_t page_type, uint8_t fill);
  bool Stored(int32_t page_no) const { return store_.count(page_no) != 0; }
  const std::vector<uint8_t>& StoredBytes(int32_t page_no) const { return store_.at(page_no); }
  std::vector<uint8_t>& MutableStoredBytes(int32_t page_no) { return store_.at(page_no); }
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

namespace engine::testing {

// Direct page access over a MemoryPageManager's store, with locks kept in a set.
class MemoryDirectAccess : public DirectPageAccess {
 public:
  explicit MemoryDirectAccess(MemoryPageManager* manager) : manager_(manager) {}
  void ReadPageRegion(uint8_t* buffer, int32_t page_no, int32_t count, int32_t offset) override;
  void WritePageRegion(const uint8_t* buffer, int32_t page_no, int32_t count,
                       int32_t offset) override;
  bool LockPageByte(int32_t page_no, int32_t offset) override {
    return locks.insert({page_no, offset}).second;
  }
  bool UnlockPageByte(int32_t page_no, int32_t offset) override {
    return locks.erase({page_no, offset}) != 0;
  }
  bool IsPageByteLocked(int32_t page_no, int32_t offset) override {
    return locks.count({page_no, offset}) != 0;
  }
  std::set<std::pair<int32_t, int32_t>> locks;

 private:
  MemoryPageManager* manager_;
};

}  // namespace engine::testing
