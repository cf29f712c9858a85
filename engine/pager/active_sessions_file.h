// The active sessions file: a direct internal file of page type 5 with one slot byte per
// possible connection. Its content is never written, only locked: a process holds the lock on
// slot n while its session n is connected (the slot protocol belongs to the locking layer).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/platform/env.h"
#include "engine/platform/lock_retry.h"
#include "engine/platform/error_codes.h"

namespace engine {


class ActiveSessionsFile {
 public:
  ActiveSessionsFile(PageManager* page_manager, DirectPageAccess* direct_access)
      : file_(page_manager, ptActiveSessionList, direct_access) {}

  // Creates the file with `max_session_count` slot bytes in the session; returns its start page.
  int32_t CreateFile(int32_t session_id, int32_t max_session_count);
  // Opens the file; MaxSessionCount is its size, or the data capacity of its page (D - 10) when
  // the chain has a single page and that is smaller.
  void OpenFile(int32_t start_page_no);
  void CloseFile() {
    file_.CloseFile();
    max_session_count_ = 0;
  }
  bool IsOpened() const { return file_.IsOpened(); }

  int32_t MaxSessionCount() const { return max_session_count_; }

  // Connection slots. Every operation first takes the file lock (byte 0 of the first page;
  // `lock_attempts` tries `lock_delay_ms` apart; not getting it is not an error, the operation
  // goes on) and releases it at the end ("Cannot unlock sessions file" if that fails).
  //
  // Locks the first free slot byte and returns its index as the session number; "Cannot connect
  // session. Maximum connections quantity exceeded or database is open in single-user mode" when
  // none is free.
  int32_t MultiUserConnect();
  // Unlocks the slot byte ("Cannot disconnect session" if that fails, or if the number is not
  // a slot of the file: it is checked before any byte is computed from it).
  void MultiUserDisconnect(int32_t session_id);
  // Locks every slot when none is locked by anyone and returns true; else takes nothing.
  bool SingleUserConnect();
  void SingleUserDisconnect();
  // The number of slots that cannot be locked now (this handle's own included: a handle's byte
  // locks are held by the file layer, which refuses a second lock of a byte it already holds).
  int32_t GetDBFileConnectionsCount();

  void SetLockRetry(Env* env, const LockRetryPolicy& policy) {
    env_ = env;
    lock_retry_ = policy;
  }

  InternalDBDirectAccessFile& File() { return file_; }

 private:
  // Holds the sessions file's own lock for a scope.
  class FileLockGuard;

  InternalDBDirectAccessFile file_;
  int32_t max_session_count_ = 0;
  Env* env_ = nullptr;
  LockRetryPolicy lock_retry_;
};

}  // namespace engine
