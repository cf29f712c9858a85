/*
 * Wraps one Env file handle with the engine's messages and a single retry: reads, writes, size and
 * lock calls try once, and on a failure other than a bad argument or a short read,
 * ReopenDatabaseFile probes the handle, reopens the file with the stored name, access and share,
 * and the call is tried once more. OpenFile or CreateAndOpenFile must succeed before any call that
 * runs CheckOpened; they store the name and modes that DoOpen reuses. position_ is only a cursor
 * to report: each transfer passes its own offset and afterwards sets position_ past it. A critical
 * lock error makes lock and unlock report success until the file is opened again.
 */
#include "engine/pager/database_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/pager/db_header.h"
#include "engine/platform/engine_exception.h"

namespace engine {
namespace {

// Three attempts with a sleep before the second and third, so a dead handle waits at most about 2
// s before giving up.
constexpr int kReopenAttempts = 3;
constexpr uint32_t kReopenDelayMs = 1000;
// The overlap equals the signature size, so windows start 9984 bytes apart (0, 9984, 19968, ...)
// and the last start tested in one window (offset 9984) is the first of the next; no position is
// skipped.
constexpr int64_t kSignatureWindow = 10000;
constexpr int64_t kSignatureOverlap = 16;
// Reported for a read that ended before the requested count.
constexpr int kShortReadError = ENODATA;

FileAccess ToFileAccess(AccessMode m) {
  // Any mode other than amReadOnly maps to read/write; OpenFile has already rejected unknown
  // modes.
  return m == amReadOnly ? FileAccess::kReadOnly : FileAccess::kReadWrite;
}

FileShare ToFileShare(ShareMode m) {
  switch (m) {
    case smExclusive:
      return FileShare::kExclusive;
    case smShareDenyWrite:
      return FileShare::kDenyWrite;
    // Only reached for smShareDenyNone, because OpenFile rejects other values before DoOpen runs.
    default:
      return FileShare::kDenyNone;
  }
}

}  // namespace

DatabaseFile::DatabaseFile(Env* env) : env_(env) {}

DatabaseFile::~DatabaseFile() {
  // Any close error is dropped, since a destructor cannot raise.
  if (handle_) handle_->Close();
}

void DatabaseFile::CheckOpened(const char* operation) const {
  if (!is_opened_) {
    throw EngineException(file_error::kClosedFileOperation,
                          "Cannot perform this operation (%s) on a closed file", {operation});
  }
}

void DatabaseFile::CheckClosed(const char* operation) const {
  if (is_opened_) {
    throw EngineException(file_error::kOpenedFileOperation,
                          "Cannot perform this operation (%s) on a opened file", {operation});
  }
}

int DatabaseFile::DoOpen(std::unique_ptr<File>* result) {
  // Passes false where CreateAndOpenFile passes true, so a reopen never creates a new file in
  // place of a missing one.
  return env_->OpenFile(file_name_, ToFileAccess(access_mode_), ToFileShare(share_mode_), false,
                        result);
}

void DatabaseFile::CreateAndOpenFile(const std::string& file_name) {
  CheckClosed("CreateAndOpenFile");
  if (file_name.empty()) {
    throw EngineException(file_error::kBlankFileName, "Cannot create file with blank FileName");
  }
  if (env_->FileExists(file_name)) {
    // A file another handle still uses is not replaced: POSIX would unlink it from under them.
    std::unique_ptr<File> probe;
    // An exclusive open fails while any other handle has the file open, and that error then skips
    // the delete and raises below.
    int err =
        env_->OpenFile(file_name, FileAccess::kReadOnly, FileShare::kExclusive, false, &probe);
    // Released before the delete so that this probe does not itself keep the file in use.
    probe.reset();
    env_->SetNormalAttributes(file_name);
    if (err == 0) err = env_->DeleteFile(file_name);
    if (err != 0) {
      throw EngineException(file_error::kDeleteFile,
                            "Cannot delete file: '%s' Error code: %d. ErrorMessage: %s",
                            {file_name, err, env_->ErrorText(err)});
    }
  }
  std::unique_ptr<File> f;
  if (int err =
          env_->OpenFile(file_name, FileAccess::kReadWrite, FileShare::kExclusive, true, &f)) {
    throw EngineException(file_error::kCreateFile,
                          "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                          {file_name, err, env_->ErrorText(err)});
  }
  // Fields change only after the create succeeded, so a failure leaves the object closed with its
  // previous name and modes.
  file_name_ = file_name;
  access_mode_ = amReadWrite;
  share_mode_ = smExclusive;
  handle_ = std::move(f);
  is_opened_ = true;
  was_critical_error_ = false;
  position_ = 0;
}

void DatabaseFile::OpenFile(const std::string& file_name, AccessMode access_mode,
                            ShareMode share_mode) {
  CheckClosed("OpenFile");
  if (access_mode != amReadOnly && access_mode != amReadWrite) {
    throw EngineException(file_error::kUnknownAccessMode, "Unknown Access mode: '%d'",
                          {static_cast<int>(access_mode)});
  }
  if (share_mode != smExclusive && share_mode != smShareDenyNone &&
      share_mode != smShareDenyWrite) {
    throw EngineException(file_error::kUnknownShareMode, "Unknown Share mode: '%d'",
                          {static_cast<int>(share_mode)});
  }
  // Stored before the open because DoOpen reads them; on failure they keep the new values but
  // is_opened_ stays false.
  file_name_ = file_name;
  access_mode_ = access_mode;
  share_mode_ = share_mode;
  // Cleared so that a reason set for an earlier file is not reported for this one.
  read_only_reason_.clear();
  std::unique_ptr<File> f;
  if (int err = DoOpen(&f)) {
    throw EngineException(file_error::kOpenFile,
                          "Cannot open file:'%s' Error code: %d. ErrorMessage: %s",
                          {file_name, err, env_->ErrorText(err)});
  }
  handle_ = std::move(f);
  is_opened_ = true;
  was_critical_error_ = false;
  position_ = 0;
}

void DatabaseFile::CloseFile() {
  CheckOpened("CloseFile");
  int err = handle_ ? handle_->Close() : 0;
  // Released and marked closed before raising, so a failed close still leaves the object closed
  // and able to open again.
  handle_.reset();
  is_opened_ = false;
  if (err != 0) {
    throw EngineException(file_error::kCloseFile,
                          "Cannot close file:'%s' Error code: %d. ErrorMessage: %s",
                          {file_name_, err, env_->ErrorText(err)});
  }
}

void DatabaseFile::DeleteFile(const std::string& file_name) {
  // Deletes the named file, which need not be this object's; only this object has to be closed.
  CheckClosed("DeleteFile");
  if (int err = env_->DeleteFile(file_name)) {
    throw EngineException(file_error::kDeleteFile,
                          "Cannot delete file: '%s' Error code: %d. ErrorMessage: %s",
                          {file_name, err, env_->ErrorText(err)});
  }
}

void DatabaseFile::RenameFile(const std::string& old_name, const std::string& new_name) {
  if (int err = env_->RenameFile(old_name, new_name)) {
    throw EngineException(file_error::kRenameFile,
                          "Cannot rename file '%s' to '%s' ErrorCode:%d. ErrorMessage: %s",
                          {old_name, new_name, err, env_->ErrorText(err)});
  }
}

bool DatabaseFile::ReopenDatabaseFile() {
  uint64_t size = 0;
  // A handle counts as working when it still answers a size request.
  if (handle_ && handle_->GetSize(&size) == 0) return true;
  if (handle_) handle_->Close();
  handle_.reset();
  // On failure handle_ stays null, so later reads and writes fail with EBADF until a reopen
  // succeeds; is_opened_ and position_ are left as they were.
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    if (attempt > 0) env_->SleepMs(kReopenDelayMs);
    std::unique_ptr<File> f;
    if (DoOpen(&f) == 0) {
      handle_ = std::move(f);
      return true;
    }
  }
  return false;
}

namespace {

// One read attempt: 0, or an error code (kShortReadError for a short read).
int ReadOnce(File* f, void* buffer, int64_t position, int64_t count) {
  // A null handle, left by a failed reopen, yields EBADF instead of a crash.
  if (!f) return EBADF;
  size_t got = 0;
  int err = f->Read(static_cast<uint64_t>(position), buffer, static_cast<size_t>(count), &got);
  if (err != 0) return err;
  // A partial read counts as failure even though part of the buffer was filled.
  return got == static_cast<size_t>(count) ? 0 : kShortReadError;
}

int WriteOnce(File* f, const void* buffer, int64_t position, int64_t count) {
  if (!f) return EBADF;
  return f->Write(static_cast<uint64_t>(position), buffer, static_cast<size_t>(count));
}

}  // namespace

void DatabaseFile::RaiseRead(int error_code, int64_t position, int64_t count, int err) {
  uint64_t size = 0;
  // Size stays 0 in the message when there is no handle or the size request fails.
  if (handle_) handle_->GetSize(&size);
  throw EngineException(
      error_code,
      "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = "
      "%d, FileSize = %d, ErrorCode:%d. ErrorMessage: %s",
      {file_name_, static_cast<long long>(position), static_cast<long long>(count),
       static_cast<long long>(position_), static_cast<long long>(size), err, env_->ErrorText(err)});
}

void DatabaseFile::ReadBuffer(void* buffer, int error_code, int64_t position, int64_t count) {
  CheckOpened("ReadBuffer");
  // Negative arguments raise with EINVAL before the file is touched.
  if (position < 0 || count < 0) RaiseRead(error_code, position, count, EINVAL);
  int err = ReadOnce(handle_.get(), buffer, position, count);
  // A short read is not retried; other errors get one more try only when the reopen succeeds.
  if (err != 0 && err != kShortReadError && ReopenDatabaseFile()) {
    err = ReadOnce(handle_.get(), buffer, position, count);
  }
  if (err != 0) RaiseRead(error_code, position, count, err);
  position_ = position + count;
}

bool DatabaseFile::ReadBuffer(void* buffer, int64_t position, int64_t count) {
  // Unlike the raising overload, a closed file gives false instead of an exception, which lets
  // FindSignature probe without try/catch.
  if (!is_opened_ || position < 0 || count < 0) return false;
  int err = ReadOnce(handle_.get(), buffer, position, count);
  if (err != 0 && err != kShortReadError && ReopenDatabaseFile()) {
    err = ReadOnce(handle_.get(), buffer, position, count);
  }
  if (err != 0) return false;
  position_ = position + count;
  return true;
}

void DatabaseFile::CheckWritable() const {
  // Decided from the stored access mode alone, before any system call.
  if (access_mode_ != amReadOnly) return;
  // The system would answer "Bad file descriptor", which names no cause the user can act on.
  throw EngineException(file_error::kWriteReadOnly, "Cannot write to file '%s': %s",
                        {file_name_, read_only_reason_.empty() ? std::string("it is open read-only")
                                                               : read_only_reason_});
}

void DatabaseFile::WriteBuffer(const void* buffer, int error_code, int64_t position,
                               int64_t count) {
  CheckOpened("WriteBuffer");
  CheckWritable();
  // Bad arguments become EINVAL, which the next line excludes from the reopen retry.
  int err = position < 0 || count < 0 ? EINVAL : WriteOnce(handle_.get(), buffer, position, count);
  if (err != 0 && err != EINVAL && ReopenDatabaseFile()) {
    err = WriteOnce(handle_.get(), buffer, position, count);
  }
  if (err != 0) {
    uint64_t size = 0;
    if (handle_) handle_->GetSize(&size);
    throw EngineException(error_code,
                          "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = "
                          "%d, FileSize = %d, ErrorCode:%d. ErrorMessage: %s",
                          {file_name_, static_cast<long long>(position),
                           static_cast<long long>(count), static_cast<long long>(position_),
                           static_cast<long long>(size), err, env_->ErrorText(err)});
  }
  position_ = position + count;
}

int64_t DatabaseFile::GetSize() {
  CheckOpened("GetSize");
  uint64_t size = 0;
  int err = handle_ ? handle_->GetSize(&size) : EBADF;
  // Every size error is retried after a successful reopen, since GetSize has no invalid argument
  // to rule out.
  if (err != 0 && ReopenDatabaseFile()) err = handle_->GetSize(&size);
  if (err != 0) {
    throw EngineException(file_error::kGetSize,
                          "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s",
                          {file_name_, err, env_->ErrorText(err)});
  }
  return static_cast<int64_t>(size);
}

void DatabaseFile::SetSize(int64_t size) {
  CheckOpened("SetSize");
  CheckWritable();
  int err = size < 0 ? EINVAL : (handle_ ? handle_->SetSize(static_cast<uint64_t>(size)) : EBADF);
  if (err != 0 && err != EINVAL && ReopenDatabaseFile()) {
    err = handle_->SetSize(static_cast<uint64_t>(size));
  }
  if (err != 0) {
    uint64_t cur = 0;
    if (handle_) handle_->GetSize(&cur);
    throw EngineException(file_error::kSetSize,
                          "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, "
                          "FileSize = %d",
                          {static_cast<long long>(size), file_name_,
                           static_cast<long long>(position_), static_cast<long long>(cur)});
  }
  // Keeps the cursor inside the file when it shrinks: position_ 8192 with a new size of 4096
  // becomes 4096.
  if (position_ > size) position_ = size;
}

int64_t DatabaseFile::GetPosition() {
  CheckOpened("GetPosition");
  return position_;
}

void DatabaseFile::SetPosition(int64_t position) {
  CheckOpened("SetPosition");
  // Only a negative position is refused; a position past the end is accepted.
  if (position < 0) {
    uint64_t cur = 0;
    if (handle_) handle_->GetSize(&cur);
    throw EngineException(file_error::kSetPosition,
                          "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, "
                          "FileSize = %d",
                          {static_cast<long long>(position), file_name_,
                           static_cast<long long>(position_), static_cast<long long>(cur)});
  }
  position_ = position;
}

void DatabaseFile::FlushFileBuffers() {
  CheckOpened("FlushFileBuffers");
  const int err = handle_ ? handle_->Sync() : EBADF;
  if (err != 0) {
    // Never tried again: after a failed sync the system may have dropped the written pages it
    // could not store (and marked them clean), so a second sync, on this handle or a reopened
    // one, would succeed over lost writes. The caller's commit fails and rolls back instead. The
    // handle is still checked, so that the rollback and later calls have a working one.
    ReopenDatabaseFile();
    throw EngineException(
        file_error::kFlush,
        "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
        {file_name_, err, env_->ErrorText(err)});
  }
}

bool DatabaseFile::TryLock(bool lock, int64_t count, int64_t offset) {
  CheckOpened(lock ? "LockByte" : "UnlockByte");
  // While the flag is set, lock and unlock return true without any system call; only OpenFile or
  // CreateAndOpenFile clears it.
  if (was_critical_error_) return true;
  // A zero or negative count locks nothing and reports failure.
  if (count <= 0) return false;
  auto attempt = [&]() -> int {
    if (!handle_) return EBADF;
    return lock ? handle_->Lock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count))
                : handle_->Unlock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count));
  };
  int err = attempt();
  if (err == 0) return true;
  if (IsCriticalLockError(err)) was_critical_error_ = true;
  // A successful reopen clears the flag for this call, so only the retry's own error decides the
  // result.
  if (ReopenDatabaseFile()) {
    was_critical_error_ = false;
    err = attempt();
    if (err == 0) return true;
    if (IsCriticalLockError(err)) was_critical_error_ = true;
  }
  // True only when a critical error remains: a critical failure reports success, and an ordinary
  // one reports false.
  return was_critical_error_;
}

