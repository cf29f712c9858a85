// DatabaseTableLockManager: table and record locks of every session of one process on one
// database, kept both in memory (one TableLockList per session number) and as byte-range locks
// in the tables' lock files, which is what other processes see.
//
// Protocol (each rule is kept by the code that names it):
//  1. A database open with no sharing grants every request at once and records nothing.
//  2. A session that holds a lock type on a table again only counts it (ltSIRW twice is
//     refused); one that holds a covering type records the weaker one as non-physical. Neither
//     touches the file.
//  3. Otherwise the request tests and sets under the table lock file's file lock: other
//     sessions' bytes of every incompatible type must be free; then its own byte is locked
//     (ltX: the file lock is kept instead). A refused test pauses with the manager's critical
//     section released (DelayMS div 2 + random(DelayMS div 2) ms) and tries again, up to
//     TryCount attempts.
//  4. Releasing the last reference of a physical item first makes physical, under the file
//     lock, every non-physical item of the session on that table that nothing else covers any
//     more (an ltU writes its saved record identifier first), then unlocks the byte (ltX: the
//     file lock). Taking the file lock is retried by the unlock policy (4500 x 20 ms); if it is
//     never had, the item is put back and false returned.
//  5. A session holds at most one record lock per table. A record lock under ltX, or under
//     ltXIRW requested without AllowXIRWAfterSIRW, is non-physical; otherwise the record byte is
//     locked with the identifier saved beside it.
//  6. Every grant and release of ltS and ltRW is reported to the page cache's currency tracker
//     (one report per reference), so that a forced release at the end of a transaction cannot
//     leave the tracker believing a lock is still held.
//  7. A session number is checked against the manager's lists and the lock file's slot count
//     before any byte is computed from it.
//
// Ownership: the manager owns the lists; lock files are owned by the table objects, which pass
// them with every call and must call ForgetLocksFile before destroying one. Owned by the disk
// database object (DiskDatabase), which makes it when its first session has connected, attaches
// it to the file side as its TableLockHooks, and frees it after its table objects and after the
// file has closed with the last session.
// Concurrency: every operation takes the manager's own critical section; callers may hold the
// database's critical section (taken before this one), never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/platform/env.h"
#include "engine/platform/lock_retry.h"
#include "engine/storage/lock_type.h"
#include "engine/storage/table_lock_list.h"
#include "engine/storage/table_locks_file.h"

namespace engine {

// Delay and attempts of a lock request (the DelayMS and TryCount of the callers). A table lock
// request pauses a random half to whole delay between attempts; a record lock request the whole
// delay, and stops once delay x attempts milliseconds have passed.
struct LockRequestPolicy {
  uint32_t delay_ms = 100;
  int try_count = 900;

  LockRetryPolicy TableRetry() const {
    return LockRetryPolicy{try_count, delay_ms, /*randomized=*/true, /*budget_ms=*/0};
  }
  LockRetryPolicy RecordRetry() const {
    const int attempts = try_count < 1 ? 1 : try_count;
    return LockRetryPolicy{attempts, delay_ms, /*randomized=*/false,
                           static_cast<uint64_t>(delay_ms) * static_cast<uint64_t>(attempts)};
  }
};

class DatabaseTableLockManager final : public TableLockHooks {
 public:
  // `page_manager` (may be null) supplies the currency tracker; `exclusive` makes every request
  // succeed at once. The Env must outlive the manager.
  DatabaseTableLockManager(int32_t max_session_count, DiskPageManager* page_manager, Env* env,
                           bool exclusive);
  // Locks still recorded are left to the file handle, which the database closes next.
  ~DatabaseTableLockManager() override = default;
  DatabaseTableLockManager(const DatabaseTableLockManager&) = delete;
  DatabaseTableLockManager& operator=(const DatabaseTableLockManager&) = delete;

