// Table and record locks of several sessions of one process, on a database in memory: the
// compatibility table as the file sees it, counting and covering within a session, commit
// conversion and the end of a transaction, the currency reports, and what a failing write,
// lock or unlock leaves behind. Pauses never sleep (HookEnv); a hook acts during them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/database_data.h"
#include "engine/storage/database_table_lock_manager.h"
#include "engine/storage/disk_table_locks.h"
#include "support/env_files.h"
#include "support/hook_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::FileBytes;
using testing::MessageOf;

constexpr char kPath[] = "/locks.abs";
constexpr int32_t kSessions = 4;

class TableLockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      DiskDatabaseData create(kPath, mem_.get());
      create.SetMaxSessionCount(kSessions);
      create.SetMultiUser(true);
      create.CreateDatabase();
    }
    database_ = std::make_unique<DiskDatabase>(kPath, &faults_);
    db_ = &database_->File();
    db_->SetMultiUser(true);
    for (int i = 0; i < 3; ++i) s_[i] = database_->ConnectSession(true, false);
    manager_ = database_->TableLockManager();
    ASSERT_NE(manager_, nullptr);
    manager_->SetUnlockRetry({3, 20});
    manager_->SetCommitLockPolicy(LockRequestPolicy{10, 5}.TableRetry());
    a_ = MakeTable(kSessions, 101);
    b_ = MakeTable(kSessions, 102);
  }

  void TearDown() override {
    hooks_.on_sleep = nullptr;
    faults_.ClearFaults();
  }

  std::unique_ptr<TableLocksFile> MakeTable(int32_t sessions, int32_t table_id) {
    auto file =
        std::make_unique<TableLocksFile>(db_->PageManager(), &db_->PageManager()->File(), table_id);
    file->CreateFile(kSystemSessionID, sessions);
    db_->PageManager()->ApplyChanges(kSystemSessionID);
    return file;
  }

  bool Lock(int session, LockType type, TableLocksFile* file, bool allow = false, int tries = 1) {
    return manager_->LockTable(s_[session], type, allow, 10, tries, file);
  }
  bool Unlock(int session, LockType type, TableLocksFile* file) {
    return manager_->UnlockTable(s_[session], type, false, false, file);
  }
  bool LockRow(int session, TableLocksFile* file, int32_t page_no, int tries = 1) {
    return manager_->LockRecord(s_[session], file, 10, tries, PageItemID{page_no, 3});
  }
  const TableLockItem* Item(int session, LockType type, TableLocksFile* file) {
    items_ = manager_->SessionLocks(s_[session]);
    for (const TableLockItem& item : items_) {
      if (item.type == type && item.locks_file_page_no == file->StartPageNo()) return &item;
    }
    return nullptr;
  }

  std::unique_ptr<Env> mem_ = NewMemEnv();
  testing::HookEnv hooks_{mem_.get()};
  FaultInjectionEnv faults_{&hooks_};
  std::unique_ptr<TableLocksFile> a_, b_;
  std::unique_ptr<DiskDatabase> database_;
  DiskDatabaseData* db_ = nullptr;  // its file side
  DatabaseTableLockManager* manager_ = nullptr;
  int32_t s_[3] = {};
  std::vector<TableLockItem> items_;
};

TEST_F(TableLockManagerTest, SessionsGetDistinctNumbers) {
  EXPECT_EQ(0, s_[0]);
  EXPECT_EQ(1, s_[1]);
  EXPECT_EQ(2, s_[2]);
  EXPECT_EQ(3, db_->GetDBFileConnectionsCount());
}

// The compatibility of the seven lock types, written out here rather than taken from the
// engine's table: 1 = a request of the column's type is granted while another session holds the
// row's type.
constexpr int kExpectedCompatibility[kLockTypeCount][kLockTypeCount] = {
    //  held \ requested: IS  S  SIRW  XIRW  RW  U  X
    /* ltIS   */ {1, 1, 1, 1, 1, 1, 0},
    /* ltS    */ {1, 1, 1, 1, 0, 1, 0},
    /* ltSIRW */ {1, 1, 1, 0, 1, 1, 0},
    /* ltXIRW */ {1, 1, 0, 0, 0, 1, 0},
    /* ltRW   */ {1, 0, 1, 0, 0, 1, 0},
    /* ltU    */ {1, 1, 1, 1, 1, 1, 0},
    /* ltX    */ {0, 0, 0, 0, 0, 0, 0},
};

