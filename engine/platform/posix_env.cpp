// The POSIX implementation of Env.
//
// Byte-range locks are Linux open-file-description locks (F_OFD_SETLK): they belong to the open
// file description, so two handles of one process conflict as on a lock-per-handle system, and
// the kernel drops them when the description is closed or the process ends. Because such locks
// merge when the same description locks twice, each file also remembers its own ranges and
// refuses an overlapping second lock and an unlock of a range it does not hold exactly.
// Share modes are enforced with flock() on the same description (see FileShare).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/env.h"
#include "engine/platform/random_source.h"

namespace engine {

bool IsCriticalLockError(int code) {
  switch (code) {
    case EBADF:
    case EIO:
    case EPERM:
    case ESTALE:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOLINK:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

std::string FormatGuid(const uint8_t b[16]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  s += '}';
  return s;
}

std::string NewRandomGuid(Env* env) {
  uint8_t b[16];
  env->RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return FormatGuid(b);
}

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
  ~PosixFile() override { Close(); }

  int Read(uint64_t offset, void* buf, size_t n, size_t* bytes_read) override {
    *bytes_read = 0;
    if (fd_ < 0) return EBADF;
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) break;
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
      *bytes_read += static_cast<size_t>(r);
    }
    return 0;
  }

  int Write(uint64_t offset, const void* buf, size_t n) override {
    if (fd_ < 0) return EBADF;
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return 0;
  }

  int GetSize(uint64_t* size) override {
    if (fd_ < 0) return EBADF;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  int SetSize(uint64_t size) override {
    if (fd_ < 0) return EBADF;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }

  int Sync() override {
    if (fd_ < 0) return EBADF;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
  }

  int Lock(uint64_t offset, uint64_t length) override {
    if (fd_ < 0) return EBADF;
    for (const auto& r : locks_) {
      if (offset < r.first + r.second && r.first < offset + length) return kLockBusy;
    }
    // A write lock needs a descriptor open for writing; a read-only handle takes a read lock,
    // which still excludes every writer's lock on the range.
    int rc = SetLock(writable_ ? F_WRLCK : F_RDLCK, offset, length);
    if (rc == 0) locks_.emplace_back(offset, length);
    return rc;
  }

  int Unlock(uint64_t offset, uint64_t length) override {
    if (fd_ < 0) return EBADF;
    for (size_t i = 0; i < locks_.size(); ++i) {
      if (locks_[i].first == offset && locks_[i].second == length) {
        int rc = SetLock(F_UNLCK, offset, length);
        if (rc == 0) locks_.erase(locks_.begin() + static_cast<std::ptrdiff_t>(i));
        return rc;
      }
    }
    return ENOLCK;
  }

  int Close() override {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    locks_.clear();
    return rc;
  }

 private:
  int SetLock(short type, uint64_t offset, uint64_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return kLockBusy;
      return errno;
    }
    return 0;
  }

  int fd_;
  bool writable_;
  std::vector<std::pair<uint64_t, uint64_t>> locks_;
};

static_assert(kIsFolder == EISDIR && kNotRegularFile == ESPIPE && kLockBusy == EAGAIN,
              "the Env's error codes are the system's");

class PosixEnv final : public Env {
 public:
  PosixEnv() : random_(std::random_device{}()) {}

  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override {
    // Opened without blocking (opening a named pipe waits for a writer otherwise); only a
    // regular file is kept, and it goes back to blocking I/O.
    int flags = O_CLOEXEC | O_NONBLOCK | (access == FileAccess::kReadWrite ? O_RDWR : O_RDONLY);
    if (create) flags = O_CLOEXEC | O_NONBLOCK | O_RDWR | O_CREAT;
    int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return errno;  // a folder opened for writing: EISDIR
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = kIsFolder;
    } else if (!S_ISREG(st.st_mode)) {
      err = kNotRegularFile;
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return err;
    }
    int op = (share == FileShare::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (::flock(fd, op) != 0) {
      int err = errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      return err;
    }
    // An empty file is not truncated: on ext4 a truncation to zero makes the file's data be
    // flushed when it is closed (auto_da_alloc), which costs milliseconds per new file.
    if (create && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *result = std::make_unique<PosixFile>(fd, create || access == FileAccess::kReadWrite);
    return 0;
  }

  bool FileExists(const std::string& name) override { return ::access(name.c_str(), F_OK) == 0; }

  int IsReadOnly(const std::string& name, bool* read_only) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    *read_only = (st.st_mode & 0222) == 0;
    return 0;
  }

  int SetNormalAttributes(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    return ::chmod(name.c_str(), (st.st_mode & 07777) | 0600) == 0 ? 0 : errno;
  }

  int SetReadOnly(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    return ::chmod(name.c_str(), st.st_mode & 07555) == 0 ? 0 : errno;
  }

  int DeleteFile(const std::string& name) override {
    return ::unlink(name.c_str()) == 0 ? 0 : errno;
  }

  int RenameFile(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int SyncDirectoryOf(const std::string& name) override {
    const size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? "/"
                                                          : name.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }

  int GetFileSize(const std::string& name, uint64_t* size) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  std::string TempDirectory() override {
    const char* t = std::getenv("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }

  int CreateTempFile(const std::string& prefix, std::string* name) override {
    std::string pattern = TempDirectory() + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return errno;
    ::close(fd);
    *name = buf.data();
    return 0;
  }

  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  uint64_t TickMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  uint32_t Random(uint32_t range) override { return random_.Uniform(range); }

  void RandomBytes(void* buf, size_t n) override { random_.Fill(buf, n); }

  std::string NewGuid() override { return NewRandomGuid(this); }

  uint64_t AvailablePhysicalMemory() override {
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    }
    struct sysinfo si;
    if (::sysinfo(&si) == 0) return static_cast<uint64_t>(si.freeram) * si.mem_unit;
    return 64ull << 20;  // a conservative estimate when the system gives no figure
  }

  std::string ErrorText(int code) override {
    // OpenFile's refusals of what is not a regular file; nothing else it does returns these two
    // codes (it never seeks a pipe, and opens no folder).
    if (code == kIsFolder) return "not a regular file (a folder)";
    if (code == kNotRegularFile) return "not a regular file (a named pipe, socket or device)";
    char buf[256];
    buf[0] = '\0';
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string(buf);
  }

 private:
  RandomSource random_;
};

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv();  // lives for the whole process
  return env;
}

}  // namespace engine
