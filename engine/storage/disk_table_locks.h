// DiskTableLocks: the locking a disk table's data object does for its cursors, over the
// database's lock manager and the table's lock file.
//
// In single-user mode (or without a manager) every request succeeds at once and nothing is
// locked. Otherwise requests go to the manager with the table's lock file; the manager reports
// ltS and ltRW changes to the page cache's currency tracker.
//
// The open and close of a table by a cursor take ltIS (exclusive cursor: ltX), 50 attempts with
// pauses of 50-99 ms. A table that another session of this process holds exclusively fails at
// once: that lock cannot go while the caller holds the database's critical section, so the
// attempts would only stall the process.
//
// Ownership: the lock file is owned by the table object and must outlive this object; the
// manager must too. The caller holds the database's critical section.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/database_table_lock_manager.h"
#include "engine/storage/table_locks_file.h"

namespace engine {

// The locking of the engine's table operations (delay in ms, attempts).
inline constexpr LockRequestPolicy kOpenTableLockPolicy{100, 50};
inline constexpr LockRequestPolicy kReadRowLockPolicy{40, 2250};
inline constexpr LockRequestPolicy kEditTableLockPolicy{100, 900};
inline constexpr LockRequestPolicy kEditRecordLockPolicy{100, 15};

class DiskTableLocks {
 public:
  // `manager` may be null (single-user database).
  DiskTableLocks(DatabaseTableLockManager* manager, TableLocksFile* file, bool multi_user,
                 std::string table_name);
  ~DiskTableLocks();
  DiskTableLocks(const DiskTableLocks&) = delete;
  DiskTableLocks& operator=(const DiskTableLocks&) = delete;

  bool LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw, uint32_t delay_ms,
                 int try_count);
  bool UnlockTable(int32_t session_id, LockType type, bool ignore_if_no_lock);
  bool LockRecord(int32_t session_id, const PageItemID& record_id, uint32_t delay_ms,
                  int try_count);
  bool UnlockRecord(int32_t session_id);
  bool IsRecordLocked(int32_t session_id, const PageItemID& record_id);

  // The cursor's lock at open: ltX for an exclusive cursor ("Cannot access table '%s' in
  // exclusive mode. Table is open by another user"), else ltIS ("Cannot open table '%s'. Table
  // is locked"), with AllowXIRWAfterSIRW.
  void LockForOpen(int32_t session_id, bool exclusive,
                   const LockRequestPolicy& policy = kOpenTableLockPolicy);
  // Releases the lock taken by LockForOpen.
  void UnlockAfterClose(int32_t session_id, bool exclusive);

  bool Active() const { return multi_user_ && manager_ != nullptr; }

 private:
  DatabaseTableLockManager* manager_;
  TableLocksFile* file_;
  bool multi_user_;
  std::string table_name_;
};

}  // namespace engine