TEST(LockCompatibilityTest, TheEngineTableIsTheCompatibilityOfTheLockTypes) {
  for (int held = 0; held < kLockTypeCount; ++held) {
    for (int requested = 0; requested < kLockTypeCount; ++requested) {
      const auto h = static_cast<LockType>(held);
      const auto r = static_cast<LockType>(requested);
      EXPECT_EQ(kExpectedCompatibility[held][requested] == 1, IsLockCompatible(h, r))
          << LockTypeName(h) << " held, " << LockTypeName(r) << " requested";
    }
  }
}

// Every pair of the compatibility table, held by one session and requested by another.
TEST_F(TableLockManagerTest, TheFileGrantsExactlyTheCompatiblePairs) {
  for (int held = 0; held < kLockTypeCount; ++held) {
    for (int requested = 0; requested < kLockTypeCount; ++requested) {
      const auto h = static_cast<LockType>(held);
      const auto r = static_cast<LockType>(requested);
      SCOPED_TRACE(std::string(LockTypeName(h)) + " held, " + LockTypeName(r) + " requested");
      ASSERT_TRUE(h == ltU ? LockRow(0, a_.get(), 7) : Lock(0, h, a_.get()));
      const bool granted = r == ltU ? LockRow(1, a_.get(), 8) : Lock(1, r, a_.get());
      EXPECT_EQ(kExpectedCompatibility[held][requested] == 1, granted);
      if (granted) {
        ASSERT_TRUE(r == ltU ? manager_->UnlockRecord(s_[1], a_.get()) : Unlock(1, r, a_.get()));
      }
      ASSERT_TRUE(h == ltU ? manager_->UnlockRecord(s_[0], a_.get()) : Unlock(0, h, a_.get()));
    }
  }
  manager_->CheckNoLocksLeft();
}

TEST_F(TableLockManagerTest, TheCompatibilityTableIsSymmetricAndCoveringFollowsIt) {
  for (int x = 0; x < kLockTypeCount; ++x) {
    for (int y = 0; y < kLockTypeCount; ++y) {
      EXPECT_EQ(kExpectedCompatibility[x][y], kExpectedCompatibility[y][x]) << x << "," << y;
      EXPECT_EQ(kLockCompatibility[x][y], kLockCompatibility[y][x]) << x << "," << y;
    }
  }
  struct Case {
    LockType a, b;
    bool covers;
  };
  const Case cases[] = {
      {.a = ltX, .b = ltIS, .covers = true},      {.a = ltX, .b = ltXIRW, .covers = true},
      {.a = ltS, .b = ltIS, .covers = true},      {.a = ltIS, .b = ltS, .covers = false},
      {.a = ltSIRW, .b = ltIS, .covers = true},   {.a = ltSIRW, .b = ltS, .covers = false},
      {.a = ltXIRW, .b = ltSIRW, .covers = true}, {.a = ltXIRW, .b = ltS, .covers = true},
      {.a = ltXIRW, .b = ltRW, .covers = false},  {.a = ltRW, .b = ltS, .covers = true},
      {.a = ltRW, .b = ltXIRW, .covers = false},  {.a = ltIS, .b = ltX, .covers = false},
      {.a = ltU, .b = ltIS, .covers = false},     {.a = ltX, .b = ltU, .covers = false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.covers, LockCovers(c.a, c.b)) << LockTypeName(c.a) << " over " << LockTypeName(c.b);
  }
}

TEST_F(TableLockManagerTest, AllowXIRWAfterSIRWIsPerRequest) {
  ASSERT_TRUE(Lock(0, ltSIRW, a_.get()));
  EXPECT_FALSE(Lock(1, ltXIRW, a_.get(), /*allow=*/false));
  EXPECT_TRUE(Lock(1, ltXIRW, a_.get(), /*allow=*/true));
  // The other direction knows no exception.
  EXPECT_FALSE(Lock(2, ltSIRW, a_.get(), /*allow=*/true));
}

TEST_F(TableLockManagerTest, RepeatedRequestsCountAndSIRWTwiceIsRefused) {
  ASSERT_TRUE(Lock(0, ltIS, a_.get()));
  ASSERT_TRUE(Lock(0, ltIS, a_.get()));
  EXPECT_EQ(2, Item(0, ltIS, a_.get())->ref_count);
  ASSERT_TRUE(Lock(0, ltSIRW, a_.get()));
  EXPECT_FALSE(Lock(0, ltSIRW, a_.get()));
  ASSERT_TRUE(Unlock(0, ltSIRW, a_.get()));
  ASSERT_TRUE(Unlock(0, ltIS, a_.get()));
  EXPECT_FALSE(Lock(1, ltX, a_.get()));  // one reference of ltIS is left
  ASSERT_TRUE(Unlock(0, ltIS, a_.get()));
  EXPECT_TRUE(Lock(1, ltX, a_.get()));
  ExpectEngineException([&] { Unlock(0, ltIS, a_.get()); }, lock_error::kLockNotFound,
                        "Cannot remove table lock. Lock not found");
  EXPECT_TRUE(manager_->UnlockTable(s_[0], ltIS, false, /*ignore_if_no_lock=*/true, a_.get()));
}

