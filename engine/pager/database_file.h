// DatabaseFile: the operating-system file behind a disk database.
//
// Wraps one Env file handle with the engine's messages, the lost-handle reopen rule and
// non-blocking byte-range locks. Every read, write, size and lock first tries once; on failure
// ReopenDatabaseFile checks the handle (by asking for the size), reopens the file with the same
// name, access and share when the handle is dead (3 attempts, 1 s apart) and the operation is
// tried once more. A flush is the exception: a failed flush raises at once (see
// FlushFileBuffers). A lock attempt that fails with a critical error (see
// IsCriticalLockError) sets WasCriticalError; while it is set, lock and unlock report success.
//
// One DatabaseFile is used by one thread at a time (the owning database's critical section).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"

namespace engine {

enum AccessMode : uint8_t { amReadOnly = 0, amReadWrite = 1 };
enum ShareMode : uint8_t { smExclusive = 0, smShareDenyNone = 1, smShareDenyWrite = 2 };


class DatabaseFile {
 public:
  explicit DatabaseFile(Env* env = Env::Default());
  ~DatabaseFile();  // closes the file, ignoring errors

  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // Creates the file with read/write access and no sharing. An existing file of that name first
  // loses its read-only attribute and is deleted.
  void CreateAndOpenFile(const std::string& file_name);
  void OpenFile(const std::string& file_name, AccessMode access_mode, ShareMode share_mode);
  void CloseFile();
  // Deletes the (closed) file named file_name.
  void DeleteFile(const std::string& file_name);
  void RenameFile(const std::string& old_name, const std::string& new_name);

  // Reads/writes count bytes at position; raises with error_code on failure (also on a short
  // read). The position becomes position + count.
  void ReadBuffer(void* buffer, int error_code, int64_t position, int64_t count);
  // Non-raising read: false on any failure or a short read.
  bool ReadBuffer(void* buffer, int64_t position, int64_t count);
  void WriteBuffer(const void* buffer, int error_code, int64_t position, int64_t count);

  int64_t GetSize();
  void SetSize(int64_t size);  // sets end of file
  int64_t GetPosition();
  void SetPosition(int64_t position);
  // Makes every write so far durable (fdatasync). A failure raises and is never retried: the
  // system may have dropped the writes it could not store, and a later flush would report
  // success without them.
  void FlushFileBuffers();

  // Non-blocking exclusive byte-range locks of this handle. False when not obtained, also for a
  // region overlapping one this handle already holds (the Env's file keeps the handle's locks).
  bool LockByte(int64_t count, int64_t offset);
  bool UnlockByte(int64_t count, int64_t offset);
  // True when the byte (region) cannot be locked now, by this or another handle.
  bool IsByteLocked(int64_t offset);
  bool IsRegionLocked(int64_t count, int64_t offset);

  // Finds the header offset H: 0 when the file starts with the signature followed by the header
  // size 76, else the first such position found by scanning in 10000-byte windows overlapping
  // by 16 bytes. False (offset 0) when there is none. The file position is restored.
  bool FindSignature(int64_t* offset);

  // Checks the handle and reopens the file when it no longer works. True when the handle works
  // (again).
  bool ReopenDatabaseFile();

  const std::string& FileName() const { return file_name_; }
  bool IsOpened() const { return is_opened_; }
  AccessMode GetAccessMode() const { return access_mode_; }
  // Why a file is open read-only ("the file is read-only", "no write permission", ...). A write
  // or size change of such a file is refused before it reaches the system, naming it:
  // "Cannot write to file '%s': %s".
  void SetReadOnlyReason(std::string reason) { read_only_reason_ = std::move(reason); }
  const std::string& ReadOnlyReason() const { return read_only_reason_; }
  // Raises the refusal above for a file open read-only.
  void CheckWritable() const;
  ShareMode GetShareMode() const { return share_mode_; }
  bool WasCriticalError() const { return was_critical_error_; }
  Env* env() const { return env_; }

 private:
  void CheckOpened(const char* operation) const;
  void CheckClosed(const char* operation) const;
  int DoOpen(std::unique_ptr<File>* result);
  bool TryLock(bool lock, int64_t count, int64_t offset);
  [[noreturn]] void RaiseRead(int error_code, int64_t position, int64_t count, int err);

  Env* env_;
  std::string file_name_;
  AccessMode access_mode_ = amReadOnly;
  ShareMode share_mode_ = smShareDenyNone;
  std::string read_only_reason_;
  std::unique_ptr<File> handle_;
  bool is_opened_ = false;
  bool was_critical_error_ = false;
  int64_t position_ = 0;
};

}  // namespace engine
