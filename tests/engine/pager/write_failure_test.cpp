// What the page layer leaves behind when a file call fails: every operation that writes to the
// file is run once cleanly to count its writes, resizes and syncs, then once per call with
// exactly that call failing.
// The file must then hold its bytes from before the operation or from after it, the memory
// state must agree with the file, and the next operation must work.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "support/env_files.h"
#include "support/failure_rounds.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::FileBytes;

constexpr char kPath[] = "/db.abs";

// A run of free-space map operations on a database prepared by `setup`. `run` calls `step()`
// after each operation that returned: each one is all or nothing by itself.
using Step = std::function<void()>;
struct MapCase {
  const char* name;
  uint16_t page_size;
  uint16_t extent;
  std::function<void(DatabaseFreeSpaceManager*)> setup;
  std::function<void(DatabaseFreeSpaceManager*, const Step&)> run;
};

// A database on a memory file behind a fault injector, prepared by the case's setup.
struct MapFixture {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};
  std::unique_ptr<DiskPageManager> pm;

  explicit MapFixture(const MapCase& c) {
    pm = std::make_unique<DiskPageManager>(&faults);
    pm->CreateAndOpenDatabase(kPath, Password{}, c.extent, c.page_size);
    // Reopened shared, so that the test can read the file beside it.
    pm->CloseDatabase();
    bool multi_user = false, repair = false, read_only = false;
    pm->OpenDatabase(kPath, Password{}, &multi_user, /*exclusive=*/false, &repair, &read_only);
    c.setup(pm->FreeSpaceManager());
  }
  std::vector<uint8_t> Bytes() { return FileBytes(mem.get(), kPath); }
};

void AllocateMany(DatabaseFreeSpaceManager* fsm, int n, const Step& step = [] {}) {
  for (int i = 0; i < n; ++i) {
    fsm->GetPage();
    step();
  }
}

// Releases used pages from the top of the file down to `down_to`.
void ReleaseFromTop(DatabaseFreeSpaceManager* fsm, int32_t down_to, const Step& step = [] {}) {
  for (int32_t n = fsm->LastUsedPageNo(); n > down_to; --n) {
    if (fsm->IsSystemPage(n) || !fsm->GetPageUsageFromPFS(n)) continue;
    fsm->FreePage(n);
    step();
  }
}

// With 56-byte pages and 3-page extents: D = 16, P = 128 pages per PFS page, E = 192 pages per
// EAM page; PFS pages at 0 and 128, EAM pages at 1 and 192.
const MapCase kMapCases[] = {
    {"first allocation creates the maps", 4096, 8, [](auto*) {},
     [](auto* f, const Step& s) { AllocateMany(f, 1, s); }},
    {"allocation from free pages", 4096, 8, [](auto* f) { AllocateMany(f, 2); },
     [](auto* f, const Step& s) { AllocateMany(f, 1, s); }},
    {"allocation that grows the file", 4096, 8, [](auto* f) { AllocateMany(f, 4); },
     [](auto* f, const Step& s) { AllocateMany(f, 1, s); }},
    {"growth that creates PFS and EAM pages", 56, 3, [](auto* f) { AllocateMany(f, 110); },
     [](auto* f, const Step& s) { AllocateMany(f, 100, s); }},
    {"release without shrinking", 4096, 8, [](auto* f) { AllocateMany(f, 4); },
     [](auto* f, const Step& s) {
       f->FreePage(3);
       s();
     }},
    {"release that shrinks the file", 4096, 8, [](auto* f) { AllocateMany(f, 5); },
     [](auto* f, const Step& s) {
       f->FreePage(6);
       s();
     }},
    {"releases that cut off map pages", 56, 3, [](auto* f) { AllocateMany(f, 200); },
     [](auto* f, const Step& s) { ReleaseFromTop(f, 100, s); }},
    {"truncation after the last used page", 56, 3,
     [](auto* f) {
       AllocateMany(f, 200);
       ReleaseFromTop(f, 100);
       AllocateMany(f, 60);
       for (int32_t n = 150; n < 300; ++n) {
         if (n < f->TotalPageCount() && !f->IsSystemPage(n) && f->GetPageUsageFromPFS(n)) {
           f->FreePage(n);
         }
       }
     },
     [](auto* f, const Step& s) {
       f->Truncate();
       s();
     }},
};

class MapWriteFailureTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapWriteFailureTest, EveryFailingCallLeavesTheFileAsBeforeOrAfter) {
  const MapCase& c = GetParam();
  SCOPED_TRACE(c.name);
  // The clean run: the file after each operation, and how many calls of each kind it took.
  std::vector<std::vector<uint8_t>> states;
  testing::CallCounts counts;
  {
    MapFixture clean(c);
    states.push_back(clean.Bytes());
    ASSERT_FALSE(states.back().empty());
    counts = testing::CountCalls(clean.faults, [&] {
      c.run(clean.pm->FreeSpaceManager(), [&] { states.push_back(clean.Bytes()); });
    });
  }
  ASSERT_GT(counts.writes, 0);
  ASSERT_GT(states.size(), 1u);
  // The phase is the number of whole operations done before the failing one.
  testing::RunFailureRounds<MapFixture>(
      counts, [&] { return std::make_unique<MapFixture>(c); },
      [](MapFixture& f) -> FaultInjectionEnv& { return f.faults; },
      [&](MapFixture& f, testing::Progress& progress) {
        c.run(f.pm->FreeSpaceManager(), [&] { ++progress.phase; });
      },
      [&](MapFixture& run, const testing::FailureRound& round) {
        if (!round.failed) return;
        const size_t done = static_cast<size_t>(round.phase);
        ASSERT_LT(done + 1, states.size());
        // The failing operation left the file exactly as the operations before it had.
        const std::vector<uint8_t> now = run.Bytes();
        EXPECT_TRUE(now == states[done]) << "after " << done << " whole operations";
        // Memory agrees with the file: the counters, and the next allocation and release work.
        DatabaseFreeSpaceManager* fsm = run.pm->FreeSpaceManager();
        const DBHeader disk = DBHeader::Read(now.data());
        EXPECT_EQ(disk.total_page_count, fsm->TotalPageCount());
        EXPECT_EQ(disk.last_used_page_no, fsm->LastUsedPageNo());
        if (done == 0 && states.size() == 2) {
          // A single operation: retried from where it failed it gives exactly the clean result.
          c.run(fsm, [] {});
          EXPECT_TRUE(run.Bytes() == states[1]) << "retrying gives the clean result";
        }
        const int32_t n = fsm->GetPage();
        EXPECT_FALSE(fsm->IsSystemPage(n));
        EXPECT_TRUE(fsm->GetPageUsageFromPFS(n));
        fsm->FreePage(n);
      });
}

INSTANTIATE_TEST_SUITE_P(Maps, MapWriteFailureTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::to_string(info.index); });

// A table-list change (add, remove, rename) with one of its file calls failing. Fourteen tables fit
// one page of the list. The process then sees the list before or after the change, never a
// half-saved one; later changes work; and the file opens again with the list the process last
// saw. (A commit that fails between two pages of the list leaves the rest in the system session,
// and the next commit completes it on disk.)
struct TableListCase {
  const char* name;
  int tables;
  std::function<void(DiskDatabaseData&)> change;
  std::function<void(std::vector<std::string>&)> expect;  // applied to the list before
};

std::vector<std::string> Names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("T" + std::to_string(i));
  return names;
}

struct TableListDb {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};
  std::unique_ptr<DiskDatabaseData> data;

  explicit TableListDb(int tables) {
    {
      DiskDatabaseData create(kPath, &faults);
      create.CreateDatabase();
    }
    Connect();
    for (int i = 0; i < tables; ++i) data->AddTable(i + 1, "T" + std::to_string(i), -1, -1, -1);
  }
  void Connect() {
    data = std::make_unique<DiskDatabaseData>(kPath, &faults);
    data->ConnectSession(false, false);
  }
};

class TableListWriteFailureTest : public ::testing::TestWithParam<TableListCase> {};