TEST_F(TableLockManagerTest, ACoveringLockAnswersWithoutTheFileOnItsOwnTableOnly) {
  ASSERT_TRUE(Lock(0, ltX, a_.get()));
  ASSERT_TRUE(Lock(0, ltIS, a_.get()));
  ASSERT_TRUE(Lock(0, ltS, a_.get()));
  ASSERT_TRUE(LockRow(0, a_.get(), 5));
  EXPECT_FALSE(Item(0, ltIS, a_.get())->physical);
  EXPECT_FALSE(Item(0, ltS, a_.get())->physical);
  EXPECT_FALSE(Item(0, ltU, a_.get())->physical);
  EXPECT_TRUE(Item(0, ltX, a_.get())->physical);
  // No lock on table B comes from the ltX on table A.
  ASSERT_TRUE(Lock(0, ltIS, b_.get()));
  EXPECT_TRUE(Item(0, ltIS, b_.get())->physical);
  EXPECT_TRUE(Lock(1, ltIS, b_.get()));
  EXPECT_FALSE(Lock(1, ltIS, a_.get()));
}

TEST_F(TableLockManagerTest, ReleasingTheCoveringLockMakesTheCoveredOnesPhysical) {
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get()));
  ASSERT_TRUE(Lock(0, ltSIRW, a_.get()));  // covered
  ASSERT_TRUE(Lock(0, ltS, a_.get()));     // covered
  EXPECT_FALSE(a_->IsTableLockedByAnyOtherSession(s_[1], ltSIRW));
  ASSERT_TRUE(Unlock(0, ltXIRW, a_.get()));
  EXPECT_TRUE(Item(0, ltSIRW, a_.get())->physical);
  EXPECT_TRUE(Item(0, ltS, a_.get())->physical);
  EXPECT_TRUE(a_->IsTableLockedByAnyOtherSession(s_[1], ltSIRW));
  EXPECT_TRUE(a_->IsTableLockedByAnyOtherSession(s_[1], ltS));
  EXPECT_FALSE(Lock(1, ltRW, a_.get()));    // ltS of session 0 is in the file now
  EXPECT_FALSE(Lock(1, ltXIRW, a_.get()));  // and so is its ltSIRW
}

// A record lock recorded under ltX has no byte; when ltX goes, the byte is locked and the row's
// identifier written, so other sessions see which row it is.
TEST_F(TableLockManagerTest, ARecordLockMadePhysicalCarriesItsIdentifier) {
  // Leave another row's identifier in session 0's slot.
  ASSERT_TRUE(LockRow(0, a_.get(), 900));
  ASSERT_TRUE(manager_->UnlockRecord(s_[0], a_.get()));
  ASSERT_TRUE(Lock(0, ltX, a_.get()));
  ASSERT_TRUE(LockRow(0, a_.get(), 42));
  EXPECT_FALSE(Item(0, ltU, a_.get())->physical);
  ASSERT_TRUE(Unlock(0, ltX, a_.get()));
  EXPECT_TRUE(Item(0, ltU, a_.get())->physical);
  EXPECT_EQ(42, a_->SavedRecordID(s_[0]).page_no);
  EXPECT_TRUE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{42, 3}));
  EXPECT_FALSE(LockRow(1, a_.get(), 42));
  EXPECT_FALSE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{900, 3}));
  EXPECT_TRUE(LockRow(1, a_.get(), 900));
}

// The session's own ltX holds the lock file's file lock: releasing another physical lock under
// it must not wait for that lock.
TEST_F(TableLockManagerTest, ReleasingALockUnderTheSessionsOwnLtXDoesNotWait) {
  ASSERT_TRUE(Lock(0, ltS, a_.get()));
  ASSERT_TRUE(LockRow(0, a_.get(), 9));
  ASSERT_TRUE(Lock(0, ltX, a_.get()));
  hooks_.sleeps = 0;
  EXPECT_TRUE(Unlock(0, ltS, a_.get()));
  EXPECT_TRUE(manager_->UnlockRecord(s_[0], a_.get()));
  EXPECT_EQ(0, hooks_.sleeps);
  EXPECT_FALSE(a_->IsTableLockedByAnyOtherSession(s_[1], ltS));
  EXPECT_FALSE(Lock(1, ltIS, a_.get()));
  ASSERT_TRUE(Unlock(0, ltX, a_.get()));
  EXPECT_TRUE(Lock(1, ltRW, a_.get()));
}

