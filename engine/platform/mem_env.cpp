// An in-memory Env for tests: files are byte vectors in a map, byte-range locks and share modes
// are kept per handle with the same rules as the POSIX layer, and the clock is simulated.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/platform/env.h"
#include "engine/platform/random_source.h"

namespace engine {
namespace {

// Memory files are dense; larger sizes are refused rather than allocated.
constexpr uint64_t kMaxMemFileSize = 1ull << 30;

// State of one memory file, shared through a shared_ptr by its map entry and every open handle, so
// data a handle still holds outlives DeleteFile or a rename of its name; the two counters hold the
// open handles by share mode, and each lock range records the handle id that took it.
struct MemFileData {
  std::vector<uint8_t> data;
  bool read_only = false;
  int shared_opens = 0;
  int exclusive_opens = 0;
  struct LockRange {
    uint64_t offset;
    uint64_t length;
    uint64_t handle;
  };
  std::vector<LockRange> locks;
};

class MemEnv;

// Every method takes the Env's mutex through mu_; after Close data_ is null and every call but
// Close returns EBADF.
class MemFile final : public File {
 public:
  MemFile(std::mutex* mu, std::shared_ptr<MemFileData> data, uint64_t handle, bool writable,
          bool exclusive)
      : mu_(mu),
        data_(std::move(data)),
        handle_(handle),
        writable_(writable),
        exclusive_(exclusive) {}
  ~MemFile() override { Close(); }

  // Reading at or past the end gives 0 bytes without error, and a read across the end is cut
  // short: size 10, offset 8, n 5 copies 2 bytes.
  int Read(uint64_t offset, void* buf, size_t n, size_t* bytes_read) override {
    std::lock_guard<std::mutex> g(*mu_);
    *bytes_read = 0;
    if (!data_) return EBADF;
    if (offset >= data_->data.size()) return 0;
    size_t avail = std::min<uint64_t>(n, data_->data.size() - offset);
    std::memcpy(buf, data_->data.data() + offset, avail);
    *bytes_read = avail;
    return 0;
  }

  // Growing resizes the vector, so a gap is filled with zeros: writing 3 bytes at offset 10 of a
  // 4-byte file makes it 13 bytes with bytes 4..9 zero; an end past kMaxMemFileSize is refused
  // with EFBIG.
  int Write(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return EBADF;
    if (!writable_) return EBADF;
    if (offset + n > kMaxMemFileSize) return EFBIG;
    if (offset + n > data_->data.size()) data_->data.resize(offset + n);
    if (n > 0) std::memcpy(data_->data.data() + offset, buf, n);
    return 0;
  }

  int GetSize(uint64_t* size) override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return EBADF;
    *size = data_->data.size();
    return 0;
  }

  int SetSize(uint64_t size) override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return EBADF;
    if (!writable_) return EINVAL;
    if (size > kMaxMemFileSize) return EFBIG;
    data_->data.resize(size);
    return 0;
  }

  int Sync() override {
    std::lock_guard<std::mutex> g(*mu_);
    return data_ ? 0 : EBADF;
  }

  // Any overlap with a held range refuses the lock, even one held by this same handle, so ranges
  // never merge. With offset 10 and length 10 held, offset 15 and length 10 is busy (15 < 20 and
  // 10 < 25), while offset 20 is granted.
  int Lock(uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return EBADF;
    for (const auto& r : data_->locks) {
      if (offset < r.offset + r.length && r.offset < offset + length) return kLockBusy;
    }
    data_->locks.push_back({offset, length, handle_});
    return 0;
  }

  // Only a range this handle holds with exactly this offset and length is released; a part of one,
  // or another handle's range, gives ENOLCK.
  int Unlock(uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return EBADF;
    auto& locks = data_->locks;
    for (auto it = locks.begin(); it != locks.end(); ++it) {
      if (it->handle == handle_ && it->offset == offset && it->length == length) {
        locks.erase(it);
        return 0;
      }
    }
    return ENOLCK;
  }

  // Drops all of this handle's ranges and its share count; a second Close, such as the one from
  // the destructor, does nothing.
  int Close() override {
    std::lock_guard<std::mutex> g(*mu_);
    if (!data_) return 0;
    auto& locks = data_->locks;
    locks.erase(
        std::remove_if(locks.begin(), locks.end(),
                       [&](const MemFileData::LockRange& r) { return r.handle == handle_; }),
        locks.end());
    if (exclusive_) {
      --data_->exclusive_opens;
    } else {
      --data_->shared_opens;
    }
    data_.reset();
    return 0;
  }

