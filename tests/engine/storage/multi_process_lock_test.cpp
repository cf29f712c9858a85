// Session slots, table locks and record locks between real processes: each test starts
// lock_helper programs (fork/exec) on one database file, every one of which opens the file
// itself, and reads their answers line by line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/table_locks_file.h"
#include "support/child_process.h"
#include "support/exceptions.h"
#include "support/test_files.h"

namespace engine {
namespace {

// One lock_helper process running `commands` on the database file.
class Child : public testing::ChildProcess {
 public:
  Child(const std::string& db, const std::vector<std::string>& commands)
      : ChildProcess(Args(db, commands)) {}

 private:
  static std::vector<std::string> Args(const std::string& db,
                                       const std::vector<std::string>& commands) {
    std::vector<std::string> args = {LOCK_HELPER_PATH, db};
    args.insert(args.end(), commands.begin(), commands.end());
    return args;
  }
};

using Lines = std::vector<std::string>;

class MultiProcessLockTest : public ::testing::Test {
 protected:
  void Create(int32_t max_sessions) {
    db_ = dir_.Path() + "/shared.abs";
    DiskDatabaseData data(db_);
    data.SetMaxSessionCount(max_sessions);
    data.SetMultiUser(false);
    data.CreateDatabase();
    data.ConnectSession(false, false);
    for (int i = 0; i < 2; ++i) {
      TableLocksFile file(data.PageManager(), &data.PageManager()->File(), 10 + i);
      tables_.push_back(file.CreateFile(kSystemSessionID, max_sessions));
    }
    {
      PinnedPage page = data.PageManager()->AddPage(kSystemSessionID, ptTableRecord);
      record_page_ = page->PageNo();
    }
    data.PageManager()->ApplyChanges(kSystemSessionID);
    data.DisconnectSession(0);
  }
  void SetUp() override { Create(4); }

