// What a row change leaves behind when one of its file calls fails. Each change runs as the
// table data runs it: the record manager's operation, the most-updated file, the commit. It is
// run once cleanly to count its writes, resizes and syncs, then once per call of each kind with
// exactly that call failing. A failure before the commit is followed by what the table data does
// then (the session's pages are cancelled and the counters read again) and must leave the table
// as before; a failure inside the commit (which rolls the file back from its journal and keeps
// the session's changes) is followed by the commit again and must leave the table as after.
// Either way the file, opened again, holds the same table, and the next change works.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "support/failure_rounds.h"
#include "support/test_files.h"
#include "support/test_table.h"

namespace engine {
namespace {

using testing::AddField;
using testing::TestTable;

constexpr int32_t kS = TestTable::kSession;

void Rows(FieldDefs& defs) {
  AddField(defs, "Id", aftAutoInc);
  AddField(defs, "Value", aftInteger);
  AddField(defs, "Name", aftString, 100);
}

// The table as a session sees it: counters and every row in order.
struct TableState {
  int64_t record_count = 0;
  int32_t table_state = 0;
  std::vector<int64_t> counters;
  std::vector<std::vector<int32_t>> rows;  // page, slot, Id, Value
  bool operator==(const TableState&) const = default;
};

TableState StateOf(TestTable& t) {
  TableState s;
  s.record_count = t.records->RecordCount();
  s.table_state = t.records->TableState();
  s.counters = t.fields->LastAutoIncValues();
  for (const auto& [id, row] : t.Scan()) {
    s.rows.push_back({id.page_no, id.page_item_no, t.GetInt32(row, 0), t.GetInt32(row, 1)});
  }
  return s;
}

PageItemID NthRow(TestTable& t, size_t n) { return t.Scan().at(n).first; }

void Add(TestTable& t, int32_t value) {
  std::vector<uint8_t> row = t.NewRow();
  t.SetInt32(row, 1, value);
  t.fields->ApplyAutoincsToRecordBuffer(nullptr, row.data());
  PageItemID id;
  if (!t.records->AddRecord(kS, row.data(), &id)) throw std::runtime_error("add failed");
}

struct RowCase {
  const char* name;
  int rows;  // committed before the change
  std::function<void(TestTable&)> change;
};

const RowCase kRowCases[] = {
    {"add to an empty table", 0, [](TestTable& t) { Add(t, 100); }},
    {"add to a page with room", 2, [](TestTable& t) { Add(t, 100); }},
    {"add that starts a new page", 4, [](TestTable& t) { Add(t, 100); }},
    {"update", 3,
     [](TestTable& t) {
       std::vector<uint8_t> row = t.NewRow();
       t.SetInt32(row, 0, 50);
       t.SetInt32(row, 1, 500);
       if (!t.records->UpdateRecord(kS, row.data(), NthRow(t, 1))) {
         throw std::runtime_error("update failed");
       }
     }},
    {"delete", 3,
     [](TestTable& t) {
       if (!t.records->DeleteRecord(kS, NthRow(t, 1))) throw std::runtime_error("delete failed");
     }},
    {"delete of a page's last row", 5,
     [](TestTable& t) {
       if (!t.records->DeleteRecord(kS, NthRow(t, 4))) throw std::runtime_error("delete failed");
     }},
    {"empty", 9, [](TestTable& t) { t.records->Empty(kS); }},
};

// A table with `rows` committed rows.
struct Fixture {
  TestTable t{Rows, 512};
  explicit Fixture(int rows) {
    t.Create();
    for (int i = 0; i < rows; ++i) Add(t, i + 1);
    t.records->WriteMostUpdatedFile(kS);
    t.Commit();
  }
};

// Runs the change as the table data does: phase 0 the change, 1 the most-updated file, 2 the
// commit.
void RunChange(TestTable& t, const RowCase& c, testing::Progress& progress) {
  c.change(t);
  progress.phase = 1;
  t.records->WriteMostUpdatedFile(kS);
  progress.phase = 2;
  t.Commit();
}

class RecordWriteFailureTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RecordWriteFailureTest, EveryFailingCallLeavesTheTableAsBeforeOrAfter) {
  const RowCase& c = GetParam();
  SCOPED_TRACE(c.name);
  TableState before, after;
  testing::CallCounts counts;
  {
    Fixture clean(c.rows);
    before = StateOf(clean.t);
    testing::Progress progress;
    counts = testing::CountCalls(clean.t.faults, [&] { RunChange(clean.t, c, progress); });
    after = StateOf(clean.t);
    clean.t.Reopen();
    ASSERT_FALSE(clean.t.repair_needed);
    ASSERT_TRUE(StateOf(clean.t) == after);
  }
  ASSERT_GT(counts.writes, 0);
  ASSERT_GT(counts.syncs, 0);
  ASSERT_FALSE(before == after);
  const testing::FailureLoopSummary summary = testing::RunFailureRounds<Fixture>(
      counts, [&] { return std::make_unique<Fixture>(c.rows); },
      [](Fixture& f) -> FaultInjectionEnv& { return f.t.faults; },
      [&](Fixture& f, testing::Progress& progress) { RunChange(f.t, c, progress); },
      [&](Fixture& f, const testing::FailureRound& round) {
        TestTable& t = f.t;
        TableState expected;
        if (round.phase < 2) {
          t.Rollback();
          expected = before;
        } else {
          t.Commit();
          expected = after;
        }
        EXPECT_TRUE(StateOf(t) == expected) << (round.phase < 2 ? "as before" : "as after");
        t.Reopen();
        EXPECT_TRUE(StateOf(t) == expected) << "the file holds the same table";
        // A failure before the commit leaves nothing to repair; so does one inside it, which
        // the commit rolls back from its journal (or, after its commit point, leaves whole).
        EXPECT_FALSE(t.repair_needed);
        // The next change works and holds.
        Add(t, 1000);
        t.records->WriteMostUpdatedFile(kS);
        t.Commit();
        t.Reopen();
        EXPECT_FALSE(t.repair_needed);
        EXPECT_EQ(expected.record_count + 1, t.records->RecordCount());
        EXPECT_EQ(expected.rows.size() + 1, t.Scan().size());
        EXPECT_NO_THROW(t.records->ValidateRecordPageIndex(kS));
      });
  EXPECT_GT(summary.InPhase(2), 0);
  RecordProperty("failed_before_commit", summary.InPhase(0) + summary.InPhase(1));
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordWriteFailureTest, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
