/*
 * Implements the lock manager. Each public operation takes the manager's mutex and hands the held
 * guard to a Do* worker, which the transaction operations also call with that same guard. A
 * request is settled from the session's own list when it can be: it is counted again, or recorded
 * as non-physical under a stronger lock. Otherwise it tests and sets bytes under the lock file's
 * file lock, in a retry loop whose pauses let go of the mutex. A release takes the item off the
 * list, gets the file lock, locks the bytes that are no longer covered and unlocks its own,
 * putting the item back if anything fails. Lock files are remembered by their start page, so that
 * transaction operations can find them again from list items.
 */
#include "engine/storage/database_table_lock_manager.h"

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

namespace {

// Releases a lock file's file lock when the scope is left, unless kept (a granted ltX). A
// release the file refuses is tried again by the unlock policy: a file lock left behind would
// shut every other session out of the table for the life of the process.
class FileLockScope {
 public:
  // `held` says whether the destructor must release the file lock. Callers pass true right after
  // LockFile succeeded, or the `taken` result of AcquireFileForRelease.
  FileLockScope(TableLocksFile* file, bool held, Env* env, const LockRetryPolicy& retry)
      : file_(file), held_(held), env_(env), retry_(retry) {}
  ~FileLockScope() {
    // The result of the retried UnlockFile is not checked. A destructor has no way to report it.
    if (held_) RetryLock(env_, retry_, [this] { return file_->UnlockFile(); });
  }
  FileLockScope(const FileLockScope&) = delete;
  FileLockScope& operator=(const FileLockScope&) = delete;
  // Used once an ltX is granted: the file lock then outlives the scope and is itself the session's
  // ltX.
  void Keep() { held_ = false; }

 private:
  TableLocksFile* file_;
  bool held_;
  Env* env_;
  LockRetryPolicy retry_;
};

// Refuses numbers at or past kLockTypeCount, and refuses ltU, which only LockRecord and
// UnlockRecord handle.
void CheckRequestType(LockType type) {
  if (static_cast<int>(type) >= kLockTypeCount || type == ltU) {
    throw EngineException(lock_error::kInvalidLockType, "Invalid lock type: %d",
                          {static_cast<int>(type)});
  }
}

}  // namespace

// A negative `max_session_count` gives no lists at all, so every later ListOf throws. Each slot
// gets its own list, which is never replaced.
DatabaseTableLockManager::DatabaseTableLockManager(int32_t max_session_count,
                                                   DiskPageManager* page_manager, Env* env,
                                                   bool exclusive)
    : page_manager_(page_manager), env_(env), exclusive_(exclusive) {
  lists_.resize(static_cast<size_t>(max_session_count < 0 ? 0 : max_session_count));
  for (auto& list : lists_) list = std::make_unique<TableLockList>();
}

// The first half of rule 7: an id that is negative, or at or past the number of lists, throws
// before any list or byte is touched.
TableLockList& DatabaseTableLockManager::ListOf(int32_t session_id) {
  if (session_id < 0 || session_id >= static_cast<int32_t>(lists_.size())) {
    throw EngineException(kErrInvalidSessionID, "Invalid Session ID");
  }
  return *lists_[static_cast<size_t>(session_id)];
}

// Called by every request before the session id is checked. A file whose start page is already in
// the map replaces the earlier pointer under that key.
void DatabaseTableLockManager::Remember(TableLocksFile* file) {
  if (file == nullptr) throw EngineException(lock_error::kNilLocksFile, "Nil pointer occured");
  files_[file->StartPageNo()] = file;
}

// Throws when the page was never remembered or was forgotten since. Transaction operations that
// walk list items therefore depend on each item's file still being known.
TableLocksFile* DatabaseTableLockManager::FileOf(int32_t locks_file_page_no) {
  auto it = files_.find(locks_file_page_no);
  if (it == files_.end()) {
    throw EngineException(lock_error::kNilLocksFile, "Nil pointer occured");
  }
  return it->second;
}

