// Database components of several processes on one file: front_helper programs (fork/exec), each
// connecting one component and staying connected until killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/front/database.h"
#include "engine/pager/db_header.h"
#include "engine/platform/error_codes.h"
#include "support/child_process.h"
#include "support/database_check.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::ExpectEngineException;
using testing::TempDir;

// One front_helper process connecting one component in `mode`.
class Child : public testing::ChildProcess {
 public:
  Child(const std::string& db, const std::string& mode)
      : ChildProcess({FRONT_HELPER_PATH, db, mode}) {}
  std::string Line(int timeout_ms = 30000) { return Next(timeout_ms); }
};

class MultiProcessFrontTest : public ::testing::Test {
 protected:
  void Create(int32_t max_connections) {
    path_ = dir_.Path() + "/shared.abs";
    Database maker;
    maker.SetDatabaseFileName(path_);
    maker.SetMaxConnections(max_connections);
    maker.CreateDatabase();
  }
  static std::string Connected(int n) { return "connected " + std::to_string(n); }
  static std::string Error(int code) { return "error " + std::to_string(code); }

  TempDir dir_{"velkor-front-mp-"};
  std::string path_;
};

TEST_F(MultiProcessFrontTest, MultiUserAndSingleUserCannotShareTheFile) {
  Create(10);
  Child multi(path_, "multi");
  ASSERT_EQ(multi.Line(), Connected(0));
  Child single(path_, "single");
  EXPECT_EQ(single.Line(), Error(kErrMixedUserModes));
  // The same from a component of this process.
  Database db;
  db.SetDatabaseName("HERE");
  db.SetDatabaseFileName(path_);
  db.SetSilentMode(true);
  ExpectEngineException([&] { db.Open(); }, kErrMixedUserModes,
                        "Cannot open database in multi-user and signle-user mode at the same "
                        "time");
  EXPECT_FALSE(db.Connected());
  // Asked for reading only, the single-user component may read beside them.
  db.SetReadOnly(true);
  db.Open();
  EXPECT_TRUE(db.ReadOnly());
}

TEST_F(MultiProcessFrontTest, TwoMultiUserProcessesGetDifferentSessionNumbers) {
  Create(10);
  Child a(path_, "multi");
  Child b(path_, "multi");
  const std::string first = a.Line();
  const std::string second = b.Line();
  EXPECT_EQ(first.rfind("connected ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("connected ", 0), 0u) << second;
  EXPECT_NE(first, second);
  // A multi-user component of this process takes a third slot.
  Database db;
  db.SetDatabaseName("HERE");
  db.SetDatabaseFileName(path_);
  db.SetMultiUser(true);
  db.Open();
  EXPECT_TRUE(db.Handle()->MultiUser());
  EXPECT_EQ(db.Handle()->SessionID(), 2);
  EXPECT_EQ(db.GetDBFileConnectionsCount(), 3);
}

TEST_F(MultiProcessFrontTest, AKilledProcessFreesItsSlotForTheNext) {
  Create(2);
  auto a = std::make_unique<Child>(path_, "multi");
  ASSERT_EQ(a->Line(), Connected(0));
  Child b(path_, "multi");
  ASSERT_EQ(b.Line(), Connected(1));
  Child refused(path_, "multi");
  EXPECT_EQ(refused.Line(), Error(kErrMaxConnections));
  a->Kill();
  Child next(path_, "multi");
  EXPECT_EQ(next.Line(), Connected(0));
}

// A process killed at random moments while it connects, changes pages in a transaction and
// disconnects, again and again: its transactions are never written, the next connection gives
// back what the dead one had allocated, and the file checks clean.
TEST_F(MultiProcessFrontTest, KilledAtRandomMomentsWhileConnectingAndDisconnecting) {
  Create(10);
  const std::vector<uint8_t> before = testing::ReadAll(path_);
  std::mt19937 random(20261213);
  for (const char* mode : {"cycle-single", "cycle-multi"}) {
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(std::string(mode) + " round " + std::to_string(round));
      {
        Child cycling(path_, mode);
        ASSERT_EQ(cycling.Line(), "cycling");
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
      }  // killed
      // The next connection finds the dead one's slot free and its allocations to give back.
      Database next;
      next.SetDatabaseName("NEXT");
      next.SetDatabaseFileName(path_);
      next.SetMultiUser(std::string(mode) == "cycle-multi");
      next.SetSilentMode(true);
      next.Open();
      next.Close();
      // Nothing of the dead connections is left: no table, no page allocated and not given
      // back; pages the killed transaction grew the file by are free.
      const DatabaseCheckReport report = testing::CheckDatabaseFile(path_);
      EXPECT_TRUE(report.Clean()) << testing::FindingsText(report);
      EXPECT_EQ(report.table_count, 0);
      EXPECT_EQ(report.abandoned_pages, 0);
      EXPECT_EQ(report.uncommitted_pages, 0);
      const std::vector<uint8_t> now = testing::ReadAll(path_);
      EXPECT_EQ(now[DBHeader::kOffsetWriteChangesState], kWriteChangesConsistent);
      // The crypto header, lock bytes and last object identifier: no object was made.
      constexpr size_t kPrologueEnd =
          kDBHeaderSize + kCryptoHeaderSize + kLockedBytesSize + kLastObjectIDSize;
      EXPECT_EQ(
          std::vector<uint8_t>(now.begin() + kDBHeaderSize, now.begin() + kPrologueEnd),
          std::vector<uint8_t>(before.begin() + kDBHeaderSize, before.begin() + kPrologueEnd));
    }
  }
}

}  // namespace
}  // namespace engine
