/*
 * Runs the same checks of file reads and writes, byte-range locks, share modes, attributes,
 * renaming, GUIDs, random numbers and the clock on Env::Default() and on NewMemEnv(). Further
 * tests show that a process's locks go when it exits, that the memory clock moves only when slept,
 * and how FaultInjectionEnv fails, cuts short or drops chosen calls and simulates crashes of the
 * process and of the machine.
 */
#include "engine/platform/env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "engine/platform/fault_injection_env.h"

namespace engine {
namespace {

// Runs the same checks on the POSIX layer and on the in-memory double.
class EnvTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the layer: true for the memory double, which mem_ owns, false for the
  // process-wide Env::Default().
  void SetUp() override {
    if (GetParam()) {
      mem_ = NewMemEnv();
      env_ = mem_.get();
    } else {
      env_ = Env::Default();
    }
    ASSERT_EQ(0, env_->CreateTempFile("envtest", &name_));
  }
  void TearDown() override {
    // The attribute is cleared before deleting, in case ReadOnlyAttribute stopped after
    // SetReadOnly.
    env_->SetNormalAttributes(name_);
    env_->DeleteFile(name_);
  }
  std::unique_ptr<File> Open(FileShare share = FileShare::kDenyNone) {
    std::unique_ptr<File> f;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(0, env_->OpenFile(name_, FileAccess::kReadWrite, share, false, &f));
    return f;
  }