 private:
  std::mutex* mu_;
  std::shared_ptr<MemFileData> data_;
  uint64_t handle_;
  bool writable_;
  bool exclusive_;
};

class MemEnv final : public Env {
 public:
  // The share checks run before create clears the data, so a refused open leaves the file as it
  // was. With create the handle is writable whatever access says, and the data is emptied. Handle
  // ids start at 1 and are never reused within one MemEnv.
  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) {
      if (!create) return ENOENT;
      it = files_.emplace(name, std::make_shared<MemFileData>()).first;
    }
    auto& f = it->second;
    bool writable = create || access == FileAccess::kReadWrite;
    if (writable && f->read_only) return EACCES;
    bool exclusive = share == FileShare::kExclusive;
    if (f->exclusive_opens > 0 || (exclusive && f->shared_opens > 0)) return EBUSY;
    if (create) f->data.clear();
    if (exclusive) {
      ++f->exclusive_opens;
    } else {
      ++f->shared_opens;
    }
    *result = std::make_unique<MemFile>(&mu_, f, ++next_handle_, writable, exclusive);
    return 0;
  }

  bool FileExists(const std::string& name) override {
    std::lock_guard<std::mutex> g(mu_);
    return files_.count(name) != 0;
  }

  int IsReadOnly(const std::string& name, bool* read_only) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return ENOENT;
    *read_only = it->second->read_only;
    return 0;
  }

  int SetNormalAttributes(const std::string& name) override { return SetRO(name, false); }
  int SetReadOnly(const std::string& name) override { return SetRO(name, true); }

  // Open handles keep the data they hold; only the name goes away.
  int DeleteFile(const std::string& name) override {
    std::lock_guard<std::mutex> g(mu_);
    return files_.erase(name) ? 0 : ENOENT;
  }

  // An existing file named `to` is replaced, and handles open on `from` follow the data.
  int RenameFile(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return ENOENT;
    auto data = it->second;
    files_.erase(it);
    files_[to] = data;
    return 0;
  }

  int GetFileSize(const std::string& name, uint64_t* size) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return ENOENT;
    *size = it->second->data.size();
    return 0;
  }

  std::string TempDirectory() override { return "/memtmp"; }

  // The counter is raised until the name is unused, so a name taken by an earlier rename or open
  // is skipped; the empty file is created at once, as with mkstemp.
  int CreateTempFile(const std::string& prefix, std::string* name) override {
    std::lock_guard<std::mutex> g(mu_);
    std::string n;
    do {
      n = "/memtmp/" + prefix + std::to_string(++temp_counter_);
    } while (files_.count(n));
    files_.emplace(n, std::make_shared<MemFileData>());
    *name = n;
    return 0;
  }

  // Advances the simulated clock at once instead of waiting, so a RetryLock budget in tests runs
  // out on this clock after the pauses it adds up.
  void SleepMs(uint32_t ms) override {
    std::lock_guard<std::mutex> g(mu_);
    now_ms_ += ms;
  }
  uint64_t TickMs() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_ms_;
  }
  uint32_t Random(uint32_t range) override { return random_.Uniform(range); }
  void RandomBytes(void* buf, size_t n) override { random_.Fill(buf, n); }
  std::string NewGuid() override { return NewRandomGuid(this); }
  uint64_t AvailablePhysicalMemory() override { return 1ull << 30; }
  std::string ErrorText(int code) override { return Env::Default()->ErrorText(code); }

 private:
  int SetRO(const std::string& name, bool ro) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return ENOENT;
    it->second->read_only = ro;
    return 0;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemFileData>> files_;
  uint64_t next_handle_ = 0;
  uint64_t temp_counter_ = 0;
  uint64_t now_ms_ = 0;
  // Seeded with a fixed value rather than from the system.
  RandomSource random_{12345};
};

}  // namespace

// Each call gives a separate Env with no files and its clock at 0.
std::unique_ptr<Env> NewMemEnv() { return std::make_unique<MemEnv>(); }

}  // namespace engine