// Takes the mutex itself, unlike the Do* helpers. Files are searched by pointer, because the owner
// may no longer know the key.
void DatabaseTableLockManager::ForgetLocksFile(TableLocksFile* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second == file) {
      files_.erase(it);
      return;
    }
  }
}

// The ScopeGuard takes the mutex back even if SleepMs throws, so the caller's guard is always
// locked again on return. Lists may have changed by then.
void DatabaseTableLockManager::Pause(Guard& guard, uint32_t ms) {
  guard.unlock();
  ScopeGuard relock([&] { guard.lock(); });
  env_->SleepMs(ms);
}

void DatabaseTableLockManager::Notify(int32_t session_id, TableLocksFile* file, LockType type,
                                      bool locked, int times) {
  // Reports only ltS and ltRW, and only when there is a page manager and a non-negative table id.
  // `times` repeats the report: a forced release of an item with ref_count 3 sends three unlock
  // reports.
  if (page_manager_ == nullptr || file->TableID() < 0 || (type != ltS && type != ltRW)) return;
  DiskTablePagesCacheManager* cache = page_manager_->TablePagesCacheManager();
  for (int i = 0; i < times; ++i) {
    if (type == ltS) {
      locked ? cache->TableIsSLocked(session_id, file->TableID())
             : cache->TableIsSUnlocked(session_id, file->TableID());
    } else {
      locked ? cache->TableIsRWLocked(session_id, file->TableID())
             : cache->TableIsRWUnlocked(session_id, file->TableID());
    }
  }
}

// ---- table locks ----

bool DatabaseTableLockManager::LockTable(int32_t session_id, LockType type,
                                         bool allow_xirw_after_sirw, uint32_t delay_ms,
                                         int try_count, TableLocksFile* file) {
  // Turns the caller's DelayMS and TryCount into the randomized table policy of rule 3.
  return LockTable(session_id, type, allow_xirw_after_sirw,
                   LockRequestPolicy{delay_ms, try_count}.TableRetry(), file);
}

bool DatabaseTableLockManager::LockTable(int32_t session_id, LockType type,
                                         bool allow_xirw_after_sirw, const LockRetryPolicy& retry,
                                         TableLocksFile* file) {
  Guard guard(mutex_);
  return DoLockTable(guard, session_id, type, allow_xirw_after_sirw, retry, file);
}

bool DatabaseTableLockManager::DoLockTable(Guard& guard, int32_t session_id, LockType type,
                                           bool allow_xirw_after_sirw, const LockRetryPolicy& retry,
                                           TableLocksFile* file) {
  // Rule 1 comes before every other check, so in exclusive mode even the type and the session id
  // are not looked at.
  if (exclusive_) return true;
  CheckRequestType(type);
  Remember(file);
  TableLockList& list = ListOf(session_id);
  const int32_t page = file->StartPageNo();
  // Rule 7: a number the lock file has no bytes for is refused before anything else.
  if (session_id >= file->SessionCount()) {
    throw EngineException(lock_error::kSessionBeyondLockFile,
                          "Cannot set table lock. Try to repair the database or increase number "
                          "of allowed connections");
  }
  // Rule 2.
  if (list.LockExists(type, page)) {
    // A second ltSIRW is refused without adding a reference. Every other repeated type gains a
    // reference, reported like a new grant.
    if (type == ltSIRW) return false;
    list.AddLock(type, page, allow_xirw_after_sirw, /*physical=*/false);
    Notify(session_id, file, type, true, 1);
    return true;
  }
  if (list.StrongerLockExists(type, page)) {
    list.AddLock(type, page, allow_xirw_after_sirw, /*physical=*/false);
    Notify(session_id, file, type, true, 1);
    return true;
  }
  // A commit another process left half-done is rolled back before this session can read what it
  // wrote: a writer holds its tables' locks until its commit ends, so once the lock below is
  // granted any writer of the table is done or dead. A live committer holds the header lock and
  // is waited for here; nothing is taken yet when this fails.
  if (page_manager_ != nullptr) page_manager_->RecoverInterruptedCommit();
  // Rule 3. The session's own list may change while a pause releases the section.
  return RetryLockWith(
      env_, retry,
      [&] {
        // A file lock that cannot be had counts as a failed attempt, which is paused and retried.
        if (!file->LockFile()) return false;
        // Releases the file lock on every way out of this attempt, including the throw below,
        // unless Keep is called.
        FileLockScope file_lock(file, true, env_, unlock_retry_);
        // Another session holds an incompatible byte. The file lock is released by the scope
        // before the pause.
        if (!file->IsTableLockAllowed(session_id, type, allow_xirw_after_sirw)) return false;
        if (type == ltX) {
          list.AddLock(type, page, allow_xirw_after_sirw, /*physical=*/true);
          file_lock.Keep();
        } else {
          // A byte lock that fails after the test passed throws instead of returning false, so it
          // is not retried.
          if (!file->LockTable(session_id, type)) {
            throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
          }
          // Recorded as physical only once its byte is set, so a throw above leaves the list
          // unchanged.
          list.AddLock(type, page, allow_xirw_after_sirw, /*physical=*/true);
        }
        Notify(session_id, file, type, true, 1);
        return true;
      },
      [&](uint32_t ms) { Pause(guard, ms); });
}

