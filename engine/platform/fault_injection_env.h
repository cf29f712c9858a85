// FaultInjectionEnv: wraps another Env and makes chosen file calls fail or cut off, for tests of
// the engine's error paths (lost handles, short reads, failing locks).
//
// A fault names the operation kind, an optional file-name fragment, how many matching calls
// pass untouched first (skip) and how many then fail (times, -1 = for ever). A failing call
// returns `error`. For reads and writes a cut-off (cut_bytes >= 0) transfers only the first
// cut_bytes bytes before failing (writes) or reporting a short read (reads, no error).
// Files opened through the wrapper must be closed before the wrapper is destroyed.
//
// Two crash simulations sit beside the faults:
//   - CrashAfterWrites(k): the next k writes pass; from then on the process counts as dead. Every
//     later write, resize, sync, delete and rename is dropped while reporting success (the code
//     still running does not reach the disk) and no file can be created. Reads still work.
//   - TrackUnsyncedWrites(true): per file, every write and resize since the file's last sync is
//     remembered with the bytes it replaced. LoseUnsyncedWrites then plays an operating-system
//     crash: those changes are undone, or (kRandomTorn) each is kept, lost or cut at a sector
//     boundary (kSectorSize) at random. Creating and deleting files counts as durable at once.
// Restart() ends a simulated crash: nothing is dropped or remembered any more.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/env.h"

namespace engine {

enum class FaultOp : uint8_t { kOpen, kRead, kWrite, kGetSize, kSetSize, kSync, kLock, kUnlock };

// The unit a disk writes atomically in the torn-write simulation.
inline constexpr uint64_t kSectorSize = 512;

enum class UnsyncedLoss : uint8_t { kAll, kRandomTorn };

struct Fault {
  FaultOp op = FaultOp::kRead;
  std::string file_contains;  // empty = any file
  int skip = 0;
  int times = 1;  // -1 = every matching call from then on
  int error = EIO;
  long long cut_bytes = -1;
};

class FaultInjectionEnv final : public EnvWrapper {
 public:
  explicit FaultInjectionEnv(Env* base) : EnvWrapper(base), base_(base) {}

  void AddFault(const Fault& fault);
  void ClearFaults();
  // Number of calls of that kind seen so far (matching or not).
  int CallCount(FaultOp op) const;

  // Returns the error code to report for this call, 0 to pass it on, and the cut-off to apply
  // (-1 none). Used by the wrapped files.
  int Check(FaultOp op, const std::string& name, long long* cut_bytes);

  // ---- crash simulation (see the top of this file) ----
  void CrashAfterWrites(int writes);
  bool Crashed() const;
  void TrackUnsyncedWrites(bool track);
  // Undoes or tears the unsynced changes of every file (the files must be closed), then
  // forgets them.
  void LoseUnsyncedWrites(UnsyncedLoss loss, uint32_t seed);
  // Ends the crash: later calls pass again, nothing unsynced is remembered.
  void Restart();
  // Used by the wrapped files: true when the call is to be dropped (the process is dead); a
  // write counts towards CrashAfterWrites.
  bool DropMutation(FaultOp op);
  // Used by the wrapped files before a write or resize passes, with the file's base handle.
  void RememberUnsynced(const std::string& name, File* base, FaultOp op, uint64_t offset,
                        const void* data, uint64_t n);
  void ForgetUnsynced(const std::string& name);

  int OpenFile(const std::string& name, FileAccess access, FileShare share, bool create,
               std::unique_ptr<File>* result) override;
  int DeleteFile(const std::string& name) override;
  int RenameFile(const std::string& from, const std::string& to) override;
  int SyncDirectoryOf(const std::string& name) override {
    if (DropMutation(FaultOp::kSync)) return 0;
    return base_->SyncDirectoryOf(name);
  }

 private:
  // One change not yet synced: a write (offset, new bytes) or a resize (to new_size), with the
  // file's size and the bytes it replaced.
  struct Unsynced {
    FaultOp op;
    uint64_t offset;
    std::vector<uint8_t> new_bytes;
    uint64_t new_size;
    uint64_t old_size;
    std::vector<uint8_t> old_bytes;  // at `offset` (write) or from new_size on (shrinking resize)
  };

  Env* base_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int counts_[8] = {};
  int crash_after_writes_ = -1;  // -1: no crash planned
  bool crashed_ = false;
  bool track_unsynced_ = false;
  std::vector<std::pair<std::string, std::vector<Unsynced>>> unsynced_;
};

}  // namespace engine