  bool LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw, uint32_t delay_ms,
                 int try_count, TableLocksFile* file);
  // The same with a whole retry policy (a caller that promises its user a wait).
  bool LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw,
                 const LockRetryPolicy& retry, TableLocksFile* file);
  // Drops one reference (all with `force`). With `ignore_if_no_lock` a lock the session does not
  // hold is no error; otherwise "Cannot remove table lock. Lock not found".
  bool UnlockTable(int32_t session_id, LockType type, bool force, bool ignore_if_no_lock,
                   TableLocksFile* file);
  // Attempts stop early once delay_ms x try_count milliseconds have passed since the first.
  bool LockRecord(int32_t session_id, TableLocksFile* file, uint32_t delay_ms, int try_count,
                  const PageItemID& record_id);
  // False when the session holds no record lock on the table.
  bool UnlockRecord(int32_t session_id, TableLocksFile* file);
  // Whether another session (of any process) holds a record lock on `record_id`.
  bool IsRecordLocked(int32_t session_id, TableLocksFile* file, const PageItemID& record_id);

  // ---- transactions (TableLockHooks) ----
  // Takes ltRW on every table the session holds ltXIRW on and nothing covering ltRW, walking a
  // snapshot of those tables (the pauses let the lists change). On failure every ltRW of the
  // session is released again and false returned ("Some table locks still exist" if one stays).
  bool AddRWLocksBeforeCommit(int32_t session_id) override;
  // Protects the record locks still held with ltSIRW, then releases every ltXIRW and ltRW.
  void ClearTransactionLocks(int32_t session_id) override;
  // Releases everything the session holds (a disconnecting session).
  void ReleaseSessionLocks(int32_t session_id) override;

  // True when a session other than `session_id` of this process holds ltX on the table. Such a
  // lock cannot go while the caller keeps the database's critical section, so waiting for it
  // is pointless.
  bool IsHeldExclusivelyByOtherSession(int32_t session_id, TableLocksFile* file);
  // Forgets a lock file the owner is about to destroy.
  void ForgetLocksFile(TableLocksFile* file);

  // Retry policies (tests shorten them; a tool sets the wait it documents): the file lock taken
  // to release a lock (4500 x 20 ms), and the requests made at commit and at the end of a
  // transaction (900 attempts 50-99 ms apart).
  void SetUnlockRetry(const LockRetryPolicy& policy) { unlock_retry_ = policy; }
  void SetCommitLockPolicy(const LockRetryPolicy& policy) { commit_policy_ = policy; }
  const LockRetryPolicy& CommitLockPolicy() const { return commit_policy_; }

  int32_t MaxSessionCount() const { return static_cast<int32_t>(lists_.size()); }
  bool Exclusive() const { return exclusive_; }
  // A copy of the session's items (for tests and diagnostics).
  std::vector<TableLockItem> SessionLocks(int32_t session_id);
  // "Some table locks still exist" when any session still holds a lock.
  void CheckNoLocksLeft();

 private:
  using Guard = std::unique_lock<std::mutex>;

  TableLockList& ListOf(int32_t session_id);
  void Remember(TableLocksFile* file);
  TableLocksFile* FileOf(int32_t locks_file_page_no);
  // Releases the critical section for a pause of `ms` milliseconds.
  void Pause(Guard& guard, uint32_t ms);
  void Notify(int32_t session_id, TableLocksFile* file, LockType type, bool locked, int times);

  bool DoLockTable(Guard& guard, int32_t session_id, LockType type, bool allow_xirw_after_sirw,
                   const LockRetryPolicy& retry, TableLocksFile* file);
  bool DoUnlockTable(Guard& guard, int32_t session_id, LockType type, bool force,
                     bool ignore_if_no_lock, TableLocksFile* file);
  bool DoLockRecord(Guard& guard, int32_t session_id, TableLocksFile* file,
                    const LockRetryPolicy& retry, const PageItemID& record_id);
  bool DoUnlockRecord(Guard& guard, int32_t session_id, TableLocksFile* file);
  // Takes the lock file's file lock for a release, unless the session's own ltX holds it;
  // retried by the unlock policy. *taken tells whether the caller must release it.
  bool AcquireFileForRelease(Guard& guard, TableLockList& list, TableLocksFile* file, bool* taken);
  // Locks the bytes of the session's non-physical items on the table that no physical item
  // covers any more (the released one is already off the list).
  void MakeUncoveredPhysical(int32_t session_id, TableLockList& list, TableLocksFile* file);

  std::mutex mutex_;
  std::vector<std::unique_ptr<TableLockList>> lists_;  // by session number
  DiskPageManager* page_manager_;
  Env* env_;
  bool exclusive_;
  std::unordered_map<int32_t, TableLocksFile*> files_;  // by lock-file start page
  LockRetryPolicy unlock_retry_;
  LockRetryPolicy commit_policy_ = LockRequestPolicy{100, 900}.TableRetry();
};

}  // namespace engine