bool DatabaseTableLockManager::AcquireFileForRelease(Guard& guard, TableLockList& list,
                                                     TableLocksFile* file, bool* taken) {
  *taken = false;
  const TableLockItem* own_x = list.Find(ltX, file->StartPageNo());
  // The session's own physical ltX already holds the file lock. `taken` stays false, so the caller
  // must not release it.
  if (own_x != nullptr && own_x->physical) return true;  // the session keeps the file lock
  *taken = RetryLockWith(
      env_, unlock_retry_, [&] { return file->LockFile(); },
      [&](uint32_t ms) { Pause(guard, ms); });
  return *taken;
}

// Runs with the released item already off the list. Any item it still needs to protect is
// therefore not covered by that item any more.
void DatabaseTableLockManager::MakeUncoveredPhysical(int32_t session_id, TableLockList& list,
                                                     TableLocksFile* file) {
  const int32_t page = file->StartPageNo();
  // Copies: locking may raise half-way, and the items made physical so far must stay so.
  const std::vector<TableLockItem> items = list.Items();
  for (const TableLockItem& item : items) {
    if (item.locks_file_page_no != page || item.physical) continue;
    // Looked up before the coverage test. SetPhysicalLock is applied only to an item that is still
    // on the list.
    const TableLockItem* current = list.Find(item.type, page);
    if (list.PhysicallyCovered(item.type, page)) continue;
    // A record lock is written through LockRecord, so its byte and its identifier come from the
    // item.
    if (item.type == ltU) {
      // The identifier goes into the file with the byte: without it other sessions would
      // compare against whatever an earlier lock left there.
      if (!file->LockRecord(session_id, item.record_id)) {
        throw EngineException(lock_error::kLockRecord, "Cannot lock record");
      }
    } else if (item.type == ltX) {
      continue;  // never non-physical: nothing covers ltX
    } else if (!file->LockTable(session_id, item.type)) {
      throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
    }
    // Marked physical only after its byte is set. If a later item throws, the items marked so far
    // match the file.
    if (current != nullptr) list.SetPhysicalLock(item.type, page);
  }
}

bool DatabaseTableLockManager::UnlockTable(int32_t session_id, LockType type, bool force,
                                           bool ignore_if_no_lock, TableLocksFile* file) {
  Guard guard(mutex_);
  return DoUnlockTable(guard, session_id, type, force, ignore_if_no_lock, file);
}

