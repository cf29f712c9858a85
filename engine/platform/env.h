// The engine's operating-system layer.
//
// Env is the only way the engine reaches files, byte-range locks, temporary files, the clock,
// random numbers, GUIDs and the memory figure. There is one real implementation (POSIX, see
// PosixEnv in posix_env.cpp, returned by Env::Default()) and two test doubles: an in-memory file
// system with a simulated clock (NewMemEnv) and a wrapper that injects failures and cut-offs into
// any call of another Env (FaultInjectionEnv).
//
// Failures at this level are not exceptions: every file call returns an error code, 0 for
// success and otherwise a POSIX errno value, so that the caller (DatabaseFile) can build the
// engine's own message with the code and ErrorText(code). The test doubles use the same codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// How a file is opened. ReadOnly files refuse writes.
enum class FileAccess : uint8_t { kReadOnly = 0, kReadWrite = 1 };

// What other opens of the same file are allowed while this handle is open. kExclusive refuses
// any other open; kDenyWrite allows other opens that do not write; kDenyNone allows all.
// The POSIX layer enforces this between open file descriptions with flock(): kExclusive takes
// an exclusive flock, the others a shared one (so kDenyWrite is enforced only against
// kExclusive openers).
enum class FileShare : uint8_t { kExclusive = 0, kDenyWrite = 1, kDenyNone = 2 };

// The error code a lock attempt returns when another handle holds a conflicting lock.
inline constexpr int kLockBusy = 11;  // EAGAIN
// The error codes OpenFile returns for a path that names something other than a regular file:
// such a path is never opened, since reading a pipe or a device may block for ever. A folder
// gives the system's own code for it (EISDIR); a named pipe, socket or device gives ESPIPE, the
// code positioned I/O on such a file meets. Both are real system codes, and ErrorText names the
// cause for both: "not a regular file (a folder)", "not a regular file (a named pipe, socket or
// device)".
inline constexpr int kIsFolder = 21;         // EISDIR
inline constexpr int kNotRegularFile = 29;  // ESPIPE

// One open file. Positions are 64-bit. Byte-range locks are exclusive, never block and belong
// to this handle: another handle of the same process on the same file conflicts with them, and
// the system drops them when the handle is closed or the process ends.
// A handle opened read-only takes shared locks on POSIX (the system refuses exclusive ones there):
// they exclude writers' locks but not other read-only handles' locks.
// A File is used by one thread at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf; *bytes_read is set to the count read (fewer at end
  // of file). Returns 0 or an error code.
  virtual int Read(uint64_t offset, void* buf, size_t n, size_t* bytes_read) = 0;
  // Writes all n bytes at offset, extending the file when needed. Returns 0 or an error code.
  virtual int Write(uint64_t offset, const void* buf, size_t n) = 0;
  virtual int GetSize(uint64_t* size) = 0;
  // Sets the end of file (grows with zeros or cuts).
  virtual int SetSize(uint64_t size) = 0;
  // Flushes written data to stable storage.
  virtual int Sync() = 0;
  // Non-blocking exclusive lock of [offset, offset + length). kLockBusy when held by another
  // handle; other codes for real failures.
  virtual int Lock(uint64_t offset, uint64_t length) = 0;
  virtual int Unlock(uint64_t offset, uint64_t length) = 0;
  // Closes the handle; further calls fail with EBADF. Called by the destructor when needed.
  virtual int Close() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX environment. Never freed.
  static Env* Default();

  // Opens (or, with create, creates or truncates) a file. With create the file must be
  // writable; kExclusive create refuses when another handle has the file open.
  virtual int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
                       std::unique_ptr<File>* result) = 0;
  virtual bool FileExists(const std::string& name) = 0;
  // A file is read-only when nobody may write it (no write permission bit).
  virtual int IsReadOnly(const std::string& name, bool* read_only) = 0;
  // Replaces the file's attributes with plain read/write ones (clears read-only).
  virtual int SetNormalAttributes(const std::string& name) = 0;
  virtual int SetReadOnly(const std::string& name) = 0;
  virtual int DeleteFile(const std::string& name) = 0;
  virtual int RenameFile(const std::string& from, const std::string& to) = 0;
  virtual int GetFileSize(const std::string& name, uint64_t* size) = 0;
  // Makes the creation or removal of the named file durable by flushing the folder that holds it
  // (a file created and synced is otherwise not certain to be found after a power loss). The
  // test doubles keep no folders and succeed.
  virtual int SyncDirectoryOf(const std::string& name) {
    (void)name;
    return 0;
  }

  // The folder for temporary files (no trailing separator).
  virtual std::string TempDirectory() = 0;
  // Creates a new empty file with a unique name that starts with prefix in the temporary
  // folder and returns its name.
  virtual int CreateTempFile(const std::string& prefix, std::string* name) = 0;

  virtual void SleepMs(uint32_t ms) = 0;
  // Milliseconds from an arbitrary start, never decreasing.
  virtual uint64_t TickMs() = 0;
  // A uniformly distributed number in [0, range); 0 when range is 0. Thread-safe.
  virtual uint32_t Random(uint32_t range) = 0;
  // Fills buf with random bytes. Thread-safe.
  virtual void RandomBytes(void* buf, size_t n) = 0;
  // A new GUID in registry text form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hex.
  virtual std::string NewGuid() = 0;
  // Bytes of physical memory currently available to the process (an estimate).
  virtual uint64_t AvailablePhysicalMemory() = 0;
  // The system's message text for an error code.
  virtual std::string ErrorText(int code) = 0;
};

