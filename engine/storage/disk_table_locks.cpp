/*
 * Forwards a disk table's table and record lock requests to the database's lock manager, always
 * passing the table's lock file. When the object is inactive (single-user mode, or no manager) it
 * locks nothing: every request reports success at once, except IsRecordLocked, which reports
 * false. LockForOpen and UnlockAfterClose bracket a cursor's open. The first takes ltX or ltIS and
 * raises when refused; the second releases the same type and tolerates a missing lock. The
 * destructor tells the manager to forget the lock file, so the file must still exist at that
 * point.
 */
#include "engine/storage/disk_table_locks.h"

#include <utility>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

DiskTableLocks::DiskTableLocks(DatabaseTableLockManager* manager, TableLocksFile* file,
                               bool multi_user, std::string table_name)
    : manager_(manager), file_(file), multi_user_(multi_user), table_name_(std::move(table_name)) {}

DiskTableLocks::~DiskTableLocks() {
  // The manager drops its entry for this lock file. This is skipped when no manager was given, as
  // for a single-user database.
  if (manager_ != nullptr && file_ != nullptr) manager_->ForgetLocksFile(file_);
}

bool DiskTableLocks::LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw,
                               uint32_t delay_ms, int try_count) {
  if (!Active()) return true;
  return manager_->LockTable(session_id, type, allow_xirw_after_sirw, delay_ms, try_count, file_);
}

bool DiskTableLocks::UnlockTable(int32_t session_id, LockType type, bool ignore_if_no_lock) {
  if (!Active()) return true;
  return manager_->UnlockTable(session_id, type, /*force=*/false, ignore_if_no_lock, file_);
}

bool DiskTableLocks::LockRecord(int32_t session_id, const PageItemID& record_id, uint32_t delay_ms,
                                int try_count) {
  if (!Active()) return true;
  return manager_->LockRecord(session_id, file_, delay_ms, try_count, record_id);
}

bool DiskTableLocks::UnlockRecord(int32_t session_id) {
  if (!Active()) return true;
  return manager_->UnlockRecord(session_id, file_);
}

bool DiskTableLocks::IsRecordLocked(int32_t session_id, const PageItemID& record_id) {
  if (!Active()) return false;
  return manager_->IsRecordLocked(session_id, file_, record_id);
}

void DiskTableLocks::LockForOpen(int32_t session_id, bool exclusive,
                                 const LockRequestPolicy& policy) {
  if (!Active()) return;
  // This is checked before any attempt. Another session of this process that holds the table
  // exclusively cannot release it while the caller holds the critical section. So both branches
  // fail at once instead of spending all their retries.
  const bool held_here = manager_->IsHeldExclusivelyByOtherSession(session_id, file_);
  if (exclusive) {
    if (held_here ||
        !manager_->LockTable(session_id, ltX, true, policy.delay_ms, policy.try_count, file_)) {
      throw EngineException(lock_error::kExclusiveOpenLocked,
                            "Cannot access table '%s' in exclusive mode. Table is open by another "
                            "user",
                            {table_name_});
    }
    return;
  }
  if (held_here ||
      !manager_->LockTable(session_id, ltIS, true, policy.delay_ms, policy.try_count, file_)) {
    throw EngineException(lock_error::kOpenTableLocked, "Cannot open table '%s'. Table is locked",
                          {table_name_});
  }
}

// The lock type is chosen from `exclusive` exactly as in LockForOpen, so the caller must pass the
// same flag it opened with.
void DiskTableLocks::UnlockAfterClose(int32_t session_id, bool exclusive) {
  if (!Active()) return;
  // ignore_if_no_lock is true, so a close whose open lock is absent is tolerated.
  manager_->UnlockTable(session_id, exclusive ? ltX : ltIS, /*force=*/false,
                        /*ignore_if_no_lock=*/true, file_);
}

}  // namespace engine
