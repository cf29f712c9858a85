// TableLocksFile: one table's lock file, a direct internal file of page type 7 whose bytes are
// byte-range lock targets shared by every process that has the database open.
//
// Content layout, N = the number of sessions the file was made for (stored in files: do not
// change):
//   L x N + s           locked while session s holds a physical table lock of type L = 0..4
//   5 x N + s           locked while session s holds a record lock on this table
//   6 x N + 6 x s ...   the record identifier (Int32 page number, UInt16 item number) session s
//                       locked, written when the lock is taken; meaningful only while byte
//                       5 x N + s is locked
// An exclusive table lock (ltX) has no byte: it is the file lock, byte 0 of the file's first
// page, kept locked.
//
// Every operation makes one attempt (no waiting) and reports whether it succeeded; the lock
// manager (DatabaseTableLockManager) owns the retry policy and the in-process bookkeeping.
// Tests of other sessions' locks read no data: they try to lock the ranges of the other sessions
// (below and above the caller's own byte, split at page boundaries) and release them at once.
// A session number outside 0 .. N - 1 is refused before any byte is computed from it ("Cannot
// set table lock. Try to repair the database or increase number of allowed connections"): a
// file made for fewer sessions than the database now allows cannot serve the higher numbers.
//
// The caller holds the lock manager's critical section; the test-and-set operations
// (IsTableLockAllowed with LockTable, IsRecordLockedByAnyOtherSession with LockRecord) are atomic
// between processes only under the file lock.
#pragma once

#include <cstdint>

#include "engine/pager/internal_file.h"
#include "engine/pager/page.h"
#include "engine/storage/lock_type.h"

namespace engine {

// Content bytes per session: five table lock bytes, one record lock byte, six identifier bytes.
inline constexpr int32_t kTableLocksBytesPerSession = 12;
inline constexpr int32_t kRecordIDSize = 6;

class TableLocksFile {
 public:
  // `table_id` identifies the table to the page cache's currency tracker (-1: none).
  TableLocksFile(PageManager* page_manager, DirectPageAccess* direct_access, int32_t table_id = -1)
      : file_(page_manager, ptTableLocks, direct_access), table_id_(table_id) {}

  // Allocates the file (12 x max_session_count zero bytes) in the session and returns its start
  // page; the pages reach the file when the session commits.
  int32_t CreateFile(int32_t session_id, int32_t max_session_count);
  // Opens the file; N = size div 12.
  void OpenFile(int32_t start_page_no);
  void CloseFile();
  // Schedules every page of the file for release in the session and closes it.
  void DeleteFile(int32_t session_id);
  bool IsOpened() const { return file_.IsOpened(); }

  int32_t StartPageNo() const { return file_.StartPageNo(); }
  int32_t SessionCount() const { return session_count_; }
  int32_t TableID() const { return table_id_; }
  void SetTableID(int32_t table_id) { table_id_ = table_id; }

  // The file lock (one attempt). Held for one test-and-set, or for as long as ltX is held.
  bool LockFile() { return file_.LockFile(); }
  bool UnlockFile() { return file_.UnlockFile(); }

  // Table lock byte of `type` (ltIS .. ltRW) for the session.
  bool LockTable(int32_t session_id, LockType type);
  bool UnlockTable(int32_t session_id, LockType type);
  // True when a session other than `session_id` holds `type` (ltIS .. ltRW; ltU: a record lock
  // of any row). ltX is never seen here: its holder keeps the file lock instead.
  bool IsTableLockedByAnyOtherSession(int32_t session_id, LockType type);
  // Whether `type` may be granted now: for every lock type another session holds, the two are
  // compatible (or the request allows ltXIRW after ltSIRW and that is the pair).
  bool IsTableLockAllowed(int32_t session_id, LockType type, bool allow_xirw_after_sirw);

  // Writes the identifier into the session's slot, then locks the session's record byte (so
  // another process never sees the byte locked over a stale identifier). False when the byte
  // cannot be locked; a failed write raises and leaves the byte unlocked.
  bool LockRecord(int32_t session_id, const PageItemID& record_id);
  bool UnlockRecord(int32_t session_id);
  // True when another session's record byte is locked and its saved identifier is `record_id`.
  // Reads the identifiers in one transfer and tests only the bytes of matching sessions.
  bool IsRecordLockedByAnyOtherSession(int32_t session_id, const PageItemID& record_id);
  // The identifier saved in the session's slot (meaningful only while its record byte is locked).
  PageItemID SavedRecordID(int32_t session_id);

  InternalDBDirectAccessFile& File() { return file_; }

 private:
  void CheckSession(int32_t session_id) const;
  static void CheckByteType(LockType type);
  // True when any of the bytes row x N + s, s != session_id, cannot be locked now.
  bool IsRowLockedByOthers(int32_t row, int32_t session_id);

  InternalDBDirectAccessFile file_;
  int32_t table_id_;
  int32_t session_count_ = 0;
};

}  // namespace engine
