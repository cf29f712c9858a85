// An Env for lock tests: forwards files to another Env but never sleeps. A pause advances a
// simulated clock (TickMs) and runs an optional hook, which is where a test lets "another
// session" act while the lock manager has released its critical section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/platform/env.h"

namespace engine::testing {

class HookEnv final : public Env {
 public:
  explicit HookEnv(Env* base) : base_(base) {}

  std::function<void(uint32_t ms)> on_sleep;
  int sleeps = 0;
  uint64_t slept_ms = 0;

  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override {
    return base_->OpenFile(name, access, share, create, result);
  }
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
  void SleepMs(uint32_t ms) override {
    ++sleeps;
    slept_ms += ms;
    if (on_sleep) on_sleep(ms);
  }
  uint64_t TickMs() override { return slept_ms; }
  uint32_t Random(uint32_t range) override { return base_->Random(range); }
  void RandomBytes(void* buf, size_t n) override { base_->RandomBytes(buf, n); }
  std::string NewGuid() override { return base_->NewGuid(); }
  uint64_t AvailablePhysicalMemory() override { return base_->AvailablePhysicalMemory(); }
  std::string ErrorText(int code) override { return base_->ErrorText(code); }

 private:
  Env* base_;
};

}  // namespace engine::testing