  std::unique_ptr<Env> mem_;
  Env* env_ = nullptr;
  std::string name_;
};

TEST_P(EnvTest, ReadsAndWritesAt64BitPositions) {
  auto f = Open();
  // Beyond 32 bits on disk; memory files are dense and refuse such sizes.
  const uint64_t far = GetParam() ? 100003 : (5ull << 30) + 3;
  // The memory file refuses an offset of 5 GiB with EFBIG, so its far position is 100003 instead.
  if (GetParam()) {
    EXPECT_EQ(EFBIG, f->Write(5ull << 30, "x", 1));
  }
  ASSERT_EQ(0, f->Write(far, "abc", 3));
  uint64_t size = 0;
  ASSERT_EQ(0, f->GetSize(&size));
  EXPECT_EQ(far + 3, size);
  char buf[8] = {};
  size_t got = 0;
  // Reading 8 bytes from far - 1 gets 4: the zero byte of the hole before the write, then abc.
  ASSERT_EQ(0, f->Read(far - 1, buf, 8, &got));
  EXPECT_EQ(4u, got);  // short read at the end
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(std::string("abc"), std::string(buf + 1, 3));
  // SetSize also shrinks: the file is cut to 10 bytes.
  ASSERT_EQ(0, f->SetSize(10));
  ASSERT_EQ(0, f->GetSize(&size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(0, f->Sync());
}

TEST_P(EnvTest, LocksArePerHandleAndExclusive) {
  auto a = Open();
  auto b = Open();
  ASSERT_EQ(0, a->Lock(100, 1));
  // Byte 100 is held by a, so b is refused both for it alone and for the range 90 to 109 that
  // contains it.
  EXPECT_EQ(kLockBusy, b->Lock(100, 1));
  EXPECT_EQ(kLockBusy, b->Lock(90, 20));
  EXPECT_EQ(kLockBusy, a->Lock(100, 1)) << "the same handle may not lock a held byte twice";
  // Byte 101 is next to the held byte but not in it, so b gets it.
  EXPECT_EQ(0, b->Lock(101, 1));
  EXPECT_NE(0, b->Unlock(100, 1)) << "only the owner unlocks";
  EXPECT_EQ(0, a->Unlock(100, 1));
  EXPECT_EQ(0, b->Lock(100, 1));
  // Closing a handle drops its locks.
  EXPECT_EQ(0, b->Close());
  // Closing b released bytes 100 and 101, so a can take both in one call; the closed handle then
  // gets EBADF.
  EXPECT_EQ(0, a->Lock(100, 2));
  EXPECT_EQ(EBADF, b->Lock(0, 1));
}

TEST_P(EnvTest, ExclusiveShareRefusesOtherOpens) {
  auto a = Open(FileShare::kExclusive);
  std::unique_ptr<File> b;
  // While a holds the file exclusively, even a read-only shared open fails.
  EXPECT_NE(0, env_->OpenFile(name_, FileAccess::kReadOnly, FileShare::kDenyNone, false, &b));
  a.reset();
  auto c = Open(FileShare::kDenyNone);
  std::unique_ptr<File> d;
  // Once c has the file open, an exclusive open fails, while another shared read-only open
  // succeeds.
  EXPECT_NE(0, env_->OpenFile(name_, FileAccess::kReadWrite, FileShare::kExclusive, false, &d));
  EXPECT_EQ(0, env_->OpenFile(name_, FileAccess::kReadOnly, FileShare::kDenyNone, false, &d));
}

TEST_P(EnvTest, ReadOnlyAttribute) {
  bool ro = true;
  ASSERT_EQ(0, env_->IsReadOnly(name_, &ro));
  EXPECT_FALSE(ro);
  ASSERT_EQ(0, env_->SetReadOnly(name_));
  ASSERT_EQ(0, env_->IsReadOnly(name_, &ro));
  EXPECT_TRUE(ro);
  ASSERT_EQ(0, env_->SetNormalAttributes(name_));
  ASSERT_EQ(0, env_->IsReadOnly(name_, &ro));
  EXPECT_FALSE(ro);
  EXPECT_NE(0, env_->IsReadOnly(name_ + "-missing", &ro));
}

TEST_P(EnvTest, RenameDeleteAndExistence) {
  std::string other = name_ + "-renamed";
  ASSERT_EQ(0, env_->RenameFile(name_, other));
  EXPECT_FALSE(env_->FileExists(name_));
  EXPECT_TRUE(env_->FileExists(other));
  ASSERT_EQ(0, env_->DeleteFile(other));
  EXPECT_FALSE(env_->FileExists(other));
  EXPECT_NE(0, env_->DeleteFile(other));
  std::unique_ptr<File> f;
  EXPECT_NE(0, env_->OpenFile(other, FileAccess::kReadOnly, FileShare::kDenyNone, false, &f));
}

TEST_P(EnvTest, GuidRandomTickAndMemory) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal digits.
  auto is_guid = [](const std::string& g) {
    // 38 characters: braces around 32 hex digits and four dashes, the dashes at 9, 14, 19 and 24
    // counting the opening brace as 0.
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      const char c = g[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = env_->NewGuid();
    EXPECT_TRUE(is_guid(g)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(100u, seen.size());
  std::set<uint32_t> values;
  for (int i = 0; i < 1000; ++i) {
    uint32_t v = env_->Random(10);
    EXPECT_LT(v, 10u);
    values.insert(v);
  }
  // 1000 draws below 10 must hit every one of the 10 values; Random(0) gives 0.
  EXPECT_EQ(10u, values.size());
  EXPECT_EQ(0u, env_->Random(0));
  uint64_t t0 = env_->TickMs();
  env_->SleepMs(5);
  // TickMs counts milliseconds, so a 5 ms sleep moves it by at least 5.
  EXPECT_GE(env_->TickMs(), t0 + 5);
  EXPECT_GT(env_->AvailablePhysicalMemory(), 0u);
  EXPECT_FALSE(env_->ErrorText(ENOENT).empty());
}

INSTANTIATE_TEST_SUITE_P(PosixAndMemory, EnvTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Posix"; });

TEST(PosixEnvTest, LocksAreReleasedWhenTheProcessEnds) {
  Env* env = Env::Default();
  std::string name;
  ASSERT_EQ(0, env->CreateTempFile("envlock", &name));
  int to_parent[2], to_child[2];
  ASSERT_EQ(0, pipe(to_parent));
  ASSERT_EQ(0, pipe(to_child));
  // The child locks byte 7 on its own handle, reports L or E through to_parent, then blocks
  // reading to_child so the lock stays held while the parent checks.
  pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<File> f;
    int rc = env->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, false, &f);
    char c = (rc == 0 && f->Lock(7, 1) == 0) ? 'L' : 'E';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);  // hold the lock until told to exit
    // _exit ends the child without running the copied atexit handlers or flushing the copied stdio
    // buffers.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(to_parent[0], &c, 1));
  ASSERT_EQ('L', c);
  std::unique_ptr<File> f;
  ASSERT_EQ(0, env->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, false, &f));
  EXPECT_EQ(kLockBusy, f->Lock(7, 1));
  ASSERT_EQ(1, write(to_child[1], "x", 1));
  int status = 0;
  // Once the child is reaped its lock is gone, so the same byte can be locked here.
  waitpid(pid, &status, 0);
  EXPECT_EQ(0, f->Lock(7, 1));
  f.reset();
  env->DeleteFile(name);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(MemEnvTest, SleepAdvancesTheSimulatedClockOnly) {
  auto env = NewMemEnv();
  uint64_t t0 = env->TickMs();
  // The clock moves by exactly 90000, which a real clock could not promise.
  env->SleepMs(90000);
  EXPECT_EQ(t0 + 90000, env->TickMs());
}

TEST(FaultInjectionEnvTest, FailsAndCutsOffChosenCalls) {
  auto mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  std::unique_ptr<File> f;
  ASSERT_EQ(0, env.OpenFile("/db", FileAccess::kReadWrite, FileShare::kDenyNone, true, &f));
  ASSERT_EQ(0, f->Write(0, "0123456789", 10));

  // The fields: the call kind, a path (empty matches any file), calls to skip, calls to fail, the
  // error, and a cut-off (-1 for none).
  env.AddFault({FaultOp::kRead, "", /*skip=*/1, /*times=*/1, EIO, -1});
  char buf[10];
  size_t got = 0;
  EXPECT_EQ(0, f->Read(0, buf, 10, &got));    // skipped
  EXPECT_EQ(EIO, f->Read(0, buf, 10, &got));  // fails
  EXPECT_EQ(0, f->Read(0, buf, 10, &got));    // spent
  EXPECT_EQ(10u, got);

  // With a cut-off of 4 the read reports success with only 4 bytes, instead of the error.
  env.AddFault({FaultOp::kRead, "/db", 0, 1, EIO, 4});
  EXPECT_EQ(0, f->Read(0, buf, 10, &got));
  EXPECT_EQ(4u, got) << "cut-off read is short";

  env.AddFault({FaultOp::kWrite, "", 0, 1, ENOSPC, 3});
  // A write cut at 3 returns the error yet leaves its first three bytes, abc, in the file.
  EXPECT_EQ(ENOSPC, f->Write(0, "abcdefghij", 10));
  ASSERT_EQ(0, f->Read(0, buf, 10, &got));
  EXPECT_EQ("abc3456789", std::string(buf, 10)) << "cut-off write keeps its first bytes";

  env.AddFault({FaultOp::kLock, "other", 0, -1, EIO, -1});
  EXPECT_EQ(0, f->Lock(0, 1)) << "fault for another file does not apply";
  // With times -1 the fault stays in force, so both syncs fail until ClearFaults.
  env.AddFault({FaultOp::kSync, "", 0, -1, EIO, -1});
  EXPECT_EQ(EIO, f->Sync());
  EXPECT_EQ(EIO, f->Sync());
  env.ClearFaults();
  EXPECT_EQ(0, f->Sync());
  // Failed syncs are counted too: two that failed and one that worked.
  EXPECT_EQ(3, env.CallCount(FaultOp::kSync));
  env.AddFault({FaultOp::kOpen, "", 0, 1, EACCES, -1});
  std::unique_ptr<File> g;
  EXPECT_EQ(EACCES, env.OpenFile("/db", FileAccess::kReadOnly, FileShare::kDenyNone, false, &g));
}

// The crash simulation: after k writes the process is dead (later changes are dropped while
// reporting success); a machine crash undoes what was not synced, or keeps each unsynced change
// whole, not at all, or cut at a sector boundary.
TEST(FaultInjectionEnvTest, SimulatesCrashesOfTheProcessAndOfTheMachine) {
  auto mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  // read_all goes to mem directly, past the injector, so it shows what really reached the file.
  auto read_all = [&] {
    std::unique_ptr<File> r;
    EXPECT_EQ(0, mem->OpenFile("/db", FileAccess::kReadOnly, FileShare::kDenyNone, false, &r));
    uint64_t size = 0;
    r->GetSize(&size);
    std::string bytes(size, '\0');
    size_t got = 0;
    r->Read(0, bytes.data(), bytes.size(), &got);
    return bytes;
  };
  std::unique_ptr<File> f;
  ASSERT_EQ(0, env.OpenFile("/db", FileAccess::kReadWrite, FileShare::kDenyNone, true, &f));
  env.CrashAfterWrites(2);
  EXPECT_EQ(0, f->Write(0, "aa", 2));
  EXPECT_EQ(0, f->Write(2, "bb", 2));
  EXPECT_FALSE(env.Crashed());
  EXPECT_EQ(0, f->Write(4, "cc", 2)) << "dropped, reported as done";
  EXPECT_TRUE(env.Crashed());
  // After the crash SetSize and DeleteFile also report success but change nothing.
  EXPECT_EQ(0, f->SetSize(1));
  EXPECT_EQ(0, env.DeleteFile("/db"));
  EXPECT_EQ("aabb", read_all()) << "nothing after the second write reached the file";
  env.Restart();

  env.TrackUnsyncedWrites(true);
  ASSERT_EQ(0, f->Write(0, std::string(1024, 'x').data(), 1024));
  ASSERT_EQ(0, f->Sync());
  // The 1024 x bytes are synced; this y overwrite and the 600 z bytes past the end are not.
  ASSERT_EQ(0, f->Write(0, std::string(1024, 'y').data(), 1024));
  ASSERT_EQ(0, f->Write(1024, std::string(600, 'z').data(), 600));
  f.reset();
  // kAll drops every unsynced write, including the growth to 1624 bytes.
  env.LoseUnsyncedWrites(UnsyncedLoss::kAll, 0);
  EXPECT_EQ(std::string(1024, 'x'), read_all()) << "back to what was synced";

  // Torn: every outcome keeps a prefix of whole sectors of each change over the synced bytes.
  int torn = 0;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    env.TrackUnsyncedWrites(true);
    // Each seed starts from the synced 1024 x bytes and overwrites them all with y, unsynced.
    ASSERT_EQ(0, env.OpenFile("/db", FileAccess::kReadWrite, FileShare::kDenyNone, false, &f));
    ASSERT_EQ(0, f->Write(0, std::string(1024, 'y').data(), 1024));
    f.reset();
    env.LoseUnsyncedWrites(UnsyncedLoss::kRandomTorn, seed);
    const std::string now = read_all();
    ASSERT_EQ(1024u, now.size());
    const size_t ys = now.find_first_not_of('y');
    const size_t kept = ys == std::string::npos ? 1024 : ys;
    EXPECT_EQ(0u, kept % kSectorSize) << seed;
    EXPECT_EQ(std::string(1024 - kept, 'x'), now.substr(kept)) << seed;
    // Counts outcomes cut after exactly one sector.
    torn += kept == kSectorSize;
    // Back to the synced state for the next seed.
    ASSERT_EQ(0, env.OpenFile("/db", FileAccess::kReadWrite, FileShare::kDenyNone, false, &f));
    // The x bytes are written and synced again so that the next seed starts from the same state.
    ASSERT_EQ(0, f->Write(0, std::string(1024, 'x').data(), 1024));
    ASSERT_EQ(0, f->Sync());
    f.reset();
  }
  EXPECT_GT(torn, 0) << "some change was cut at a sector boundary";
  env.Restart();
}

}  // namespace
}  // namespace engine