// ltXIRW requested once with AllowXIRWAfterSIRW stays "allowing" when requested again without
// it: others may hold ltSIRW, so a record lock under it must reach the file.
TEST_F(TableLockManagerTest, AnXIRWThatAllowedSIRWOnceNeverStandsInForARecordLock) {
  ASSERT_TRUE(Lock(1, ltSIRW, a_.get()));
  ASSERT_TRUE(LockRow(1, a_.get(), 20));
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), false));
  EXPECT_FALSE(LockRow(0, a_.get(), 20));
  ASSERT_TRUE(LockRow(0, a_.get(), 21));
  EXPECT_TRUE(Item(0, ltU, a_.get())->physical);
  EXPECT_TRUE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{21, 3}));
}

TEST_F(TableLockManagerTest, OneRecordLockPerTableAndSession) {
  ASSERT_TRUE(LockRow(0, a_.get(), 1));
  EXPECT_FALSE(LockRow(0, a_.get(), 2));
  EXPECT_TRUE(LockRow(0, b_.get(), 2));
  EXPECT_FALSE(LockRow(1, a_.get(), 1, /*tries=*/3));
  EXPECT_TRUE(LockRow(1, a_.get(), 2));
  EXPECT_FALSE(manager_->UnlockRecord(s_[2], a_.get()));
}

// The attempts of a record lock stop once DelayMS x TryCount milliseconds have passed.
TEST_F(TableLockManagerTest, RecordLockAttemptsStopAtTheirTimeBudget) {
  ASSERT_TRUE(LockRow(0, a_.get(), 1));
  hooks_.sleeps = 0;
  hooks_.on_sleep = [&](uint32_t) { hooks_.slept_ms += 25; };  // other work takes time too
  EXPECT_FALSE(manager_->LockRecord(s_[1], a_.get(), 10, 15, PageItemID{1, 3}));
  EXPECT_LT(hooks_.sleeps, 14);
  hooks_.on_sleep = nullptr;
  hooks_.sleeps = 0;
  EXPECT_FALSE(manager_->LockRecord(s_[1], a_.get(), 10, 15, PageItemID{1, 3}));
  EXPECT_EQ(14, hooks_.sleeps);
}

TEST_F(TableLockManagerTest, ASessionBeyondTheLockFileIsRefusedBeforeAnyByteIsTouched) {
  auto small = MakeTable(/*sessions=*/2, 103);
  const std::string message =
      "Cannot set table lock. Try to repair the database or increase number of allowed "
      "connections";
  // Session 2's ltIS byte would be 0 x 2 + 2: session 0's ltS byte in a file for two sessions.
  ExpectEngineException([&] { Lock(2, ltIS, small.get()); }, lock_error::kSessionBeyondLockFile,
                        message);
  ExpectEngineException([&] { LockRow(2, small.get(), 1); }, lock_error::kSessionBeyondLockFile,
                        message);
  EXPECT_FALSE(small->File().IsRegionLocked(0, small->File().FileSize()));
  EXPECT_TRUE(Lock(0, ltS, small.get()));
  EXPECT_TRUE(Lock(1, ltIS, small.get()));
  ExpectEngineException([&] { small->LockTable(5, ltS); }, lock_error::kSessionBeyondLockFile,
                        message);
}

// Another session of this process holding the table exclusively cannot let go while the opener
// holds the database's critical section: the open fails at once instead of after 50 pauses.
TEST_F(TableLockManagerTest, OpeningATableThisProcessHoldsExclusivelyFailsAtOnce) {
  DiskTableLocks locks_a(manager_, a_.get(), true, "Kunder");
  locks_a.LockForOpen(s_[0], /*exclusive=*/true);
  hooks_.sleeps = 0;
  ExpectEngineException([&] { locks_a.LockForOpen(s_[1], false); }, lock_error::kOpenTableLocked,
                        "Cannot open table 'Kunder'. Table is locked");
  ExpectEngineException([&] { locks_a.LockForOpen(s_[1], true); }, lock_error::kExclusiveOpenLocked,
                        "Cannot access table 'Kunder' in exclusive mode. Table is open by another "
                        "user");
  EXPECT_EQ(0, hooks_.sleeps);
  locks_a.LockForOpen(s_[0], false);  // the holder itself opens further cursors
  locks_a.UnlockAfterClose(s_[0], false);
  locks_a.UnlockAfterClose(s_[0], true);
  locks_a.LockForOpen(s_[1], false);
  // An exclusive open against an ordinary one uses its attempts.
  hooks_.sleeps = 0;
  EXPECT_NE(0, CodeOf([&] { locks_a.LockForOpen(s_[2], true, LockRequestPolicy{100, 4}); }));
  EXPECT_EQ(3, hooks_.sleeps);
  EXPECT_GE(hooks_.slept_ms, 3u * 50u);
  EXPECT_LT(hooks_.slept_ms, 3u * 100u);
  locks_a.UnlockAfterClose(s_[1], false);
}

