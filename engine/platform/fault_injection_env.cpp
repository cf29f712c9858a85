/*
 * Wraps a base environment so tests can inject errors, short reads, torn writes and simulated
 * crashes into file operations. OpenFile returns FaultFile wrappers. Their mutating calls first
 * ask DropMutation whether a crash has swallowed the change, and most calls then ask Check whether
 * a matching Fault fires before forwarding to the base file. While tracking is on,
 * RememberUnsynced saves what each write or resize replaces, a successful Sync forgets it, and
 * LoseUnsyncedWrites later undoes those changes and replays a random subset. Faults, counters,
 * crash state and unsynced records are guarded by mu_.
 */
#include "engine/platform/fault_injection_env.h"

#include <algorithm>

namespace engine {
namespace {

// Forwards to the wrapped base file. The env decides per call whether to fail, shorten or drop the
// operation, and records each mutation for undo before applying it.
class FaultFile final : public File {
 public:
  FaultFile(FaultInjectionEnv* env, std::string name, std::unique_ptr<File> base)
      : env_(env), name_(std::move(name)), base_(std::move(base)) {}

  int Read(uint64_t offset, void* buf, size_t n, size_t* bytes_read) override {
    long long cut = -1;
    *bytes_read = 0;
    // A read fault with a non-negative cut returns 0 here but limits the request, so asking for
    // 4096 bytes with cut 100 reads at most 100.
    if (int rc = env_->Check(FaultOp::kRead, name_, &cut)) return rc;
    if (cut >= 0) n = std::min<size_t>(n, static_cast<size_t>(cut));
    return base_->Read(offset, buf, n, bytes_read);
  }
  int Write(uint64_t offset, const void* buf, size_t n) override {
    if (env_->DropMutation(FaultOp::kWrite)) return 0;
    long long cut = -1;
    int rc = env_->Check(FaultOp::kWrite, name_, &cut);
    // A write fault with a positive cut applies the first cut bytes before returning the error,
    // giving a torn write: 512 bytes with cut 100 leave 100 bytes written. The prefix is recorded
    // too, so it can be undone.
    if (rc != 0 && cut > 0) {
      env_->RememberUnsynced(name_, base_.get(), FaultOp::kWrite, offset, buf,
                             std::min<size_t>(n, cut));
      base_->Write(offset, buf, std::min<size_t>(n, cut));
    }
    if (rc) return rc;
    // Recording must precede the base write, because RememberUnsynced reads the old bytes back
    // from the base file.
    env_->RememberUnsynced(name_, base_.get(), FaultOp::kWrite, offset, buf, n);
    return base_->Write(offset, buf, n);
  }
  int GetSize(uint64_t* size) override {
    long long cut;
    if (int rc = env_->Check(FaultOp::kGetSize, name_, &cut)) return rc;
    return base_->GetSize(size);
  }
  int SetSize(uint64_t size) override {
    if (env_->DropMutation(FaultOp::kSetSize)) return 0;
    long long cut;
    if (int rc = env_->Check(FaultOp::kSetSize, name_, &cut)) return rc;
    // For a resize the new size travels in the length argument and no data is passed.
    env_->RememberUnsynced(name_, base_.get(), FaultOp::kSetSize, 0, nullptr, size);
    return base_->SetSize(size);
  }
  int Sync() override {
    if (env_->DropMutation(FaultOp::kSync)) return 0;
    long long cut;
    if (int rc = env_->Check(FaultOp::kSync, name_, &cut)) return rc;
    const int rc = base_->Sync();
    // Only a successful sync clears the file's undo records. After a failed sync its changes can
    // still be lost.
    if (rc == 0) env_->ForgetUnsynced(name_);
    return rc;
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
  // Close skips both the fault check and the crash drop.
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

// Counts every call per op, then scans faults in insertion order. The first one matching op and
// file fires. A fault ignores its first skip matches, and times counts remaining firings, with 0
// meaning spent and negatives never running out. With skip 2 and times 1, only the third matching
// call fires. A skipped fault lets a later fault fire on the same call.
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
  // Only creating opens are dropped after a crash, and they fail with EIO rather than pretending
  // success. kOpen never counts down the crash.
  if (create && DropMutation(FaultOp::kOpen)) return EIO;
  long long cut;
  if (int rc = Check(FaultOp::kOpen, name, &cut)) return rc;
  std::unique_ptr<File> base;
  if (int rc = base_->OpenFile(name, access, share, create, &base)) return rc;
  *result = std::make_unique<FaultFile>(this, name, std::move(base));
  return 0;
}

int FaultInjectionEnv::DeleteFile(const std::string& name) {
  if (DropMutation(FaultOp::kSetSize)) return 0;  // dropped when dead, never counted as a write
  const int rc = base_->DeleteFile(name);
  if (rc == 0) ForgetUnsynced(name);
  return rc;
}

int FaultInjectionEnv::RenameFile(const std::string& from, const std::string& to) {
  if (DropMutation(FaultOp::kSetSize)) return 0;
  return base_->RenameFile(from, to);
}

// ---- crash simulation ----

void FaultInjectionEnv::CrashAfterWrites(int writes) {
  std::lock_guard<std::mutex> g(mu_);
  crash_after_writes_ = writes;
  // Zero crashes at once and a negative count disables the plan. CrashAfterWrites(2) lets two
  // writes through and drops the third.
  crashed_ = writes == 0;
}

bool FaultInjectionEnv::Crashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashed_;
}

void FaultInjectionEnv::TrackUnsyncedWrites(bool track) {
  std::lock_guard<std::mutex> g(mu_);
  track_unsynced_ = track;
  if (!track) unsynced_.clear();
}

// Discards tracked changes without undoing them. Faults and call counts are kept.
void FaultInjectionEnv::Restart() {
  std::lock_guard<std::mutex> g(mu_);
  crash_after_writes_ = -1;
  crashed_ = false;
  track_unsynced_ = false;
  unsynced_.clear();
}

bool FaultInjectionEnv::DropMutation(FaultOp op) {
  std::lock_guard<std::mutex> g(mu_);
  // Once crashed, every mutation reports success but is not performed.
  if (crashed_) return true;
  // Only the writes of files count towards the planned crash (the counter runs down to 0, and
  // the call that finds it there is the first one lost).
  if (op == FaultOp::kWrite && crash_after_writes_ >= 0) {
    if (crash_after_writes_ == 0) {
      crashed_ = true;
      return true;
    }
    --crash_after_writes_;
  }
  return false;
}

// The base GetSize and Read run outside mu_, which is retaken only to append the record.
void FaultInjectionEnv::RememberUnsynced(const std::string& name, File* base, FaultOp op,
                                         uint64_t offset, const void* data, uint64_t n) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!track_unsynced_) return;
  }
  Unsynced change{op, offset, {}, 0, 0, {}};
  base->GetSize(&change.old_size);
  size_t got = 0;
  if (op == FaultOp::kWrite) {
    const auto* p = static_cast<const uint8_t*>(data);
    change.new_bytes.assign(p, p + n);
    // With old size 1000, offset 900 and 300 bytes, new_size is 1200 and only the 100 overwritten
    // bytes at 900 are saved.
    change.new_size = std::max(change.old_size, offset + n);
    if (offset < change.old_size) {
      change.old_bytes.resize(std::min<uint64_t>(n, change.old_size - offset));
      base->Read(offset, change.old_bytes.data(), change.old_bytes.size(), &got);
      change.old_bytes.resize(got);
    }
  } else {
    change.new_size = n;
    // The offset becomes the new size so undo can write the cut tail back there. Shrinking 1000 to
    // 600 saves bytes 600 to 999, and growing saves none.
    change.offset = n;
    if (n < change.old_size) {
      change.old_bytes.resize(change.old_size - n);
      base->Read(n, change.old_bytes.data(), change.old_bytes.size(), &got);
      change.old_bytes.resize(got);
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // Records stay grouped per file in call order, found by a linear search on name.
  for (auto& [file, changes] : unsynced_) {
    if (file == name) {
      changes.push_back(std::move(change));
      return;
    }
  }
  unsynced_.emplace_back(name, std::vector<Unsynced>{});
  unsynced_.back().second.push_back(std::move(change));
}

void FaultInjectionEnv::ForgetUnsynced(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = unsynced_.begin(); it != unsynced_.end(); ++it) {
    if (it->first == name) {
      unsynced_.erase(it);
      return;
    }
  }
}