bool DatabaseTableLockManager::DoUnlockTable(Guard& guard, int32_t session_id, LockType type,
                                             bool force, bool ignore_if_no_lock,
                                             TableLocksFile* file) {
  if (exclusive_) return true;
  CheckRequestType(type);
  Remember(file);
  TableLockList& list = ListOf(session_id);
  const int32_t page = file->StartPageNo();
  const TableLockItem* found = list.Find(type, page);
  // A missing lock is ignored only on request. Otherwise RemoveLock deals with it, and `saved` is
  // then an empty item.
  if (found == nullptr && ignore_if_no_lock) return true;
  const TableLockItem saved = found != nullptr ? *found : TableLockItem{};
  bool was_physical = false;
  const bool removed = list.RemoveLock(type, page, force, &was_physical);
  // The references reported for this release: with three references held, force reports 3 and a
  // plain release reports 1.
  const int released_refs = force ? saved.ref_count : 1;
  // Either references remain or the item never had a byte, so only the list changed and the file
  // is not touched.
  if (!removed || !was_physical) {
    Notify(session_id, file, type, false, released_refs);
    return true;
  }
  // Rule 4. While the file lock is being waited for, the item is absent from the list: put it
  // back whenever the release does not complete.
  FailureGuard restore_on_error([&] { list.Restore(saved); });
  bool taken = false;
  // `taken` is true here only to get past the check below. The scope at 426 skips ltX, and
  // UnlockFile at 429 releases the file lock.
  if (type == ltX) {
    taken = true;  // the session's ltX is the file lock itself
  } else if (!AcquireFileForRelease(guard, list, file, &taken)) {
    // Returning false does not set off the failure guard, so the item is put back here by hand.
    list.Restore(saved);
    return false;
  }
  {
    FileLockScope file_lock(file, taken && type != ltX, env_, unlock_retry_);
    // Done while the file lock is held. Tests by other sessions also run under that lock, so they
    // find the weaker bytes already set by the time the released lock is gone.
    MakeUncoveredPhysical(session_id, list, file);
    if (type == ltX) {
      if (!file->UnlockFile()) {
        throw EngineException(lock_error::kUnlockTable, "Cannot unlock table");
      }
    } else if (!file->UnlockTable(session_id, type)) {
      throw EngineException(lock_error::kUnlockTable, "Cannot unlock table");
    }
  }
  // Reported only after the file was changed. A throw above skips the report and puts the item
  // back through the failure guard.
  Notify(session_id, file, type, false, released_refs);
  return true;
}

// ---- record locks ----

bool DatabaseTableLockManager::LockRecord(int32_t session_id, TableLocksFile* file,
                                          uint32_t delay_ms, int try_count,
                                          const PageItemID& record_id) {
  Guard guard(mutex_);
  // Record retry: e.g. delay 100 and try_count 0 give one attempt and a 100 ms budget.
  return DoLockRecord(guard, session_id, file, LockRequestPolicy{delay_ms, try_count}.RecordRetry(),
                      record_id);
}

bool DatabaseTableLockManager::DoLockRecord(Guard& guard, int32_t session_id, TableLocksFile* file,
                                            const LockRetryPolicy& retry,
                                            const PageItemID& record_id) {
  // No type check is needed, since the type is always ltU.
  if (exclusive_) return true;
  Remember(file);
  TableLockList& list = ListOf(session_id);
  const int32_t page = file->StartPageNo();
  if (session_id >= file->SessionCount()) {
    throw EngineException(lock_error::kSessionBeyondLockFile,
                          "Cannot set table lock. Try to repair the database or increase number "
                          "of allowed connections");
  }
  // Rule 5.
  if (list.LockExists(ltU, page)) return false;
  // Covered by a table lock, so the record is noted with its identifier but gets no byte.
  // MakeUncoveredPhysical writes it if that cover is released.
  if (list.CoversRecordLock(page)) {
    list.AddLock(ltU, page, false, /*physical=*/false, record_id);
    return true;
  }
  return RetryLockWith(
      env_, retry,
      [&] {
        if (!file->LockFile()) return false;
        FileLockScope file_lock(file, true, env_, unlock_retry_);
        // Another session, of any process, holds this record. The attempt fails and is retried
        // after the full delay.
        if (file->IsRecordLockedByAnyOtherSession(session_id, record_id)) return false;
        if (!file->LockRecord(session_id, record_id)) {
          throw EngineException(lock_error::kLockRecord, "Cannot lock record");
        }
        list.AddLock(ltU, page, false, /*physical=*/true, record_id);
        return true;
      },
      [&](uint32_t ms) { Pause(guard, ms); });
}