// An Env that passes every call to another one: a double overrides only what it changes.
// The target must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override {
    return target_->OpenFile(name, access, share, create, result);
  }
  bool FileExists(const std::string& name) override { return target_->FileExists(name); }
  int IsReadOnly(const std::string& name, bool* read_only) override {
    return target_->IsReadOnly(name, read_only);
  }
  int SetNormalAttributes(const std::string& name) override {
    return target_->SetNormalAttributes(name);
  }
  int SetReadOnly(const std::string& name) override { return target_->SetReadOnly(name); }
  int DeleteFile(const std::string& name) override { return target_->DeleteFile(name); }
  int RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  int GetFileSize(const std::string& name, uint64_t* size) override {
    return target_->GetFileSize(name, size);
  }
  int SyncDirectoryOf(const std::string& name) override { return target_->SyncDirectoryOf(name); }
  std::string TempDirectory() override { return target_->TempDirectory(); }
  int CreateTempFile(const std::string& prefix, std::string* name) override {
    return target_->CreateTempFile(prefix, name);
  }
  void SleepMs(uint32_t ms) override { target_->SleepMs(ms); }
  uint64_t TickMs() override { return target_->TickMs(); }
  uint32_t Random(uint32_t range) override { return target_->Random(range); }
  void RandomBytes(void* buf, size_t n) override { target_->RandomBytes(buf, n); }
  std::string NewGuid() override { return target_->NewGuid(); }
  uint64_t AvailablePhysicalMemory() override { return target_->AvailablePhysicalMemory(); }
  std::string ErrorText(int code) override { return target_->ErrorText(code); }

 private:
  Env* target_;
};

// True for lock errors after which the handle or the file's storage cannot be trusted (bad
// handle, I/O or network failure, access denied). The database file treats lock requests as
// granted while such an error is pending.
bool IsCriticalLockError(int code);

// Formats 16 bytes as a registry-form GUID text, upper-case, with the version 4 / variant bits
// as given (no change).
std::string FormatGuid(const uint8_t bytes[16]);
// A new random (version 4) GUID in registry text form, from env's RandomBytes.
std::string NewRandomGuid(Env* env);

// A new in-memory Env: files live in memory under any name, locks have per-handle semantics,
// SleepMs advances a simulated clock instead of sleeping (so retry loops run instantly), and
// Random is seeded deterministically. The returned Env owns its files.
std::unique_ptr<Env> NewMemEnv();

}  // namespace engine