TEST_F(TableLockManagerTest, SingleUserTablesLockNothing) {
  DiskTableLocks locks(nullptr, a_.get(), false, "T");
  EXPECT_TRUE(locks.LockTable(0, ltX, false, 1, 1));
  EXPECT_TRUE(locks.LockRecord(0, PageItemID{1, 1}, 1, 1));
  EXPECT_FALSE(locks.IsRecordLocked(0, PageItemID{1, 1}));
  locks.LockForOpen(0, true);
  EXPECT_TRUE(Lock(1, ltX, a_.get()));
}

TEST_F(TableLockManagerTest, AnExclusiveDatabaseGrantsEverythingAndRecordsNothing) {
  DatabaseTableLockManager exclusive(kSessions, db_->PageManager(), &hooks_, true);
  EXPECT_TRUE(exclusive.LockTable(0, ltX, false, 1, 1, a_.get()));
  EXPECT_TRUE(exclusive.LockTable(1, ltX, false, 1, 1, a_.get()));
  EXPECT_TRUE(exclusive.LockRecord(1, a_.get(), 1, 1, PageItemID{1, 1}));
  exclusive.CheckNoLocksLeft();
  EXPECT_TRUE(Lock(0, ltX, a_.get()));
}

TEST_F(TableLockManagerTest, CommitConversionTakesRWOverASnapshotOfTheTransactionTables) {
  auto c = MakeTable(kSessions, 104);
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(Lock(0, ltXIRW, b_.get(), true));
  ASSERT_TRUE(Lock(1, ltS, a_.get()));
  int pauses = 0;
  hooks_.on_sleep = [&](uint32_t) {
    // While the manager's section is released: the session's list grows (and its storage
    // moves), and the reader leaves.
    if (++pauses == 1) {
      EXPECT_TRUE(Lock(0, ltXIRW, c.get(), true));
      EXPECT_TRUE(Lock(0, ltIS, c.get()));
      EXPECT_TRUE(Unlock(1, ltS, a_.get()));
    }
  };
  EXPECT_TRUE(manager_->AddRWLocksBeforeCommit(s_[0]));
  EXPECT_EQ(1, pauses);
  EXPECT_NE(nullptr, Item(0, ltRW, a_.get()));
  EXPECT_NE(nullptr, Item(0, ltRW, b_.get()));
  EXPECT_EQ(nullptr, Item(0, ltRW, c.get()));
  manager_->ClearTransactionLocks(s_[0]);
  EXPECT_EQ(nullptr, Item(0, ltXIRW, a_.get()));
  EXPECT_EQ(nullptr, Item(0, ltRW, b_.get()));
  EXPECT_NE(nullptr, Item(0, ltIS, c.get()));
  EXPECT_TRUE(Lock(1, ltS, a_.get()));
}

// A reader that keeps ltS makes the commit fail before anything is written.
TEST_F(TableLockManagerTest, AFailedCommitConversionWritesNothingAndKeepsTheTransaction) {
  const int32_t page_no = [&] {
    PinnedPage page = db_->PageManager()->AddPage(kSystemSessionID, ptTableRecord);
    const int32_t no = page->PageNo();
    page.Reset();
    db_->PageManager()->ApplyChanges(kSystemSessionID);
    return no;
  }();
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(Lock(0, ltXIRW, b_.get(), true));
  ASSERT_TRUE(Lock(1, ltS, b_.get()));
  {
    PinnedPage page = db_->PageManager()->GetPage(s_[0], page_no, true, ptTableRecord);
    std::memset(page->GetPageData(), 0x5A, 16);
    page->SetIsDirty(true);
  }
  const std::vector<uint8_t> before = FileBytes(mem_.get(), kPath);
  ASSERT_FALSE(before.empty());
  ExpectEngineException([&] { db_->Commit(s_[0], true); }, lock_error::kCommitLocksFailed,
                        "Cannot commit changes. Locks of modified tables failed");
  EXPECT_EQ(before, FileBytes(mem_.get(), kPath));
  EXPECT_EQ(nullptr, Item(0, ltRW, a_.get()));
  EXPECT_EQ(nullptr, Item(0, ltRW, b_.get()));
  EXPECT_NE(nullptr, Item(0, ltXIRW, b_.get()));
  // The reader leaves: the commit goes through and the transaction's locks are gone.
  ASSERT_TRUE(Unlock(1, ltS, b_.get()));
  db_->Commit(s_[0], true);
  EXPECT_NE(before, FileBytes(mem_.get(), kPath));
  EXPECT_TRUE(manager_->SessionLocks(s_[0]).empty());
}

