// What a row change with BLOB values leaves behind when one of its file calls fails. Each change
// runs as the table data runs it (the row's BLOBs, the record, the most-updated file, the commit),
// once cleanly to count its writes, resizes and syncs, then once per call of each kind with exactly
// that call failing. A failure before the commit is followed by what the table data does then
// (the row's cache entries released, the session's pages cancelled, the counters read again) and
// must leave the table as before; a failure inside the commit is followed by the commit again
// and must leave the table as after. Either way the file, opened again, holds the same table,
// checks clean, and the next change works.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/platform/scope_guard.h"
#include "support/blob_table.h"
#include "support/database_check.h"
#include "support/failure_rounds.h"

namespace engine {
namespace {

using testing::BlobTable;
using testing::FindingsText;

constexpr int32_t kS = BlobTable::kSession;
constexpr int kData = BlobTable::kData;
constexpr int kText = BlobTable::kText;

std::vector<uint8_t> Value(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 13);
  return v;
}

// The table as a session sees it: every row with both values, and the pages in use.
struct TableState {
  std::vector<std::vector<uint8_t>> rows;  // id, then Data, then Text
  int32_t used_pages = 0;
  bool operator==(const TableState&) const = default;
};

TableState StateOf(BlobTable& t) {
  TableState s;
  for (auto& [id, row] : t.Scan()) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(t.GetId(row))};
    for (int f : {kData, kText}) {
      const std::vector<uint8_t> v = t.ReadValue(row, f);
      r.push_back(static_cast<uint8_t>(v.size() >> 8));
      r.insert(r.end(), v.begin(), v.end());
      t.blobs->ClearBlobInRecordBuffer(row.data(), f, true);
    }
    s.rows.push_back(std::move(r));
  }
  s.used_pages = t.UsedPageCount();
  return s;
}

// Posts values and writes the row; on failure the row's entries are released as a cancel does.
void PostAndWrite(BlobTable& t, std::vector<uint8_t>& row, const std::vector<uint8_t>* data,
                  const std::vector<uint8_t>* text, const PageItemID* update) {
  ScopeGuard release([&] {
    t.blobs->ClearBlobInRecordBuffer(row.data(), kData, true);
    t.blobs->ClearBlobInRecordBuffer(row.data(), kText, true);
  });
  if (data) t.PostValue(row, kData, *data);
  if (text) t.PostValue(row, kText, *text);
  if (update) {
    t.Update(row, *update);
  } else {
    t.Insert(row);
  }
}

PageItemID NthRow(BlobTable& t, size_t n) { return t.Scan().at(n).first; }

void InsertRow(BlobTable& t, int32_t id, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& text) {
  std::vector<uint8_t> row = t.NewRow();
  t.SetId(row, id);
  PostAndWrite(t, row, &data, &text, nullptr);
}

void UpdateRow(BlobTable& t, size_t n, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& text) {
  const PageItemID id = NthRow(t, n);
  std::vector<uint8_t> row = t.Read(id);
  PostAndWrite(t, row, &data, &text, &id);
}

struct BlobCase {
  const char* name;
  std::function<void(BlobTable&)> change;
};

const BlobCase kBlobCases[] = {
    {"insert small values", [](BlobTable& t) { InsertRow(t, 9, Value(50, 1), Value(300, 2)); }},
    {"insert large values", [](BlobTable& t) { InsertRow(t, 9, Value(3000, 3), Value(1990, 4)); }},
    {"replace large with small and small with large",
     [](BlobTable& t) { UpdateRow(t, 0, Value(20, 5), Value(2500, 6)); }},
    {"empty both values", [](BlobTable& t) { UpdateRow(t, 1, {}, {}); }},
    {"delete a row with a large value", [](BlobTable& t) { t.Delete(NthRow(t, 0)); }},
    {"delete the last small entries of a page", [](BlobTable& t) { t.Delete(NthRow(t, 2)); }},
    {"empty the table",
     [](BlobTable& t) {
       t.blobs->Empty(kS);
       t.records->Empty(kS);
     }},
};

// Three committed rows: large + small, small + small, and a row whose small values stand alone
// on a page of their own (written after the first page filled).
struct Fixture {
  BlobTable t;
  Fixture() {
    t.Create();
    InsertRow(t, 1, Value(2500, 10), Value(100, 11));
    InsertRow(t, 2, Value(200, 12), Value(300, 13));
    InsertRow(t, 3, Value(400, 14), Value(10, 15));
    t.Commit();
  }
};

// Runs the change as the table data does: phase 0 the change, 1 the most-updated file, 2 the
// commit.
void RunChange(BlobTable& t, const BlobCase& c, testing::Progress& progress) {
  c.change(t);
  progress.phase = 1;
  t.records->WriteMostUpdatedFile(kS);
  progress.phase = 2;
  t.data->Commit(kS, true);
}

class BlobWriteFailureTest : public ::testing::TestWithParam<BlobCase> {};

TEST_P(BlobWriteFailureTest, EveryFailingCallLeavesTheTableAsBeforeOrAfter) {
  const BlobCase& c = GetParam();
  SCOPED_TRACE(c.name);
  TableState before, after;
  testing::CallCounts counts;
  {
    Fixture clean;
    before = StateOf(clean.t);
    testing::Progress progress;
    counts = testing::CountCalls(clean.t.faults, [&] { RunChange(clean.t, c, progress); });
    after = StateOf(clean.t);
    clean.t.Reopen();
    ASSERT_TRUE(StateOf(clean.t) == after);
    const DatabaseCheckReport report = clean.t.Check();
    ASSERT_TRUE(report.Clean()) << FindingsText(report);
  }
  ASSERT_GT(counts.writes, 0);
  ASSERT_GT(counts.syncs, 0);
  ASSERT_FALSE(before == after);
  const testing::FailureLoopSummary summary = testing::RunFailureRounds<Fixture>(
      counts, [] { return std::make_unique<Fixture>(); },
      [](Fixture& f) -> FaultInjectionEnv& { return f.t.faults; },
      [&](Fixture& f, testing::Progress& progress) { RunChange(f.t, c, progress); },
      [&](Fixture& f, const testing::FailureRound& round) {
        BlobTable& t = f.t;
        EXPECT_EQ(t.blobs->CacheList().Count(), 0u);
        TableState expected;
        if (round.phase < 2) {
          t.Rollback();
          expected = before;
        } else {
          t.data->Commit(kS, true);
          expected = after;
        }
        EXPECT_TRUE(StateOf(t) == expected) << (round.phase < 2 ? "as before" : "as after");
        t.Reopen();
        EXPECT_TRUE(StateOf(t) == expected) << "the file holds the same table";
        const DatabaseCheckReport report = t.Check();
        EXPECT_TRUE(report.Clean()) << FindingsText(report);
        // The next change works and holds.
        InsertRow(t, 50, Value(1500, 20), Value(60, 21));
        t.Commit();
        t.Reopen();
        EXPECT_EQ(expected.rows.size() + 1, t.Scan().size());
        const DatabaseCheckReport next = t.Check();
        EXPECT_TRUE(next.Clean()) << FindingsText(next);
      });
  EXPECT_GT(summary.InPhase(2), 0);
  RecordProperty("writes", counts.writes);
  RecordProperty("failed_in_commit", summary.InPhase(2));
}

INSTANTIATE_TEST_SUITE_P(Blobs, BlobWriteFailureTest, ::testing::ValuesIn(kBlobCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
