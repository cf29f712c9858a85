/*
 * Keeps one session's table locks as a vector holding at most one item per (type, table start
 * page), found by linear search. AddLock merges a repeated request into the item's count and
 * flags, RemoveLock counts down or drops the item, and Restore writes a saved item back over any
 * current one. The remaining queries scan the table's items and use LockCovers together with the
 * physical and AllowXIRWAfterSIRW flags to decide whether a request or a record lock is already
 * covered by what the session holds.
 */
#include "engine/storage/table_lock_list.h"

#include "engine/platform/debug_check.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

TableLockItem* TableLockList::FindMutable(LockType type, int32_t locks_file_page_no) {
  for (TableLockItem& item : items_) {
    if (item.type == type && item.locks_file_page_no == locks_file_page_no) return &item;
  }
  return nullptr;
}

// The const_cast only lets the const overload share the search; FindMutable changes nothing.
const TableLockItem* TableLockList::Find(LockType type, int32_t locks_file_page_no) const {
  return const_cast<TableLockList*>(this)->FindMutable(type, locks_file_page_no);
}

void TableLockList::AddLock(LockType type, int32_t locks_file_page_no, bool allow_xirw_after_sirw,
                            bool physical, const PageItemID& record_id) {
  if (TableLockItem* item = FindMutable(type, locks_file_page_no)) {
    ++item->ref_count;
    // The flags only ever turn on while the item exists: AddLock(…, true, false) followed by
    // AddLock(…, false, true) leaves both set.
    item->allow_xirw_after_sirw = item->allow_xirw_after_sirw || allow_xirw_after_sirw;
    item->physical = item->physical || physical;
    return;
  }
  TableLockItem item;
  item.type = type;
  item.locks_file_page_no = locks_file_page_no;
  item.ref_count = 1;
  item.physical = physical;
  item.allow_xirw_after_sirw = allow_xirw_after_sirw;
  // The identifier comes from the first request only; a repeated request keeps the stored one.
  item.record_id = record_id;
  items_.push_back(item);
}

bool TableLockList::RemoveLock(LockType type, int32_t locks_file_page_no, bool force,
                               bool* was_physical) {
  for (size_t i = 0; i < items_.size(); ++i) {
    TableLockItem& item = items_[i];
    if (item.type != type || item.locks_file_page_no != locks_file_page_no) continue;
    ENGINE_DCHECK(item.ref_count > 0);
    *was_physical = item.physical;
    // With count 2 and no force, the first call leaves 1 and returns false, and the second erases
    // the item and returns true; force erases at any count.
    if (!force && --item.ref_count > 0) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  // Nothing is changed when no item matches.
  throw EngineException(lock_error::kLockNotFound, "Cannot remove table lock. Lock not found");
}

void TableLockList::Restore(const TableLockItem& item) {
  if (TableLockItem* existing = FindMutable(item.type, item.locks_file_page_no)) {
    *existing = item;
    return;
  }
  items_.push_back(item);
}

bool TableLockList::LockExists(LockType type, int32_t locks_file_page_no,
                               bool allow_xirw_after_sirw) const {
  const TableLockItem* item = Find(type, locks_file_page_no);
  // The flag must match exactly: an item that allows ltXIRW after ltSIRW does not answer a request
  // that does not.
  return item != nullptr && item->allow_xirw_after_sirw == allow_xirw_after_sirw;
}

bool TableLockList::StrongerLockExists(LockType type, int32_t locks_file_page_no) const {
  for (const TableLockItem& item : items_) {
    // Items of the same type are skipped, so only a different type that LockCovers reports counts
    // as stronger.
    if (item.locks_file_page_no == locks_file_page_no && item.type != type &&
        LockCovers(item.type, type)) {
      return true;
    }
  }
  return false;
}

bool TableLockList::PhysicallyCovered(LockType type, int32_t locks_file_page_no,
                                      const TableLockItem* except) const {
  for (const TableLockItem& item : items_) {
    if (&item == except || !item.physical || item.locks_file_page_no != locks_file_page_no) {
      continue;
    }
    // For the record marker only ltX, or ltXIRW with no request allowing ltXIRW after ltSIRW, can
    // stand in.
    if (type == ltU) {
      if (item.type == ltX || (item.type == ltXIRW && !item.allow_xirw_after_sirw)) return true;
    } else if (item.type != type && LockCovers(item.type, type)) {
      return true;
    }
  }
  return false;
}

bool TableLockList::CoversRecordLock(int32_t locks_file_page_no) const {
  for (const TableLockItem& item : items_) {
    if (item.locks_file_page_no != locks_file_page_no) continue;
    // This is the same test as the ltU branch of PhysicallyCovered, but a non-physical item also
    // counts.
    if (item.type == ltX || (item.type == ltXIRW && !item.allow_xirw_after_sirw)) return true;
  }
  return false;
}

void TableLockList::SetPhysicalLock(LockType type, int32_t locks_file_page_no, bool physical) {
  // A missing item is silently ignored.
  if (TableLockItem* item = FindMutable(type, locks_file_page_no)) item->physical = physical;
}

}  // namespace engine
