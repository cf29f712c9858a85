// Connecting and disconnecting a database component with each write, resize and sync of the file
// layer failing in turn: the file is left as before (an open transaction is never written), the
// registry holds nothing of the failed connection, and the next connection works.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/front/database.h"
#include "engine/pager/db_header.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/storage.h"
#include "support/database_check.h"
#include "support/failure_rounds.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::FailureRound;
using testing::Progress;
using testing::ReadAll;
using testing::TempDir;

struct Fixture {
  TempDir dir{"velkor-front-fail-"};
  FaultInjectionEnv faults{Env::Default()};
  std::string path;
  std::vector<uint8_t> before;
  size_t listed = 0;

  Fixture() {
    path = dir.Path() + "/fail.abs";
    Database maker;
    maker.SetDatabaseFileName(path);
    maker.SetMaxConnections(8);
    maker.SetSynchronousWrites(false);
    maker.CreateDatabase();
    before = ReadAll(path);
    listed = DatabaseDataList::Instance().Count();
  }
};

// Connects, leaves a transaction open with a new page in it, and disconnects.
void ConnectWorkDisconnect(Fixture& f, bool multi_user, Progress& progress) {
  Database db;
  db.SetDatabaseName("FAIL");
  db.SetDatabaseFileName(f.path);
  db.SetMultiUser(multi_user);
  db.SetSilentMode(true);
  db.SetEnv(&f.faults);
  db.Open();
  progress.phase = 1;
  db.StartTransaction();
  LocalSession* h = db.LocalHandle();
  DiskPageManager* pm = h->Disk()->GetDiskPageManager();
  Page* page = pm->AddPage(h->SessionID(), ptTableRecord).Release();
  page->GetPageData()[0] = 0x5A;
  pm->PutPage(page);
  progress.phase = 2;
  db.Close();
}

void RunRounds(bool multi_user) {
  Fixture clean;
  Progress progress;
  const testing::CallCounts counts = testing::CountCalls(
      clean.faults, [&] { ConnectWorkDisconnect(clean, multi_user, progress); });
  EXPECT_EQ(ReadAll(clean.path), clean.before);
  testing::RunFailureRounds<Fixture>(
      counts, [] { return std::make_unique<Fixture>(); },
      [](Fixture& f) -> FaultInjectionEnv& { return f.faults; },
      [&](Fixture& f, Progress& p) { ConnectWorkDisconnect(f, multi_user, p); },
      [&](Fixture& f, const FailureRound&) {
        EXPECT_EQ(DatabaseDataList::Instance().Count(), f.listed);
        testing::ExpectDatabaseClean(f.path);
        // The next connection (without faults) gives back whatever the failed one left
        // allocated, and the file is as before.
        Progress again;
        ConnectWorkDisconnect(f, multi_user, again);
        // Byte for byte as before, but for the header's State: when the failed disconnection
        // could not empty its slot's record, the next connection gave the slot's pages back in a
        // commit of its own, which raised it.
        std::vector<uint8_t> now = ReadAll(f.path);
        ASSERT_EQ(now.size(), f.before.size());
        std::vector<uint8_t> expected = f.before;
        std::copy_n(now.begin() + DBHeader::kOffsetState, 4,
                    expected.begin() + DBHeader::kOffsetState);
        EXPECT_EQ(now, expected);
        testing::ExpectDatabaseClean(f.path);
      });
}

TEST(ConnectFailureTest, SingleUserConnectionAtEachFailingCall) { RunRounds(false); }

TEST(ConnectFailureTest, MultiUserConnectionAtEachFailingCall) { RunRounds(true); }

}  // namespace
}  // namespace engine