// A commit beside a reader that keeps its shared lock waits exactly as its retry policy says,
// pauses included: a bound on the whole wait ends it on time, and without one the attempts do,
// each pause a random half to whole delay. (The wait used to be three hand-written loops; a tool
// that documented 30 s waited 68 s.) The clock is simulated: nothing sleeps.
TEST_F(TableLockManagerTest, TheCommitConversionWaitsAsItsPolicySays) {
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(Lock(1, ltS, a_.get()));
  struct Case {
    LockRetryPolicy policy;
    int sleeps;           // pauses taken
    uint64_t min_ms, max_ms;  // simulated time they took
  };
  const Case cases[] = {
      {{1000, 50, true, 30000}, -1, 30000, 30000 + 49},
      {{1000, 50, true, 1000}, -1, 1000, 1000 + 49},
      {{40, 50, true, 0}, 39, 39 * 25, 39 * 49},
      {{40, 50, false, 0}, 39, 39 * 50, 39 * 50},
      {{1, 50, true, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy.attempts) + " attempts, budget " +
                 std::to_string(c.policy.budget_ms));
    manager_->SetCommitLockPolicy(c.policy);
    hooks_.sleeps = 0;
    const uint64_t started = hooks_.slept_ms;
    EXPECT_FALSE(manager_->AddRWLocksBeforeCommit(s_[0]));
    const uint64_t waited = hooks_.slept_ms - started;
    if (c.sleeps >= 0) {
      EXPECT_EQ(hooks_.sleeps, c.sleeps);
    }
    EXPECT_GE(waited, c.min_ms);
    EXPECT_LE(waited, c.max_ms);
    EXPECT_LE(waited, c.policy.MaxWaitMs());
    EXPECT_EQ(nullptr, Item(0, ltRW, a_.get()));
  }
  ASSERT_TRUE(Unlock(1, ltS, a_.get()));
  manager_->SetCommitLockPolicy({1000, 50, true, 30000});
  hooks_.sleeps = 0;
  EXPECT_TRUE(manager_->AddRWLocksBeforeCommit(s_[0]));
  EXPECT_EQ(hooks_.sleeps, 0);
}

TEST_F(TableLockManagerTest, EndOfTransactionKeepsRecordLocksUnderSIRW) {
  // Edited inside the transaction with AllowXIRWAfterSIRW: the record byte is in the file.
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(LockRow(0, a_.get(), 11));
  // Without it the record lock is only recorded; the end of the transaction writes it out.
  ASSERT_TRUE(Lock(0, ltXIRW, b_.get(), false));
  ASSERT_TRUE(LockRow(0, b_.get(), 12));
  EXPECT_FALSE(Item(0, ltU, b_.get())->physical);
  db_->Rollback(s_[0]);
  for (TableLocksFile* file : {a_.get(), b_.get()}) {
    EXPECT_EQ(nullptr, Item(0, ltXIRW, file));
    ASSERT_NE(nullptr, Item(0, ltSIRW, file));
    EXPECT_TRUE(Item(0, ltSIRW, file)->physical);
    EXPECT_TRUE(Item(0, ltU, file)->physical);
    EXPECT_FALSE(Lock(1, ltXIRW, file, false));
  }
  EXPECT_TRUE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{11, 3}));
  EXPECT_TRUE(manager_->IsRecordLocked(s_[1], b_.get(), PageItemID{12, 3}));
}

TEST_F(TableLockManagerTest, SharedAndReadWriteLocksReachTheCurrencyTracker) {
  DiskTablePagesCacheManager* cache = db_->PageManager()->TablePagesCacheManager();
  int32_t state = 0;
  cache->BeginWorkWithTable(s_[0], a_->TableID());
  ASSERT_TRUE(Lock(0, ltS, a_.get()));
  cache->SetIsMostUpdatedLoaded(s_[0], a_->TableID(), 17);
  EXPECT_TRUE(cache->GetWorkTableState(s_[0], &state));
  EXPECT_EQ(17, state);
  ASSERT_TRUE(Unlock(0, ltS, a_.get()));
  EXPECT_FALSE(cache->GetWorkTableState(s_[0], &state));
  // ltRW taken in a transaction's commit and released with force at its end.
  ASSERT_TRUE(Lock(0, ltXIRW, a_.get(), true));
  ASSERT_TRUE(Lock(0, ltRW, a_.get()));
  ASSERT_TRUE(Lock(0, ltRW, a_.get()));
  cache->SetIsMostUpdatedLoaded(s_[0], a_->TableID(), 18);
  EXPECT_TRUE(cache->GetWorkTableState(s_[0], &state));
  manager_->ClearTransactionLocks(s_[0]);
  EXPECT_FALSE(cache->GetWorkTableState(s_[0], &state));
  ASSERT_TRUE(Lock(0, ltS, a_.get()));
  cache->SetIsMostUpdatedLoaded(s_[0], a_->TableID(), 19);
  EXPECT_TRUE(cache->GetWorkTableState(s_[0], &state));
  EXPECT_EQ(19, state);
  cache->EndWorkWithTable(s_[0], a_->TableID());
}

