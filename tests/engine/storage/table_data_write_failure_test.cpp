// What a table-definition change leaves behind when one of its file calls fails. Each change
// (create, drop, rename, empty, add and delete an index, rename a field) runs once cleanly to
// count its writes, resizes and syncs, then once per call with exactly that call failing (a
// write or resize together with the file layer's retry of it). Afterwards the session's changes,
// if the failed change left some (a commit that failed rolls the file back and keeps them), are
// committed, and the database, opened again, must be as before the change or as after it: the
// same table list, the same pages in use in the free-space maps, and a clean database check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "support/failure_rounds.h"
#include "support/local_table_env.h"
#include "support/table_data_env.h"

namespace engine {
namespace {

using testing::DatabaseState;
using testing::DefineIndex;
using testing::DefineItems;
using testing::TableDataEnv;
using testing::TableDefinition;

// Two tables: "Items" (with a memo field) holding `rows` rows, and "Other", empty.
void Populate(TableDataEnv& env, int rows) {
  TableDefinition items;
  DefineItems(&items, /*with_memo=*/true);
  env.Create("Items", items);
  auto cursor = env.OpenCursor("Items");
  for (int i = 1; i <= rows; ++i) TableDataEnv::Insert(env.Table("Items"), cursor.get(), i);
  env.Table("Items")->CloseTable(cursor.get());
  TableDefinition other;
  DefineItems(&other);
  env.Create("Other", other);
}

struct ChangeCase {
  const char* name;
  std::function<void(TableDataEnv&)> change;
  int rows = 12;  // of "Items"
  // A row change: after a failure the caller cancels the session's changes (rather than
  // committing what a failed commit kept).
  bool row_change = false;
};

constexpr int kNotesField = 3;

// Runs `change` on a cursor standing on the first row of "Items"; the cursor is closed either way.
void OnFirstRow(TableDataEnv& env, const std::function<void(DiskTableData*, TableCursor*)>& change) {
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = env.Table("Items");
  auto release = [&] {
    if (!cursor->EditRecordBuffer().empty()) {
      t->Blobs()->ClearBlobsInRecordBuffer(cursor->EditRecordBuffer().data(), true);
    }
  };
  try {
    cursor->SetPosition(true, false);
    if (t->GetRecordBuffer(cursor.get(), grmNext) != grrOK) throw std::runtime_error("no row");
    change(t, cursor.get());
  } catch (...) {
    release();
    t->CloseTable(cursor.get());
    throw;
  }
  release();
  t->CloseTable(cursor.get());
}

void AddNameIndex(TableDataEnv& env) {
  auto cursor = env.OpenCursor("Items");
  IndexDef def;
  DefineIndex(&def, "ByName", "Name", true, false);
  try {
    env.Table("Items")->AddIndex(def, cursor.get());
  } catch (...) {
    env.Table("Items")->CloseTable(cursor.get());
    throw;
  }
  env.Table("Items")->CloseTable(cursor.get());
}

const ChangeCase kChanges[] = {
    {"create",
     [](TableDataEnv& env) {
       TableDefinition def;
       DefineItems(&def, true, true);
       env.Create("New", def);
     }},
    {"drop",
     [](TableDataEnv& env) {
       TableCursor cursor(env.session, "Items");
       env.Table("Items")->DeleteTable(&cursor, false);
     }},
    {"rename",
     [](TableDataEnv& env) {
       TableCursor cursor(env.session, "Items");
       env.Table("Items")->RenameTable("Moved", &cursor);
     }},
    {"empty",
     [](TableDataEnv& env) {
       TableCursor cursor(env.session, "Items");
       env.Table("Items")->EmptyTable(&cursor);
     }},
    {"add index", AddNameIndex},
    // Enough rows for an index of several levels, loaded page by page.
    {"add index over many rows", AddNameIndex, 400},
    {"delete index",
     [](TableDataEnv& env) {
       auto cursor = env.OpenCursor("Items");
       DiskTableData* t = env.Table("Items");
       try {
         t->DeleteIndex(t->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID(), cursor.get());
       } catch (...) {
         t->CloseTable(cursor.get());
         throw;
       }
       t->CloseTable(cursor.get());
     }},
    {"rename field", [](TableDataEnv& env) { env.Table("Items")->RenameField("Value", "Amount"); }},
    {"insert",
     [](TableDataEnv& env) {
       // The row comes without its Id: the insert hands it out, and takes it back on failure.
       auto cursor = env.OpenCursor("Items");
       DiskTableData* t = env.Table("Items");
       std::vector<uint8_t> row = TableDataEnv::NewRow(t);
       TableDataEnv::SetInt32(t, row, 1, 99);
       cursor->EditRecordBuffer() = row;
       try {
         t->InsertRecord(cursor.get());
       } catch (...) {
         EXPECT_TRUE(IsRecordFieldNull(cursor->EditRecordBuffer().data(), 0));
         t->CloseTable(cursor.get());
         throw;
       }
       EXPECT_EQ(TableDataEnv::GetInt32(t, cursor->EditRecordBuffer(), 0), 13);
       t->CloseTable(cursor.get());
     },
     12, true},
    {"update with a new memo value",
     [](TableDataEnv& env) {
       OnFirstRow(env, [&](DiskTableData* t, TableCursor* cursor) {
         std::vector<uint8_t> row = cursor->CurrentRecordBuffer();
         TableDataEnv::SetInt32(t, row, 1, 500);
         testing::PostValue(t, row, kNotesField, testing::Pattern(3000, 9), env.mem.get());
         const std::vector<uint8_t> posted = row;
         cursor->EditRecordBuffer() = row;
         try {
           t->UpdateRecord(cursor);
         } catch (...) {
           EXPECT_EQ(cursor->EditRecordBuffer(), posted);  // given back as posted
           throw;
         }
       });
     },
     12, true},
    {"delete",
     [](TableDataEnv& env) {
       OnFirstRow(env, [](DiskTableData* t, TableCursor* cursor) { t->DeleteRecord(cursor); });
     },
     12, true},
};

bool HasPending(PageManager* pm, int32_t session_id) {
  const SessionPageInfo* info = pm->FindSessionInfo(session_id);
  return info != nullptr &&
         (info->dirty_pages.ItemCount() > 0 || !info->removed_page_numbers.empty());
}

class TableDataWriteFailureTest : public ::testing::TestWithParam<ChangeCase> {};

// "Items" with `rows` rows and "Other", committed, on a freshly connected session.
std::unique_ptr<TableDataEnv> Prepared(int rows) {
  auto env = std::make_unique<TableDataEnv>();
  env->Connect();
  Populate(*env, rows);
  env->Reconnect();
  return env;
}

TEST_P(TableDataWriteFailureTest, EveryFailedCallLeavesTheDatabaseAsBeforeOrAsAfter) {
  const ChangeCase& c = GetParam();
  SCOPED_TRACE(c.name);
  DatabaseState before, after;
  testing::CallCounts counts;
  {
    std::unique_ptr<TableDataEnv> env = Prepared(c.rows);
    before = env->State();
    counts = testing::CountCalls(env->faults, [&] { c.change(*env); });
    env->Reconnect();
    after = env->State();
    std::string findings;
    EXPECT_TRUE(env->CheckClean(&findings)) << findings;
  }
  ASSERT_GT(counts.writes, 0);
  ASSERT_GT(counts.syncs, 0);
  ASSERT_NE(before, after);
  testing::RunFailureRounds<TableDataEnv>(
      counts, [&] { return Prepared(c.rows); },
      [](TableDataEnv& env) -> FaultInjectionEnv& { return env.faults; },
      [&](TableDataEnv& env, testing::Progress&) { c.change(env); },
      [&](TableDataEnv& env, const testing::FailureRound& round) {
        // A commit that failed kept the session's changes: the next commit makes them. A failed
        // row change leaves its session's changes for the caller to cancel.
        PageManager* pm = env.db->GetPageManager();
        if (HasPending(pm, kSystemSessionID)) pm->ApplyChanges(kSystemSessionID);
        if (HasPending(pm, env.session)) {
          if (c.row_change) {
            env.Table("Items")->CancelChanges(env.session, false);
          } else {
            pm->ApplyChanges(env.session);
          }
        }
        env.Reconnect();
        const DatabaseState state = env.State();
        EXPECT_TRUE(state == before || state == after)
            << "failed=" << round.failed << " tables=" << state.tables.size()
            << " used=" << state.used_pages.size() << " before=" << before.used_pages.size()
            << " after=" << after.used_pages.size();
        std::string findings;
        EXPECT_TRUE(env.CheckClean(&findings)) << findings;
        // The database goes on working: the change can be made (again) or is already made.
        if (state == before) {
          EXPECT_NO_THROW(c.change(env));
        }
      });
}

// A drop that fails before its commit (here: a page it must read cannot be read) commits nothing
// of what it did: the table stays in the list with every page it had. One that fails inside the
// commit is completed by the next commit.
TEST(TableDataDropFailureTest, FailedReadLeavesTheTableWhole) {
  int reads = 0;
  {
    TableDataEnv env;
    env.Connect();
    Populate(env, 12);
    env.Reconnect();
    const int r0 = env.faults.CallCount(FaultOp::kRead);
    TableCursor cursor(env.session, "Items");
    env.Table("Items")->DeleteTable(&cursor, false);
    reads = env.faults.CallCount(FaultOp::kRead) - r0;
  }
  ASSERT_GT(reads, 0);
  int failures = 0;
  for (int i = 0; i < reads; ++i) {
    SCOPED_TRACE("read " + std::to_string(i) + " of " + std::to_string(reads));
    TableDataEnv env;
    env.Connect();
    Populate(env, 12);
    env.Reconnect();
    const DatabaseState before = env.State();
    env.Reconnect();
    Fault fault;
    fault.op = FaultOp::kRead;
    fault.skip = i;
    fault.times = -1;  // a single failed read is retried by the file layer
    env.faults.AddFault(fault);
    try {
      TableCursor cursor(env.session, "Items");
      env.Table("Items")->DeleteTable(&cursor, false);
      continue;  // the read was not needed after all (or retried)
    } catch (const EngineException&) {
      ++failures;
    }
    env.faults.ClearFaults();
    // Failing inside the commit (after removed pages went back to the maps) keeps the rest for
    // the next commit, which completes the drop; failing before it leaves nothing to commit and
    // the table whole. Never the table listed over freed pages.
    PageManager* pm = env.db->GetPageManager();
    if (HasPending(pm, kSystemSessionID)) pm->ApplyChanges(kSystemSessionID);
    env.Reconnect();
    const DatabaseState state = env.State();
    EXPECT_TRUE(state == before || state.tables == std::vector<std::string>{"Other"})
        << state.tables.size() << " tables, " << state.used_pages.size() << " pages used, "
        << before.used_pages.size() << " before";
    std::string findings;
    EXPECT_TRUE(env.CheckClean(&findings)) << findings;
  }
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, TableDataWriteFailureTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace engine
