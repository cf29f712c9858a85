/*
 * Tracks connected sessions by byte-range locks on the sessions file: each slot index is one byte,
 * and a held lock on it marks session n as connected. CreateFile or OpenFile must run first, since
 * they set max_session_count_, which bounds every slot loop; while it is 0 the loops do nothing,
 * so MultiUserConnect raises and SingleUserConnect returns true. Every slot operation runs under
 * the file's own lock through FileLockGuard, whose Release is called on each normal return so that
 * a failed unlock raises, while its destructor unlocks silently when an exception leaves first.
 */
#include "engine/pager/active_sessions_file.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"

namespace engine {

int32_t ActiveSessionsFile::CreateFile(int32_t session_id, int32_t max_session_count) {
  const int32_t start = file_.CreateFile(session_id, max_session_count);
  max_session_count_ = max_session_count;
  return start;
}

void ActiveSessionsFile::OpenFile(int32_t start_page_no) {
  file_.OpenFile(start_page_no);
  // Example: a size of 5000 on a one-page chain whose page data size is 4096 gives min(5000, 4096
  // - kInternalFileHeaderSize).
  max_session_count_ = file_.FileSize();
  if (file_.Pages().size() == 1) {
    const int32_t capacity =
        static_cast<int32_t>(file_.page_manager()->PageDataSize()) - kInternalFileHeaderSize;
    max_session_count_ = std::min(max_session_count_, capacity);
  }
}

}  // namespace engine

namespace engine {

class ActiveSessionsFile::FileLockGuard {
 public:
  explicit FileLockGuard(ActiveSessionsFile* owner) : owner_(owner) {
    // Only the result is kept, so neither Release nor the destructor unlocks a file lock that was
    // never obtained.
    locked_ = RetryLock(owner_->env_, owner_->lock_retry_, [this] { return owner_->file_.LockFile(); });
  }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  // Reports a failed release; the destructor only releases on paths where an error is already
  // on its way.
  void Release() {
    if (!locked_) return;
    // Cleared before the unlock so that, if the throw below happens, the destructor does not
    // unlock a second time.
    locked_ = false;
    if (!owner_->file_.UnlockFile()) {
      throw EngineException(kErrUnlockSessionsFile, "Cannot unlock sessions file");
    }
  }
  ~FileLockGuard() {
    if (locked_) owner_->file_.UnlockFile();
  }

 private:
  ActiveSessionsFile* owner_;
  bool locked_ = false;
};

int32_t ActiveSessionsFile::MultiUserConnect() {
  FileLockGuard guard(this);
  // The lowest slot this handle can lock wins, and its index becomes the session number.
  for (int32_t slot = 0; slot < max_session_count_; ++slot) {
    if (file_.LockByte(slot)) {
      guard.Release();
      return slot;
    }
  }
  guard.Release();
  throw EngineException(kErrMaxConnections,
                        "Cannot connect session. Maximum connections quantity exceeded or "
                        "database is open in single-user mode");
}

void ActiveSessionsFile::MultiUserDisconnect(int32_t session_id) {
  FileLockGuard guard(this);
  // The range check comes first and short-circuits, so an out-of-range number never reaches
  // UnlockByte.
  if (session_id < 0 || session_id >= max_session_count_ || !file_.UnlockByte(session_id)) {
    throw EngineException(kErrDisconnectSession, "Cannot disconnect session");
  }
  guard.Release();
}

bool ActiveSessionsFile::SingleUserConnect() {
  FileLockGuard guard(this);
  // Any slot held by anyone, this handle included, refuses single-user mode before anything is
  // taken.
  for (int32_t slot = 0; slot < max_session_count_; ++slot) {
    if (file_.IsByteLocked(slot)) {
      guard.Release();
      return false;
    }
  }
  int32_t taken = 0;
  // Takes slots in order and stops at the first refusal, so `taken` counts exactly the slots to
  // give back.
  for (; taken < max_session_count_; ++taken) {
    if (!file_.LockByte(taken)) break;
  }
  if (taken < max_session_count_) {
    // Another process took a slot in between: give back what was taken.
    for (int32_t slot = 0; slot < taken; ++slot) file_.UnlockByte(slot);
    guard.Release();
    return false;
  }
  guard.Release();
  return true;
}

void ActiveSessionsFile::SingleUserDisconnect() {
  FileLockGuard guard(this);
  // Unlocking a slot this handle does not hold fails harmlessly.
  for (int32_t slot = 0; slot < max_session_count_; ++slot) file_.UnlockByte(slot);
  guard.Release();
}

int32_t ActiveSessionsFile::GetDBFileConnectionsCount() {
  FileLockGuard guard(this);
  int32_t count = 0;
  // Counts slots that IsByteLocked reports, which includes this handle's own connected slot.
  for (int32_t slot = 0; slot < max_session_count_; ++slot) {
    if (file_.IsByteLocked(slot)) ++count;
  }
  guard.Release();
  return count;
}

}  // namespace engine
