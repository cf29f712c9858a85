// TableLockList: the table locks one session holds, as the lock manager keeps them in memory.
//
// An item is (lock type, table's lock-file start page, reference count, physical flag,
// AllowXIRWAfterSIRW flag, and for the record marker ltU the record identifier). A physical
// item has its byte (or, for ltX, the lock file's file lock) locked in the file; a non-physical
// one is only recorded because a covering lock of the same session is held, and becomes
// physical when that lock goes. The identifier is kept with every ltU item so that it can be
// written into the lock file when a non-physical record lock becomes physical.
//
// One item per (type, table); a repeated request increments the count. Owned by
// DatabaseTableLockManager and used under its critical section.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pager/page.h"
#include "engine/storage/lock_type.h"

namespace engine {

struct TableLockItem {
  LockType type = ltIS;
  int32_t locks_file_page_no = -1;
  int32_t ref_count = 0;
  bool physical = false;
  // Set when any of the requests behind the item allowed ltXIRW after others' ltSIRW: others
  // may then hold ltSIRW, so the item cannot stand in for a record lock.
  bool allow_xirw_after_sirw = false;
  PageItemID record_id;  // ltU only
};

class TableLockList {
 public:
  TableLockList() = default;
  TableLockList(const TableLockList&) = delete;
  TableLockList& operator=(const TableLockList&) = delete;

  // Adds a reference (a new item with count 1, or one more on the existing item).
  void AddLock(LockType type, int32_t locks_file_page_no, bool allow_xirw_after_sirw, bool physical,
               const PageItemID& record_id = PageItemID{});
  // Drops one reference, or the whole item with `force`; true when the item is gone, with
  // *was_physical telling whether it held its byte. "Cannot remove table lock. Lock not found"
  // when the session holds no such item.
  bool RemoveLock(LockType type, int32_t locks_file_page_no, bool force, bool* was_physical);
  // Puts an item back as it was (after a release that could not reach the file).
  void Restore(const TableLockItem& item);

  const TableLockItem* Find(LockType type, int32_t locks_file_page_no) const;
  bool LockExists(LockType type, int32_t locks_file_page_no) const {
    return Find(type, locks_file_page_no) != nullptr;
  }
  bool LockExists(LockType type, int32_t locks_file_page_no, bool allow_xirw_after_sirw) const;
  // True when an item of another type on the table covers `type` (see LockCovers).
  bool StrongerLockExists(LockType type, int32_t locks_file_page_no) const;
  // True when a physical item (other than `except`) covers `type`; for ltU: a physical ltX, or
  // a physical ltXIRW none of whose requests allowed ltXIRW after ltSIRW.
  bool PhysicallyCovered(LockType type, int32_t locks_file_page_no,
                         const TableLockItem* except = nullptr) const;
  // Whether a record lock on the table can be recorded without the file: the session holds
  // ltX, or ltXIRW without AllowXIRWAfterSIRW (no one else can be editing).
  bool CoversRecordLock(int32_t locks_file_page_no) const;
  void SetPhysicalLock(LockType type, int32_t locks_file_page_no, bool physical = true);

  bool Empty() const { return items_.empty(); }
  const std::vector<TableLockItem>& Items() const { return items_; }

 private:
  TableLockItem* FindMutable(LockType type, int32_t locks_file_page_no);

  std::vector<TableLockItem> items_;
};

}  // namespace engine