bool DatabaseTableLockManager::UnlockRecord(int32_t session_id, TableLocksFile* file) {
  Guard guard(mutex_);
  return DoUnlockRecord(guard, session_id, file);
}

bool DatabaseTableLockManager::DoUnlockRecord(Guard& guard, int32_t session_id,
                                              TableLocksFile* file) {
  if (exclusive_) return true;
  Remember(file);
  TableLockList& list = ListOf(session_id);
  const int32_t page = file->StartPageNo();
  const TableLockItem* found = list.Find(ltU, page);
  // The session holds no record lock on the table, so there is nothing to release.
  if (found == nullptr) return false;
  const TableLockItem saved = *found;
  bool was_physical = false;
  // Forced, because a session holds at most one record lock per table and it goes whole.
  list.RemoveLock(ltU, page, /*force=*/true, &was_physical);
  // A non-physical record lock has nothing in the file, so dropping it from the list is enough.
  if (!was_physical) return true;
  FailureGuard restore_on_error([&] { list.Restore(saved); });
  bool taken = false;
  if (!AcquireFileForRelease(guard, list, file, &taken)) {
    list.Restore(saved);
    return false;
  }
  // Unlike UnlockTable, nothing is made physical here: a record lock is never the cover of another
  // item.
  FileLockScope file_lock(file, taken, env_, unlock_retry_);
  if (!file->UnlockRecord(session_id)) {
    throw EngineException(lock_error::kUnlockRecord, "Cannot unlock record");
  }
  return true;
}

bool DatabaseTableLockManager::IsRecordLocked(int32_t session_id, TableLocksFile* file,
                                              const PageItemID& record_id) {
  Guard guard(mutex_);
  // Exclusive mode reports no record as locked. ListOf is called only to check the session id.
  if (exclusive_) return false;
  Remember(file);
  ListOf(session_id);
  return file->IsRecordLockedByAnyOtherSession(session_id, record_id);
}

bool DatabaseTableLockManager::IsHeldExclusivelyByOtherSession(int32_t session_id,
                                                               TableLocksFile* file) {
  Guard guard(mutex_);
  // Only this process's lists are scanned, for a physical ltX of any session other than the
  // caller.
  if (exclusive_ || file == nullptr) return false;
  for (size_t s = 0; s < lists_.size(); ++s) {
    if (static_cast<int32_t>(s) == session_id) continue;
    const TableLockItem* x = lists_[s]->Find(ltX, file->StartPageNo());
    if (x != nullptr && x->physical) return true;
  }
  return false;
}

// ---- transactions ----

