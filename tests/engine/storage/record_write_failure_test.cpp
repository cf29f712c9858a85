// What a row change leaves behind when one of its file writes fails. Each change runs as the
// table data runs it: the record manager's operation, the most-updated file, the commit. It is
// run once cleanly to count its writes and resizes, then once per write (and per resize) with
// exactly that call failing. A failure before the commit is followed by what the table data does
// then (the session's pages are cancelled and the counters read again) and must leave the table
// as before; a failure inside the commit is followed by the commit again (the page layer keeps
// the unwritten rest for it) and must leave the table as after. Either way the file, opened
// again, holds the same table, and the next change works.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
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

// Runs the change as the table data does; returns the phase it failed in (-1: none).
int RunChange(TestTable& t, const RowCase& c) {
  int phase = 0;
  try {
    c.change(t);
    phase = 1;
    t.records->WriteMostUpdatedFile(kS);
    phase = 2;
    t.Commit();
    return -1;
  } catch (const std::exception&) {
    return phase;
  }
}

class RecordWriteFailureTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RecordWriteFailureTest, EveryFailingWriteLeavesTheTableAsBeforeOrAfter) {
  const RowCase& c = GetParam();
  TableState before, after;
  int writes = 0, resizes = 0;
  {
    Fixture clean(c.rows);
    before = StateOf(clean.t);
    const int w0 = clean.t.faults.CallCount(FaultOp::kWrite);
    const int r0 = clean.t.faults.CallCount(FaultOp::kSetSize);
    ASSERT_EQ(-1, RunChange(clean.t, c));
    writes = clean.t.faults.CallCount(FaultOp::kWrite) - w0;
    resizes = clean.t.faults.CallCount(FaultOp::kSetSize) - r0;
    after = StateOf(clean.t);
    clean.t.Reopen();
    ASSERT_FALSE(clean.t.repair_needed);
    ASSERT_TRUE(StateOf(clean.t) == after);
  }
  ASSERT_GT(writes, 0);
  ASSERT_FALSE(before == after);
  int failed_before_commit = 0, failed_in_commit = 0;
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSetSize}) {
    const int count = op == FaultOp::kWrite ? writes : resizes;
    for (int k = 0; k < count; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ": call " << k << " of " << count
                   << (op == FaultOp::kWrite ? " writes" : " resizes") << " fails");
      Fixture run(c.rows);
      TestTable& t = run.t;
      // The file layer tries a failed call once more: the call and its retry fail.
      t.faults.AddFault({op, "", k, 2, EIO, -1});
      const int phase = RunChange(t, c);
      t.faults.ClearFaults();
      ASSERT_NE(-1, phase) << "a failed write is never swallowed on the way to success";
      TableState expected;
      if (phase < 2) {
        ++failed_before_commit;
        t.Rollback();
        expected = before;
      } else {
        ++failed_in_commit;
        t.Commit();
        expected = after;
      }
      EXPECT_TRUE(StateOf(t) == expected) << (phase < 2 ? "as before" : "as after");
      t.Reopen();
      EXPECT_TRUE(StateOf(t) == expected) << "the file holds the same table";
      // A commit whose last header write failed has every page on disk but leaves the header
      // saying a write-back was under way: the file is reported for repair until the next
      // commit. A failure before the commit leaves nothing to repair.
      if (phase < 2) {
        EXPECT_FALSE(t.repair_needed);
      }
      // The next change works and holds.
      Add(t, 1000);
      t.records->WriteMostUpdatedFile(kS);
      t.Commit();
      t.Reopen();
      EXPECT_FALSE(t.repair_needed);
      EXPECT_EQ(expected.record_count + 1, t.records->RecordCount());
      EXPECT_EQ(expected.rows.size() + 1, t.Scan().size());
      EXPECT_NO_THROW(t.records->ValidateRecordPageIndex(kS));
    }
  }
  EXPECT_GT(failed_in_commit, 0);
  RecordProperty("failed_before_commit", failed_before_commit);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordWriteFailureTest, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