// Takes all records under the lock and then works on freshly opened base files, so its own repairs
// are neither recorded nor dropped.
void FaultInjectionEnv::LoseUnsyncedWrites(UnsyncedLoss loss, uint32_t seed) {
  std::vector<std::pair<std::string, std::vector<Unsynced>>> files;
  {
    std::lock_guard<std::mutex> g(mu_);
    files.swap(unsynced_);
  }
  // A seeded linear congruential generator, so one seed reproduces one loss pattern. next(r)
  // yields a value in [0, r).
  uint64_t state = seed * 2654435761ull + 1;
  auto next = [&state](uint64_t range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return range == 0 ? 0 : (state >> 33) % range;
  };
  for (auto& [name, changes] : files) {
    std::unique_ptr<File> f;
    if (base_->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, false, &f) != 0) {
      continue;  // deleted since: deletion counts as durable
    }
    // Undo, newest first: the file is as at its last sync.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      // Undoing a write restores the overwritten bytes, then shrinks to drop any extension.
      // Undoing a resize restores the size first so the saved tail can be written back.
      if (it->op == FaultOp::kWrite) {
        if (!it->old_bytes.empty())
          f->Write(it->offset, it->old_bytes.data(), it->old_bytes.size());
        f->SetSize(it->old_size);
      } else {
        f->SetSize(it->old_size);
        if (!it->old_bytes.empty())
          f->Write(it->offset, it->old_bytes.data(), it->old_bytes.size());
      }
    }
    // kAll leaves each file exactly as at its last sync.
    if (loss == UnsyncedLoss::kAll) continue;
    // Then each change, oldest first, reaches the disk whole, not at all, or up to a sector
    // boundary inside it.
    for (const Unsynced& c : changes) {
      // 0 loses the change, 1 keeps it whole, and 2 keeps a prefix ending at a sector boundary.
      const uint64_t fate = next(3);
      if (fate == 0) continue;
      if (c.op == FaultOp::kSetSize) {
        f->SetSize(c.new_size);
        continue;
      }
      uint64_t keep = c.new_bytes.size();
      if (fate == 2) {
        // Only boundaries strictly inside the write count. With sector size S, offset 0 and 3S
        // bytes, the candidates are S and 2S, and a write crossing no boundary is kept whole.
        const uint64_t first = (c.offset / kSectorSize + 1) * kSectorSize;
        const uint64_t end = c.offset + c.new_bytes.size();
        if (first < end) {
          const uint64_t boundaries = (end - 1 - first) / kSectorSize + 1;
          keep = first + next(boundaries) * kSectorSize - c.offset;
        }
      }
      f->Write(c.offset, c.new_bytes.data(), keep);
    }
  }
}

}  // namespace engine
