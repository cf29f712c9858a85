// DatabaseFile: the operating-system file behind a disk database.
//
// Wraps one Env file handle with the engine's messages, the lost-handle reopen rule and
// non-blocking byte-range locks. Every read, write, size, flush and lock first tries once; on
// failure ReopenDatabaseFile checks the handle (by asking for the size), reopens the file with
// the same name, access and share when the handle is dead (3 attempts, 1 s apart) and the
// operation is tried once more. A lock attempt that fails with a critical error (see
// IsCriticalLockError) sets WasCriticalError; while it is set, lock and unlock report success.
//
// One DatabaseFile is used by one thread at a time (the owning database's critical section).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/platform/env.h"

namespace engine {

enum AccessMode : uint8_t { amReadOnly = 0, amReadWrite = 1 };
enum ShareMode : uint8_t { smExclusive = 0, smShareDenyNone = 1, smShareDenyWrite = 2 };

// Native error codes raised by the database file layer and the page manager's file side.
namespace file_error {
inline constexpr int kBlankFileName = 30401;
inline constexpr int kClosedFileOperation = 30402;
inline constexpr int kOpenedFileOperation = 30403;
inline constexpr int kCreateFile = 30404;
inline constexpr int kOpenFile = 30405;
inline constexpr int kCloseFile = 30406;
inline constexpr int kDeleteFile = 30407;
inline constexpr int kRenameFile = 30408;
inline constexpr int kSetPosition = 30409;
inline constexpr int kGetPosition = 30410;
inline constexpr int kFlush = 30411;
inline constexpr int kGetSize = 30412;
inline constexpr int kSetSize = 30413;
inline constexpr int kUnknownAccessMode = 30414;
inline constexpr int kUnknownShareMode = 30415;
inline constexpr int kRead = 30416;   // default read failure code
inline constexpr int kWrite = 30417;  // default write failure code
}  // namespace file_error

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
  void FlushFileBuffers();

  // Non-blocking exclusive byte-range locks of this handle. False when not obtained.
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
  ShareMode GetShareMode() const { return share_mode_; }
  bool WasCriticalError() const { return was_critical_error_; }
  Env* env() const { return env_; }

 private:
  void CheckOpened(const char* operation) const;
  void CheckClosed(const char* operation) const;
  int DoOpen(std::unique_ptr<File>* result);
  bool TryLock(bool lock, int64_t count, int64_t offset);
  bool OverlapsHeldRegion(int64_t count, int64_t offset) const;
  [[noreturn]] void RaiseRead(int error_code, int64_t position, int64_t count, int err);

  Env* env_;
  std::string file_name_;
  AccessMode access_mode_ = amReadOnly;
  ShareMode share_mode_ = smShareDenyNone;
  std::unique_ptr<File> handle_;
  bool is_opened_ = false;
  bool was_critical_error_ = false;
  int64_t position_ = 0;
  // Regions this handle holds locked (offset -> count). Open-file-description locks never
  // conflict with their own handle, but a lock held through this handle must still make a
  // second lock of an overlapping region fail and make IsByteLocked report it, as it does for
  // any other handle. Cleared when the handle goes (the system releases its locks with it).
  std::map<int64_t, int64_t> held_regions_;
};

}  // namespace engine