TEST_F(TableLockManagerTest, ADisconnectingSessionLeavesNoLockBehind) {
  ASSERT_TRUE(Lock(1, ltS, a_.get()));
  ASSERT_TRUE(Lock(1, ltX, b_.get()));
  ASSERT_TRUE(LockRow(1, a_.get(), 3));
  database_->DisconnectSession(s_[1]);
  EXPECT_TRUE(Lock(0, ltX, a_.get()));
  EXPECT_TRUE(Lock(0, ltX, b_.get()));
  // The number comes back and its bytes are free.
  EXPECT_EQ(1, database_->ConnectSession(true, false));
  ASSERT_TRUE(Unlock(0, ltX, a_.get()));
  EXPECT_TRUE(Lock(1, ltS, a_.get()));
}

TEST_F(TableLockManagerTest, LeftoverLocksAreReported) {
  ASSERT_TRUE(Lock(2, ltIS, a_.get()));
  ExpectEngineException([&] { manager_->CheckNoLocksLeft(); }, lock_error::kLocksStillExist,
                        "Some table locks still exist");
  ExpectEngineException([&] { manager_->LockTable(s_[0], ltU, false, 1, 1, a_.get()); },
                        lock_error::kInvalidLockType, "Invalid lock type: 5");
  ExpectEngineException([&] { manager_->LockTable(s_[0], ltS, false, 1, 1, nullptr); },
                        lock_error::kNilLocksFile, "Nil pointer occured");
}

// ---- failures ----

// The identifier write of a record lock fails at once or part-way: no lock is left, neither in
// the list nor in the file, and the next attempt works.
TEST_F(TableLockManagerTest, AFailedIdentifierWriteLeavesNoRecordLock) {
  for (long long cut : {-1LL, 0LL, 3LL}) {
    SCOPED_TRACE(cut);
    faults_.AddFault(
        Fault{.op = FaultOp::kWrite, .file_contains = "", .times = 2, .cut_bytes = cut});
    EXPECT_NE(0, CodeOf([&] { LockRow(0, a_.get(), 77); }));
    faults_.ClearFaults();
    EXPECT_EQ(nullptr, Item(0, ltU, a_.get()));
    EXPECT_FALSE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{77, 3}));
    ASSERT_TRUE(LockRow(1, a_.get(), 77));
    ASSERT_TRUE(manager_->UnlockRecord(s_[1], a_.get()));
  }
  EXPECT_TRUE(LockRow(0, a_.get(), 77));
}

// The covered record lock's identifier cannot be written when ltX goes: ltX stays held and the
// record lock stays recorded, as before the release.
TEST_F(TableLockManagerTest, AFailedWriteWhileReleasingLtXKeepsItHeld) {
  ASSERT_TRUE(Lock(0, ltX, a_.get()));
  ASSERT_TRUE(LockRow(0, a_.get(), 5));
  faults_.AddFault(Fault{.op = FaultOp::kWrite, .file_contains = "", .times = 2});
  EXPECT_NE(0, CodeOf([&] { Unlock(0, ltX, a_.get()); }));
  faults_.ClearFaults();
  ASSERT_NE(nullptr, Item(0, ltX, a_.get()));
  EXPECT_FALSE(Item(0, ltU, a_.get())->physical);
  EXPECT_FALSE(Lock(1, ltIS, a_.get()));
  ASSERT_TRUE(Unlock(0, ltX, a_.get()));
  EXPECT_TRUE(manager_->IsRecordLocked(s_[1], a_.get(), PageItemID{5, 3}));
  EXPECT_TRUE(Lock(1, ltIS, a_.get()));
}

// Whether session 0's lock of `type` on `file` is in force as the file sees it: session 1's ltX
// (which every lock, ltX itself by its file lock, refuses) is refused.
bool HeldInFile(DatabaseTableLockManager* manager, int32_t other, TableLocksFile* file) {
  if (!manager->LockTable(other, ltX, false, 1, 1, file)) return true;
  manager->UnlockTable(other, ltX, false, false, file);
  return false;
}

