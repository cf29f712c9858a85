#include "engine/platform/fault_injection_env.h"

#include <algorithm>

namespace engine {
namespace {

class FaultFile final : public File {
 public:
  FaultFile(FaultInjectionEnv* env, std::string name, std::unique_ptr<File> base)
      : env_(env), name_(std::move(name)), base_(std::move(base)) {}

  int Read(uint64_t offset, void* buf, size_t n, size_t* bytes_read) override {
    long long cut = -1;
    *bytes_read = 0;
    if (int rc = env_->Check(FaultOp::kRead, name_, &cut)) return rc;
    if (cut >= 0) n = std::min<size_t>(n, static_cast<size_t>(cut));
    return base_->Read(offset, buf, n, bytes_read);
  }
  int Write(uint64_t offset, const void* buf, size_t n) override {
    long long cut = -1;
    int rc = env_->Check(FaultOp::kWrite, name_, &cut);
    if (rc != 0 && cut > 0) base_->Write(offset, buf, std::min<size_t>(n, cut));
    if (rc) return rc;
    return base_->Write(offset, buf, n);
  }
  int GetSize(uint64_t* size) override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kGetSize, name_, &cut)) return rc;
    return base_->GetSize(size);
  }
  int SetSize(uint64_t size) override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kSetSize, name_, &cut)) return rc;
    return base_->SetSize(size);
  }
  int Sync() override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kSync, name_, &cut)) return rc;
    return base_->Sync();
  }
  int Lock(uint64_t offset, uint64_t length) override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kLock, name_, &cut)) return rc;
    return base_->Lock(offset, length);
  }
  int Unlock(uint64_t offset, uint64_t length) override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kUnlock, name_, &cut)) return rc;
    return base_->Unlock(offset, length);
  }
  int Close() override { return base_->Close(); }

 private:
  FaultInjectionEnv* env_;
  std::string name_;
  std::unique_ptr<File> base_;
};

}  // namespace

void FaultInjectionEnv::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(fault);
}

void FaultInjectionEnv::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

int FaultInjectionEnv::CallCount(FaultOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[static_cast<int>(op)];
}

int FaultInjectionEnv::Check(FaultOp op, const std::string& name, long long* cut_bytes) {
  std::lock_guard<std::mutex> g(mu_);
  *cut_bytes = -1;
  ++counts_[static_cast<int>(op)];
  for (auto& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    if (!f.file_contains.empty() && name.find(f.file_contains) == std::string::npos) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    *cut_bytes = f.cut_bytes;
    // A cut-off read is a short read, not an error.
    if (op == FaultOp::kRead && f.cut_bytes >= 0) return 0;
    return f.error;
  }
  return 0;
}

int FaultInjectionEnv::OpenFile(const std::string& name, FileAccess access, FileShare share,
                                bool create, std::unique_ptr<File>* result) {
  long long cut;
  if (int rc = Check(FaultOp::kOpen, name, &cut)) return rc;
  std::unique_ptr<File> base;
  if (int rc = base_->OpenFile(name, access, share, create, &base)) return rc;
  *result = std::make_unique<FaultFile>(this, name, std::move(base));
  return 0;
}

}  // namespace engine