bool DatabaseFile::LockByte(int64_t count, int64_t offset) { return TryLock(true, count, offset); }

bool DatabaseFile::UnlockByte(int64_t count, int64_t offset) {
  return TryLock(false, count, offset);
}

bool DatabaseFile::IsByteLocked(int64_t offset) { return IsRegionLocked(1, offset); }

// Probes by locking and at once unlocking; any error counts as locked, with no reopen and no
// critical flag, and a region this handle already holds counts as locked too.
bool DatabaseFile::IsRegionLocked(int64_t count, int64_t offset) {
  CheckOpened("IsRegionLocked");
  if (!handle_) return false;
  int err = handle_->Lock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count));
  if (err != 0) return true;
  handle_->Unlock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count));
  return false;
}

bool DatabaseFile::FindSignature(int64_t* offset) {
  CheckOpened("FindSignature");
  // Saved because the ReadBuffer calls below move position_.
  const int64_t saved_position = position_;
  *offset = 0;
  // After the 16 signature bytes, the int16 right behind them must equal 76; when those two bytes
  // fall beyond the window they are read from the file instead.
  auto is_header_at = [&](const uint8_t* sig, int64_t file_pos, const uint8_t* size_bytes) {
    if (std::memcmp(sig, kDBSignature, kDBSignatureSize) != 0) return false;
    uint8_t tmp[2];
    if (!size_bytes) {
      if (!ReadBuffer(tmp, file_pos + kDBSignatureSize, 2)) return false;
      size_bytes = tmp;
    }
    return static_cast<int16_t>(LoadLE<uint16_t>(size_bytes)) == kDBHeaderSize;
  };
  bool found = false;
  uint8_t head[kDBSignatureSize + kDBHeaderSize];
  // A file shorter than the signature plus the header fails this read and goes on to the scan.
  if (ReadBuffer(head, 0, sizeof head) && is_header_at(head, 0, head + kDBSignatureSize)) {
    found = true;
  } else {
    // Raises if the size cannot be taken, unlike the non-raising reads around it.
    const int64_t size = GetSize();
    std::vector<uint8_t> window(kSignatureWindow);
    for (int64_t pos = 0; pos + kDBSignatureSize <= size && !found;
         pos += kSignatureWindow - kSignatureOverlap) {
      const int64_t n = std::min(kSignatureWindow, size - pos);
      if (!ReadBuffer(window.data(), pos, n)) break;
      for (int64_t i = 0; i + kDBSignatureSize <= n; ++i) {
        // Size bytes are taken from the window only when i + 18 <= n; otherwise is_header_at reads
        // them from the file.
        const uint8_t* size_bytes = i + kDBSignatureSize + 2 <= n ? &window[i + 16] : nullptr;
        // Comparing the first byte to the signature's first character first avoids a memcmp at
        // nearly every position.
        if (window[i] == 'E' && is_header_at(&window[i], pos + i, size_bytes)) {
          *offset = pos + i;
          found = true;
          break;
        }
      }
      // The window reached the end of the file, so no later start remains.
      if (pos + n >= size) break;
    }
  }
  // Restored on both outcomes; a read that fails inside the scan only ends it, with found false.
  position_ = saved_position;
  return found;
}

}  // namespace engine