// Each byte-range lock call of a request refused in turn (the call and the file layer's one
// retry): the request is refused or raises and holds nothing, or is granted and holds the lock;
// the list and the file agree.
TEST_F(TableLockManagerTest, EveryLockCallOfARequestMayFail) {
  for (LockType type : {ltS, ltRW, ltX}) {
    for (int k = 0;; ++k) {
      SCOPED_TRACE(std::string(LockTypeName(type)) + " call " + std::to_string(k));
      const int before = faults_.CallCount(FaultOp::kLock);
      faults_.AddFault(Fault{
          .op = FaultOp::kLock, .file_contains = "", .skip = k, .times = 2, .error = kLockBusy});
      bool granted = false;
      const int code = CodeOf([&] { granted = Lock(0, type, a_.get()); });
      const bool hit = faults_.CallCount(FaultOp::kLock) - before > k;
      faults_.ClearFaults();
      EXPECT_TRUE(code == 0 || code == lock_error::kSetTableLock) << code;
      EXPECT_EQ(granted, Item(0, type, a_.get()) != nullptr);
      EXPECT_EQ(granted, HeldInFile(manager_, s_[1], a_.get()));
      if (granted) {
        ASSERT_TRUE(Unlock(0, type, a_.get()));
      }
      if (!hit) {
        EXPECT_TRUE(granted);
        break;
      }
      ASSERT_LT(k, 50);
    }
  }
}

// Each unlock call of a release refused in turn: the release either completes or reports
// "Cannot unlock table" with the lock still held; the list and the file agree, and a file lock
// taken for the release is never left behind.
TEST_F(TableLockManagerTest, EveryUnlockCallOfAReleaseMayFail) {
  for (LockType type : {ltS, ltX}) {
    for (int k = 0;; ++k) {
      SCOPED_TRACE(std::string(LockTypeName(type)) + " call " + std::to_string(k));
      ASSERT_TRUE(Lock(0, type, a_.get()));
      const int before = faults_.CallCount(FaultOp::kUnlock);
      faults_.AddFault(Fault{
          .op = FaultOp::kUnlock, .file_contains = "", .skip = k, .times = 2, .error = ENOLCK});
      bool released = false;
      const int code = CodeOf([&] { released = Unlock(0, type, a_.get()); });
      const bool hit = faults_.CallCount(FaultOp::kUnlock) - before > k;
      faults_.ClearFaults();
      EXPECT_EQ(released, code == 0);
      if (!released) {
        EXPECT_EQ(lock_error::kUnlockTable, code);
      }
      EXPECT_EQ(!released, Item(0, type, a_.get()) != nullptr);
      EXPECT_EQ(!released, HeldInFile(manager_, s_[1], a_.get()));
      if (!released) {
        ASSERT_TRUE(Unlock(0, type, a_.get()));
      }
      if (!hit) {
        EXPECT_TRUE(released);
        break;
      }
      ASSERT_LT(k, 50);
    }
  }
}

// Creating a lock file with each page write failing in turn: the system session's commit fails,
// its cancel leaves a database on which a new lock file can be made and used.
TEST_F(TableLockManagerTest, CreatingALockFileSurvivesAFailedWriteAtEachWrite) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    const int before = faults_.CallCount(FaultOp::kWrite);
    faults_.AddFault(Fault{.op = FaultOp::kWrite, .file_contains = "", .skip = k, .times = 2});
    std::unique_ptr<TableLocksFile> file;
    const int code = CodeOf([&] { file = MakeTable(kSessions, 200 + k); });
    const bool hit = faults_.CallCount(FaultOp::kWrite) - before > k;
    faults_.ClearFaults();
    if (!hit) {
      ASSERT_EQ(0, code);
      break;
    }
    EXPECT_NE(0, code);
    db_->PageManager()->CancelChanges(kSystemSessionID);
    auto again = MakeTable(kSessions, 300 + k);
    auto reopened =
        std::make_unique<TableLocksFile>(db_->PageManager(), &db_->PageManager()->File(), 300 + k);
    reopened->OpenFile(again->StartPageNo());
    EXPECT_EQ(kSessions, reopened->SessionCount());
    EXPECT_TRUE(Lock(0, ltS, reopened.get()));
    EXPECT_FALSE(Lock(1, ltRW, again.get()));
    ASSERT_TRUE(Unlock(0, ltS, reopened.get()));
    manager_->ForgetLocksFile(reopened.get());
    ASSERT_LT(k, 50);
  }
}

}  // namespace
}  // namespace engine