  // Commands that open both tables after connecting.
  std::vector<std::string> Open(std::vector<std::string> more = {}) const {
    std::vector<std::string> commands = {"connect"};
    for (size_t i = 0; i < tables_.size(); ++i) {
      commands.push_back("table:" + std::to_string(tables_[i]) + ":" + std::to_string(10 + i));
    }
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
  }
  std::string Flag(const std::string& name) const { return dir_.Path() + "/" + name; }
  void Signal(const std::string& name) const { dir_.Write(name, ""); }
  // Waits up to 30 s for a child to create the flag `name`.
  bool AwaitFlag(const std::string& name) const {
    for (int i = 0; i < 3000; ++i) {
      if (dir_.Exists(name)) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  testing::TempDir dir_;
  std::string db_;
  std::vector<int32_t> tables_;
  int32_t record_page_ = -1;
};

const Lines kOpened = {"ok", "ok"};

TEST_F(MultiProcessLockTest, ConnectionsGetDistinctSlotsAndComeBackAfterAKill) {
  std::vector<std::unique_ptr<Child>> children;
  std::set<std::string> sessions;
  // The first holds ltX on table 0 and a record lock on table 1.
  children.push_back(std::make_unique<Child>(db_, Open({"lock:0:0:ltX", "rec:0:1:7", "hold"})));
  sessions.insert(children[0]->Next());
  EXPECT_EQ(kOpened, children[0]->Next(2, 30000));
  EXPECT_EQ((Lines{"granted", "granted"}), children[0]->Next(2, 30000));
  for (int i = 1; i < 4; ++i) {
    children.push_back(std::make_unique<Child>(db_, Open({"lock:0:0:ltIS", "rec:0:1:7", "hold"})));
    sessions.insert(children[i]->Next());
    EXPECT_EQ(kOpened, children[i]->Next(2, 30000));
    EXPECT_EQ((Lines{"refused", "refused"}), children[i]->Next(2, 30000));
  }
  EXPECT_EQ((std::set<std::string>{"session 0", "session 1", "session 2", "session 3"}), sessions);
  Child fifth(db_, {"connect"});
  EXPECT_EQ("error " + std::to_string(kErrMaxConnections), fifth.Next());
  // A killed process gives back its slot, its ltX and its record lock without any clean-up.
  children[0]->Kill();
  Child again(db_, Open({"lock:0:0:ltIS", "rec:0:1:7", "hold"}));
  EXPECT_EQ("session 0", again.Next());
  EXPECT_EQ(kOpened, again.Next(2, 30000));
  EXPECT_EQ((Lines{"granted", "granted"}), again.Next(2, 30000));
}

TEST_F(MultiProcessLockTest, SingleUserAndMultiUserExcludeEachOther) {
  {
    Child multi(db_, {"connect", "signal:" + Flag("m"), "hold"});
    EXPECT_EQ("session 0", multi.Next());
    Child single(db_, {"su", "connect"});
    EXPECT_EQ("session 0 readonly", single.Next());
  }
  Child single(db_, {"su", "connect", "hold"});
  EXPECT_EQ("session 0 single", single.Next());
  Child multi(db_, {"connect"});
  EXPECT_EQ("error " + std::to_string(kErrMaxConnections), multi.Next());
}

// A single-user connect whose slot locks fail part-way gives back what it took: every slot is
// free for another process afterwards.
TEST_F(MultiProcessLockTest, ASingleUserConnectFailingPartWayReleasesItsSlots) {
  int partial = 0;
  for (int k = 0; k < 60; ++k) {
    SCOPED_TRACE(k);
    FaultInjectionEnv faults(Env::Default());
    DiskDatabaseData data(db_, &faults);
    data.SetMultiUser(false);
    data.SetSessionsFileLockRetry({2, 1});
    const int before = faults.CallCount(FaultOp::kLock);
    faults.AddFault(Fault{
        .op = FaultOp::kLock, .file_contains = "", .skip = k, .times = 2, .error = kLockBusy});
    const int code = testing::CodeOf([&] { data.ConnectSession(false, false); });
    const bool hit = faults.CallCount(FaultOp::kLock) - before > k;
    faults.ClearFaults();
    if (!hit) {
      EXPECT_EQ(0, code);
      EXPECT_TRUE(data.SingleUserConnected());
      break;
    }
    if (code != 0 || !data.SingleUserConnected()) {
      ++partial;
      Child other(db_, {"connect", "connect", "connect", "connect"});
      EXPECT_EQ((Lines{"session 0", "session 1", "session 2", "session 3"}), other.Next(4, 30000));
    }
    if (code == 0) data.DisconnectSession(0);
  }
  EXPECT_GT(partial, 0);
}

// Incompatible requests of two processes racing for a few thousand rounds are never both held.
TEST_F(MultiProcessLockTest, IncompatibleRequestsAreNeverGrantedTogether) {
  struct Pair {
    const char* first;
    const char* second;
    bool compatible;  // the control: the flags must then be seen raised together
  };
  const Pair pairs[] = {{.first = "ltX", .second = "ltIS", .compatible = false},
                        {.first = "ltRW", .second = "ltS", .compatible = false},
                        {.first = "ltXIRW", .second = "ltXIRW", .compatible = false},
                        {.first = "row", .second = "row", .compatible = false},
                        {.first = "ltS", .second = "ltIS", .compatible = true}};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.first) + " against " + pair.second);
    const std::string shm = dir_.Write(std::string("flags-") + pair.first, std::string(64, '\0'));
    const std::string go = Flag(std::string("go-") + pair.first);
    auto race = [&](const char* type, int side) {
      return Open({"wait:" + go,
                   std::string("race:0:0:") + type + ":3000:" + shm + ":" + std::to_string(side)});
    };
    Child a(db_, race(pair.first, 0));
    Child b(db_, race(pair.second, 1));
    a.Next(3, 30000);
    b.Next(3, 30000);
    Signal(std::string("go-") + pair.first);
    long together = 0;
    for (Child* child : {&a, &b}) {
      long grants = -1, violations = -1;
      const std::string line = child->Next(120000);
      ASSERT_EQ(2,
                std::sscanf(line.c_str(), "race grants %ld violations %ld", &grants, &violations))
          << line;
      EXPECT_GT(grants, 0) << line;
      together += violations;
    }
    if (pair.compatible) {
      EXPECT_GT(together, 0);
    } else {
      EXPECT_EQ(0, together);
    }
  }
}

TEST_F(MultiProcessLockTest, LtXShutsOtherProcessesOutUntilItsHolderCrashes) {
  Child holder(db_, Open({"lock:0:0:ltX", "signal:" + Flag("x"), "hold"}));
  Child other(db_,
              Open({"wait:" + Flag("x"), "lock:0:0:ltIS:0:20:3", "lock:0:0:ltS", "rec:0:0:5:20:3",
                    "lock:0:1:ltX", "signal:" + Flag("tried"), "wait:" + Flag("killed"),
                    "lock:0:0:ltIS", "rec:0:0:5", "lock:0:0:ltS", "hold"}));
  holder.Next(4, 30000);
  other.Next(3, 30000);
  EXPECT_EQ((Lines{"refused", "refused", "refused", "granted"}), other.Next(4, 30000));
  holder.Kill();
  Signal("killed");
  EXPECT_EQ((Lines{"granted", "granted", "granted"}), other.Next(3, 30000));
}

TEST_F(MultiProcessLockTest, RecordLocksOfTwoProcesses) {
  Child a(db_, Open({"rec:0:0:10", "signal:" + Flag("a"), "hold"}));
  EXPECT_EQ("session 0", a.Next());
  a.Next(2, 30000);
  EXPECT_EQ("granted", a.Next());
  Child b(db_, Open({"wait:" + Flag("a"), "isrec:0:0:10", "rec:0:0:10:20:5", "rec:0:0:11",
                     "rec:0:1:10"}));
  b.Next(3, 30000);
  EXPECT_EQ((Lines{"locked", "refused", "granted", "granted"}), b.Next(4, 30000));
}

// A process dies holding a record lock: its slot's identifier stays in the file, but with the
// byte free it blocks no one, also not after another process took the same session number.
TEST_F(MultiProcessLockTest, AStaleIdentifierInAReusedSlotNeverBlocks) {
  {
    Child a(db_, Open({"rec:0:0:10", "hold"}));
    EXPECT_EQ("session 0", a.Next());
    a.Next(2, 30000);
    EXPECT_EQ("granted", a.Next());
    a.Kill();
  }
  Child reuser(db_, Open({"signal:" + Flag("r"), "hold"}));
  EXPECT_EQ("session 0", reuser.Next());
  Child b(db_, Open({"wait:" + Flag("r"), "isrec:0:0:10", "rec:0:0:10"}));
  EXPECT_EQ("session 1", b.Next());
  b.Next(2, 30000);
  EXPECT_EQ((Lines{"free", "granted"}), b.Next(2, 30000));
}

// A transaction's commit needs ltRW on its table while another process reads it under ltS.
TEST_F(MultiProcessLockTest, ACommitWaitsForAReaderAndFailsWhenItStays) {
  const std::string page = std::to_string(record_page_);
  Child reader(db_, Open({"lock:0:0:ltS", "signal:" + Flag("s"), "wait:" + Flag("leave"),
                          "unlock:0:0:ltS", "hold"}));
  reader.Next(4, 30000);
  // The reader stays for the whole of the commit's attempts: nothing is written.
  Child failing(db_, Open({"wait:" + Flag("s"), "lock:0:0:ltXIRW:1", "dirty:0:" + page,
                           "signal:" + Flag("dirty"), "wait:" + Flag("snap"), "commit:0:10:5"}));
  failing.Next(3, 30000);
  EXPECT_EQ((Lines{"granted", "ok"}), failing.Next(2, 30000));
  const std::vector<uint8_t> before = testing::ReadAll(db_);
  Signal("snap");
  EXPECT_EQ("error " + std::to_string(lock_error::kCommitLocksFailed), failing.Next());
  EXPECT_EQ(before, testing::ReadAll(db_));
  failing.Wait();
  // The reader leaves while the commit waits: the commit goes through.
  Child waiting(db_, Open({"lock:0:0:ltXIRW:1", "dirty:0:" + page, "onpause:" + Flag("paused"),
                           "commit:0:20:500"}));
  waiting.Next(3, 30000);
  EXPECT_EQ((Lines{"granted", "ok"}), waiting.Next(2, 30000));
  // The reader leaves only once the commit has found its lock refused and waits.
  ASSERT_TRUE(AwaitFlag("paused")) << "the commit never waited for the reader";
  EXPECT_EQ(before, testing::ReadAll(db_)) << "nothing written while the reader stays";
  Signal("leave");
  EXPECT_EQ("ok", reader.Next());
  EXPECT_EQ("ok", waiting.Next());
  EXPECT_NE(before, testing::ReadAll(db_));
}

// Locks recorded under a covering lock reach the file when it goes, a record lock with its
// identifier, and another process sees them.
TEST_F(MultiProcessLockTest, CoveredLocksMadePhysicalAreSeenByAnotherProcess) {
  Child a(db_, Open({"lock:0:0:ltX", "rec:0:0:42", "lock:0:0:ltS", "signal:" + Flag("a1"),
                     "wait:" + Flag("b1"), "unlock:0:0:ltX", "signal:" + Flag("a2"), "hold"}));
  a.Next(3, 30000);
  EXPECT_EQ((Lines{"granted", "granted", "granted"}), a.Next(3, 30000));
  Child b(db_, Open({"wait:" + Flag("a1"), "isrec:0:0:42", "lock:0:0:ltIS", "signal:" + Flag("b1"),
                     "wait:" + Flag("a2"), "isrec:0:0:42", "rec:0:0:42", "rec:0:0:43",
                     "lock:0:0:ltRW", "lock:0:0:ltIS", "lock:0:0:ltX"}));
  b.Next(3, 30000);
  EXPECT_EQ((Lines{"free", "refused"}), b.Next(2, 30000));
  EXPECT_EQ("ok", a.Next());
  EXPECT_EQ((Lines{"locked", "refused", "granted", "refused", "granted", "refused"}),
            b.Next(6, 30000));
}

TEST_F(MultiProcessLockTest, TwoSessionsInOneProcessAndOneInAnother) {
  Child a(db_, Open({"connect", "rec:0:0:5", "rec:1:0:5", "lock:0:0:ltS", "lock:1:0:ltRW",
                     "signal:" + Flag("a"), "wait:" + Flag("b"), "unrec:0:0", "unlock:0:0:ltS",
                     "rec:1:0:5", "signal:" + Flag("a2"), "hold"}));
  EXPECT_EQ("session 0", a.Next());
  a.Next(2, 30000);
  EXPECT_EQ((Lines{"session 1", "granted", "refused", "granted", "refused"}), a.Next(5, 30000));
  Child b(db_, Open({"wait:" + Flag("a"), "rec:0:0:5", "lock:0:0:ltRW", "signal:" + Flag("b"),
                     "wait:" + Flag("a2"), "rec:0:0:5", "rec:0:0:6", "lock:0:0:ltRW"}));
  EXPECT_EQ("session 2", b.Next());
  b.Next(2, 30000);
  EXPECT_EQ((Lines{"refused", "refused"}), b.Next(2, 30000));
  EXPECT_EQ((Lines{"ok", "ok", "granted"}), a.Next(3, 30000));
  EXPECT_EQ((Lines{"refused", "granted", "granted"}), b.Next(3, 30000));
}

// A process that opened the file read-only locks with shared locks: they keep writers' ltRW and
// ltX out, and two such processes hold ltS side by side.
TEST_F(MultiProcessLockTest, AReadOnlyProcessHoldsOnlySharedLocks) {
  Child reader(db_, {"ro", "connect", "table:" + std::to_string(tables_[0]) + ":10", "lock:0:0:ltS",
                     "lock:0:0:ltIS", "signal:" + Flag("r"), "hold"});
  EXPECT_EQ((Lines{"session 0", "ok", "granted", "granted"}), reader.Next(4, 30000));
  Child second(db_, {"ro", "wait:" + Flag("r"), "connect",
                     "table:" + std::to_string(tables_[0]) + ":10", "lock:0:0:ltS"});
  EXPECT_EQ("session", second.Next().substr(0, 7));
  EXPECT_EQ((Lines{"ok", "granted"}), second.Next(2, 30000));
  Child writer(db_, Open({"wait:" + Flag("r"), "lock:0:0:ltRW", "lock:0:0:ltX", "lock:0:0:ltS",
                          "rec:0:0:1"}));
  EXPECT_EQ("session 1", writer.Next());
  writer.Next(2, 30000);
  EXPECT_EQ((Lines{"refused", "refused", "granted", "granted"}), writer.Next(4, 30000));
}

}  // namespace
}  // namespace engine