TEST_P(TableListWriteFailureTest, AChangeHoldsWholeOrNotAtAll) {
  const TableListCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const std::vector<std::string> before = Names(c.tables);
  std::vector<std::string> after = before;
  c.expect(after);
  testing::CallCounts counts;
  {
    TableListDb clean(c.tables);
    counts = testing::CountCalls(clean.faults, [&] { c.change(*clean.data); });
    ASSERT_EQ(after, clean.data->GetTablesList());
  }
  ASSERT_GT(counts.writes, 0);
  testing::RunFailureRounds<TableListDb>(
      counts, [&] { return std::make_unique<TableListDb>(c.tables); },
      [](TableListDb& db) -> FaultInjectionEnv& { return db.faults; },
      [&](TableListDb& db, testing::Progress&) { c.change(*db.data); },
      [&](TableListDb& db, const testing::FailureRound&) {
        // What the process sees is read from the file again, not a half-saved list.
        std::vector<std::string> seen;
        ASSERT_EQ(0, CodeOf([&] { seen = db.data->GetTablesList(); }));
        EXPECT_TRUE(seen == before || seen == after);
        // Later changes work, and the file holds exactly what the process saw.
        db.data->AddTable(100, "Later", -1, -1, -1);
        EXPECT_TRUE(db.data->TableExists("Later"));
        std::vector<std::string> expected = seen;
        expected.push_back("Later");
        EXPECT_EQ(expected, db.data->GetTablesList());
        db.Connect();
        EXPECT_EQ(expected, db.data->GetTablesList());
      });
}

const TableListCase kTableListCases[] = {
    {"add to a one-page list", 5, [](auto& d) { d.AddTable(50, "Added", -1, -1, -1); },
     [](auto& l) { l.push_back("Added"); }},
    {"remove from a one-page list", 5, [](auto& d) { d.RemoveTable("T0"); },
     [](auto& l) { l.erase(l.begin()); }},
    {"rename in a one-page list", 5, [](auto& d) { d.RenameTable("T4", "Renamed"); },
     [](auto& l) { l.back() = "Renamed"; }},
    {"add that needs a second page", 14, [](auto& d) { d.AddTable(50, "Added", -1, -1, -1); },
     [](auto& l) { l.push_back("Added"); }},
    {"add to a two-page list", 20, [](auto& d) { d.AddTable(50, "Added", -1, -1, -1); },
     [](auto& l) { l.push_back("Added"); }},
    {"remove from a two-page list", 20, [](auto& d) { d.RemoveTable("T0"); },
     [](auto& l) { l.erase(l.begin()); }},
};

INSTANTIATE_TEST_SUITE_P(TableList, TableListWriteFailureTest, ::testing::ValuesIn(kTableListCases),
                         [](const auto& info) { return std::to_string(info.index); });

// A session that disconnects while another stays connected leaves nothing behind: its
// uncommitted pages are cancelled and the page numbers it allocated go back to the maps.
TEST(DisconnectTest, UncommittedChangesOfADisconnectingSessionAreCancelled) {
  std::unique_ptr<Env> mem = NewMemEnv();
  {
    DiskDatabaseData create(kPath, mem.get());
    create.CreateDatabase();
  }
  DiskDatabaseData data(kPath, mem.get());
  data.SetMultiUser(true);
  const int32_t a = data.ConnectSession(true, false);
  const int32_t b = data.ConnectSession(true, false);
  ASSERT_NE(a, b);
  DiskPageManager* pm = data.PageManager();
  Page* p = pm->AddPage(a, ptTableRecord).Release();
  const int32_t n = p->PageNo();
  p->SetIsDirty(true);
  pm->PutPage(p);
  ASSERT_TRUE(pm->SessionHasChanges(a));
  ASSERT_TRUE(pm->FreeSpaceManager()->GetPageUsageFromPFS(n));
  data.DisconnectSession(a);
  EXPECT_FALSE(pm->SessionHasChanges(a));
  EXPECT_FALSE(pm->FreeSpaceManager()->GetPageUsageFromPFS(n)) << "the number went back";
  // The slot is free again for the next connection.
  EXPECT_EQ(a, data.ConnectSession(true, false));
  data.DisconnectSession(a);
  data.DisconnectSession(b);
}

}  // namespace
}  // namespace engine