bool DatabaseTableLockManager::AddRWLocksBeforeCommit(int32_t session_id) {
  // Exclusive mode writes nothing at commit and always succeeds.
  Guard guard(mutex_);
  if (exclusive_) return true;
  TableLockList& list = ListOf(session_id);
  // A snapshot: the pauses of the requests below release the critical section, and the list
  // may change meanwhile.
  std::vector<int32_t> pages;
  for (const TableLockItem& item : list.Items()) {
    if (item.type == ltXIRW) pages.push_back(item.locks_file_page_no);
  }
  bool failed = false;
  for (int32_t page : pages) {
    if (!list.LockExists(ltXIRW, page)) continue;  // released meanwhile
    // Already holding ltRW, or something covering it, needs no request.
    if (list.LockExists(ltRW, page) || list.StrongerLockExists(ltRW, page)) continue;
    // Uses the commit policy rather than the caller's delay, since commit has no request of its
    // own.
    if (!DoLockTable(guard, session_id, ltRW, /*allow_xirw_after_sirw=*/true, commit_policy_,
                     FileOf(page))) {
      failed = true;
      break;
    }
  }
  if (!failed) return true;
  // On failure every ltRW of the session is released, including any it held before this call.
  std::vector<int32_t> rw_pages;
  for (const TableLockItem& item : list.Items()) {
    if (item.type == ltRW) rw_pages.push_back(item.locks_file_page_no);
  }
  for (int32_t page : rw_pages) {
    DoUnlockTable(guard, session_id, ltRW, /*force=*/true, /*ignore_if_no_lock=*/true,
                  FileOf(page));
  }
  // A forced release that left an ltRW behind is reported as an error rather than returned as
  // false.
  for (const TableLockItem& item : list.Items()) {
    if (item.type == ltRW) {
      throw EngineException(lock_error::kLocksStillExist, "Some table locks still exist");
    }
  }
  return false;
}

void DatabaseTableLockManager::ClearTransactionLocks(int32_t session_id) {
  Guard guard(mutex_);
  if (exclusive_) return;
  TableLockList& list = ListOf(session_id);
  std::vector<int32_t> record_pages;
  for (const TableLockItem& item : list.Items()) {
    if (item.type == ltU) record_pages.push_back(item.locks_file_page_no);
  }
  for (int32_t page : record_pages) {
    // A second ltSIRW request would be refused, so tables that already have one are skipped.
    if (list.LockExists(ltSIRW, page)) continue;
    // Requested before any ltXIRW or ltRW goes, so that the table is still covered while a record
    // lock stays.
    DoLockTable(guard, session_id, ltSIRW, /*allow_xirw_after_sirw=*/false, commit_policy_,
                FileOf(page));
  }
  // A snapshot, because the releases below may pause and change the list.
  std::vector<std::pair<LockType, int32_t>> going;
  for (const TableLockItem& item : list.Items()) {
    if (item.type == ltXIRW || item.type == ltRW) {
      going.emplace_back(item.type, item.locks_file_page_no);
    }
  }
  for (const auto& [type, page] : going) {
    DoUnlockTable(guard, session_id, type, /*force=*/true, /*ignore_if_no_lock=*/true,
                  FileOf(page));
  }
}

void DatabaseTableLockManager::ReleaseSessionLocks(int32_t session_id) {
  Guard guard(mutex_);
  if (exclusive_) return;
  TableLockList& list = ListOf(session_id);
  // Record locks first, ltX last, so that nothing is made physical only to be released again.
  std::vector<TableLockItem> items = list.Items();
  for (const TableLockItem& item : items) {
    if (item.type == ltU) DoUnlockRecord(guard, session_id, FileOf(item.locks_file_page_no));
  }
  // Pass 0 releases every table lock except ltX; pass 1 releases ltX. An ltS still listed when ltX
  // goes would have its byte locked by MakeUncoveredPhysical, only to be unlocked again.
  for (int pass = 0; pass < 2; ++pass) {
    items = list.Items();
    for (const TableLockItem& item : items) {
      if ((item.type == ltX) != (pass == 1)) continue;
      DoUnlockTable(guard, session_id, item.type, /*force=*/true, /*ignore_if_no_lock=*/true,
                    FileOf(item.locks_file_page_no));
    }
  }
}

// Returns a copy taken under the mutex, so a caller cannot see the list change halfway through.
std::vector<TableLockItem> DatabaseTableLockManager::SessionLocks(int32_t session_id) {
  Guard guard(mutex_);
  return ListOf(session_id).Items();
}

// Looks at every session slot, including ones never connected, and throws at the first list that
// is not empty.
void DatabaseTableLockManager::CheckNoLocksLeft() {
  Guard guard(mutex_);
  for (const auto& list : lists_) {
    if (!list->Empty()) {
      throw EngineException(lock_error::kLocksStillExist, "Some table locks still exist");
    }
  }
}

}  // namespace engine
