// FaultInjectionEnv: wraps another Env and makes chosen file calls fail or cut off, for tests of
// the engine's error paths (lost handles, short reads, failing locks).
//
// A fault names the operation kind, an optional file-name fragment, how many matching calls
// pass untouched first (skip) and how many then fail (times, -1 = for ever). A failing call
// returns `error`. For reads and writes a cut-off (cut_bytes >= 0) transfers only the first
// cut_bytes bytes before failing (writes) or reporting a short read (reads, no error).
// Files opened through the wrapper must be closed before the wrapper is destroyed.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/env.h"

namespace engine {

enum class FaultOp : uint8_t { kOpen, kRead, kWrite, kGetSize, kSetSize, kSync, kLock, kUnlock };

struct Fault {
  FaultOp op = FaultOp::kRead;
  std::string file_contains;  // empty = any file
  int skip = 0;
  int times = 1;  // -1 = every matching call from then on
  int error = EIO;
  long long cut_bytes = -1;
};

class FaultInjectionEnv final : public Env {
 public:
  explicit FaultInjectionEnv(Env* base) : base_(base) {}

  void AddFault(const Fault& fault);
  void ClearFaults();
  // Number of calls of that kind seen so far (matching or not).
  int CallCount(FaultOp op) const;

  // Returns the error code to report for this call, 0 to pass it on, and the cut-off to apply
  // (-1 none). Used by the wrapped files.
  int Check(FaultOp op, const std::string& name, long long* cut_bytes);

  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override;
  bool FileExists(const std::string& name) override { return base_->FileExists(name); }
  int IsReadOnly(const std::string& name, bool* ro) override { return base_->IsReadOnly(name, ro); }
  int SetNormalAttributes(const std::string& name) override {
    return base_->SetNormalAttributes(name);
  }
  int SetReadOnly(const std::string& name) override { return base_->SetReadOnly(name); }
  int DeleteFile(const std::string& name) override { return base_->DeleteFile(name); }
  int RenameFile(const std::string& from, const std::string& to) override {
    return base_->RenameFile(from, to);
  }
  int GetFileSize(const std::string& name, uint64_t* size) override {
    return base_->GetFileSize(name, size);
  }
  std::string TempDirectory() override { return base_->TempDirectory(); }
  int CreateTempFile(const std::string& prefix, std::string* name) override {
    return base_->CreateTempFile(prefix, name);
  }
  void SleepMs(uint32_t ms) override { base_->SleepMs(ms); }
  uint64_t TickMs() override { return base_->TickMs(); }
  uint32_t Random(uint32_t range) override { return base_->Random(range); }
  void RandomBytes(void* buf, size_t n) override { base_->RandomBytes(buf, n); }
  std::string NewGuid() override { return base_->NewGuid(); }
  uint64_t AvailablePhysicalMemory() override { return base_->AvailablePhysicalMemory(); }
  std::string ErrorText(int code) override { return base_->ErrorText(code); }

 private:
  Env* base_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int counts_[8] = {};
};

}  // namespace engine
