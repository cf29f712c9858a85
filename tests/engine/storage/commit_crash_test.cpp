// Commits cut off by a crash at every write. A table with BLOB values holds the content; one
// commit changes it (a row updated with a new BLOB, a row deleted, a row inserted), so that the
// commit writes data pages, releases pages in the maps and rewrites the header. The commit is run
// once cleanly to count its writes; then, for each write k, the commit is run again and the
// process "dies" after k writes (every later write is dropped) and, in the other modes, the
// machine dies too (every write not yet synced is lost, or each is kept, lost or torn at a
// sector boundary at random). After each crash the database opens without RepairNeeded and its
// rows are exactly those before the commit or those after it. After a process crash the check is
// clean (opening gave back the pages the dead transaction had allocated); after a machine crash
// it finds at most such pages (their marks lost with the unsynced writes), which
// `check --repair` returns to the maps.
//
// The small two run again on a file open exclusively, where the allocations' map and header
// writes wait for the commit. Also: allocations of a session that never commits, cut off by a
// machine crash.
//
// Sizes: commits of about 1, 100 and 10,000 written pages. The small two crash at every write.
// The large one (512-byte pages; about 10,000 page writes in runs of up to 256 pages, after the
// release of a few hundred removed pages in the maps) crashes at its first 4 writes (the journal
// phase: images and journal header; the header with WriteChangesState 1; the first release), at
// its last 4 and after the last (the last page runs, the header, the journal's invalidation),
// and at 4 points evenly spaced between; the machine-crash modes take every other (lost) and
// every third (torn) of those points. Each run rewrites ten thousand pages, and the sanitizer
// build runs these tests too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/journal.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/database_check.h"
#include "support/blob_table.h"
#include "support/database_check.h"
#include "support/journal_probe.h"

namespace engine {
namespace {

using testing::BlobTable;
using testing::FindingsText;
using testing::JournalHoldsACommit;

enum class Crash { kProcess, kMachineLosesAll, kMachineTears };

const char* CrashName(Crash c) {
  switch (c) {
    case Crash::kProcess:
      return "process dies";
    case Crash::kMachineLosesAll:
      return "machine dies, unsynced writes lost";
    default:
      return "machine dies, unsynced writes torn";
  }
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Rows by Id: the BLOB value of each.
using Content = std::map<int32_t, std::vector<uint8_t>>;

struct CommitCase {
  const char* name;
  size_t old_a;  // BLOB bytes of row 1 before; of row 2 (deleted by the commit)
  size_t old_b;
  size_t new_a;  // BLOB bytes of row 1 after; of row 3 (inserted by the commit); 0: no BLOB change
  size_t new_c;
  uint16_t page_size;
  bool exclusive = false;  // opened with no sharing: allocations batched until the commit
};

// One database on a fault-injecting memory file, with the state before the commit and the
// commit's changes made but not committed.
struct Scenario {
  const CommitCase& c;
  BlobTable t;
  Content before, after;
  PageItemID a_id, b_id;

  // Gives back the row's BLOB cache entries (as a cursor does when it leaves the row).
  void Done(std::vector<uint8_t>& row) {
    t.blobs->ClearBlobInRecordBuffer(row.data(), BlobTable::kData, true);
    t.blobs->ClearBlobInRecordBuffer(row.data(), BlobTable::kText, true);
  }

  explicit Scenario(const CommitCase& cc) : c(cc), t({}, cc.page_size) {
    t.exclusive = cc.exclusive;
    t.Create();
    std::vector<uint8_t> a = t.NewRow(), b = t.NewRow();
    t.SetId(a, 1);
    t.PostValue(a, BlobTable::kData, Pattern(1, c.old_a));
    a_id = t.Insert(a);
    t.SetId(b, 2);
    t.PostValue(b, BlobTable::kData, Pattern(2, c.old_b));
    b_id = t.Insert(b);
    Done(a);
    Done(b);
    t.Commit();
    before = {{1, Pattern(1, c.old_a)}, {2, Pattern(2, c.old_b)}};
  }

  void MakeChanges() {
    std::vector<uint8_t> a = t.Read(a_id);
    if (c.new_a == 0) {
      // Only the row's own page changes: the Id moves from 1 to 11.
      t.SetId(a, 11);
      t.Update(a, a_id);
      Done(a);
      after = before;
      after.erase(1);
      after[11] = Pattern(1, c.old_a);
      return;
    }
    t.PostValue(a, BlobTable::kData, Pattern(3, c.new_a));
    t.Update(a, a_id);
    Done(a);
    t.Delete(b_id);
    std::vector<uint8_t> row = t.NewRow();
    t.SetId(row, 3);
    t.PostValue(row, BlobTable::kData, Pattern(4, c.new_c));
    t.Insert(row);
    Done(row);
    after = {{1, Pattern(3, c.new_a)}, {3, Pattern(4, c.new_c)}};
  }

  Content Read() {
    Content content;
    for (auto& [id, row] : t.Scan()) {
      content[t.GetId(row)] = t.ReadValue(row, BlobTable::kData);
      Done(row);
    }
    return content;
  }
};

// The writes to crash at: all of them up to `all`; for more, the first and last `edge` ones
// (the journal phase, the header and the map releases of removed pages come first; the last
// page runs, the header and the journal's invalidation last) and `stride` points between.
std::vector<int> SampleWrites(int writes, int all, int edge, int stride_points) {
  std::vector<int> ks;
  // k == writes: the crash comes after the last write (the journal's invalidation).
  if (writes <= all) {
    for (int k = 0; k <= writes; ++k) ks.push_back(k);
    return ks;
  }
  for (int k = 0; k < edge; ++k) ks.push_back(k);
  const int step = std::max(1, (writes - 2 * edge) / stride_points);
  for (int k = edge; k < writes - edge; k += step) ks.push_back(k);
  for (int k = writes - edge; k <= writes; ++k) ks.push_back(k);
  return ks;
}

class CommitCrashTest : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitCrashTest, EveryCrashLeavesTheContentBeforeOrAfterAndTheFileWhole) {
  const CommitCase& c = GetParam();
  int writes = 0;
  {
    Scenario clean(c);
    clean.MakeChanges();
    const int w0 = clean.t.faults.CallCount(FaultOp::kWrite);
    clean.t.Commit();
    writes = clean.t.faults.CallCount(FaultOp::kWrite) - w0;
    clean.t.Reopen();
    ASSERT_EQ(clean.after, clean.Read());
    {
      const DatabaseCheckReport r = clean.t.Check();
      EXPECT_TRUE(r.Clean()) << FindingsText(r);
    }
  }
  ASSERT_GT(writes, 3);
  const std::vector<int> ks = SampleWrites(writes, 400, 4, 4);
  RecordProperty("writes", writes);
  RecordProperty("crash_points", static_cast<int>(ks.size()));
  int saw_before = 0, saw_after = 0;
  for (Crash crash : {Crash::kProcess, Crash::kMachineLosesAll, Crash::kMachineTears}) {
    for (size_t at = 0; at < ks.size(); ++at) {
      const int k = ks[at];
      // A sampled (large) commit loses its unsynced writes at every other point and tears them
      // at every third: each run rewrites ten thousand pages.
      if (writes > 400 && crash == Crash::kMachineLosesAll && at % 2 == 1) continue;
      if (writes > 400 && crash == Crash::kMachineTears && at % 3 != 0) continue;
      SCOPED_TRACE(::testing::Message() << c.name << ", " << CrashName(crash) << " after write "
                                        << k << " of " << writes);
      Scenario s(c);
      s.MakeChanges();
      s.t.faults.TrackUnsyncedWrites(crash != Crash::kProcess);
      s.t.faults.CrashAfterWrites(k);
      try {
        s.t.Commit();
      } catch (const EngineException&) {
        // A commit that sees a write fail after the crash point; the process is dead anyway.
      }
      ASSERT_EQ(k < writes, s.t.faults.Crashed());
      s.t.faults.CrashAfterWrites(0);  // the process dies here in any case
      s.t.Abandon();
      if (crash == Crash::kMachineLosesAll) s.t.faults.LoseUnsyncedWrites(UnsyncedLoss::kAll, 0);
      if (crash == Crash::kMachineTears) {
        s.t.faults.LoseUnsyncedWrites(UnsyncedLoss::kRandomTorn, static_cast<uint32_t>(k));
      }
      s.t.faults.Restart();
      ASSERT_NO_THROW(s.t.Reopen());
      EXPECT_FALSE(s.t.data->RepairNeeded());
      EXPECT_FALSE(JournalHoldsACommit(s.t.mem.get(), s.t.path)) << "rolled back or idle";
      const Content now = s.Read();
      const bool is_before = now == s.before;
      const bool is_after = now == s.after;
      ASSERT_TRUE(is_before || is_after) << "a mix of the two states";
      (is_before ? saw_before : saw_after)++;
      DatabaseCheckReport report = s.t.Check();
      // A process that dies leaves nothing for a repair: opening the file gave back what its
      // transaction had allocated.
      if (crash == Crash::kProcess) {
        ASSERT_TRUE(report.Clean()) << FindingsText(report);
      }
      for (const CheckFinding& f : report.findings) {
        // Only what the dead transaction allocated and never committed may be left over (its
        // record or marks lost with the machine's unsynced writes).
        ASSERT_EQ(kCheckUnreachedUsedPage, f.kind) << FindingsText(report);
        ASSERT_TRUE(is_before) << FindingsText(report);
      }
      if (!report.Clean()) {
        ReturnLeakedPages(*s.t.data, BlobTable::kSession, report);
        const DatabaseCheckReport repaired = s.t.Check();
        EXPECT_TRUE(repaired.Clean()) << FindingsText(repaired);
        EXPECT_EQ(s.before, s.Read());
      }
    }
  }
  EXPECT_GT(saw_before, 0);
  EXPECT_GT(saw_after, 0);
}

// A session that allocates pages and never commits (its rows with their BLOB values inserted, the
// file grown twice) and a machine that dies at any of the allocations' writes, losing or tearing
// every write not yet synced: the file opens, the check finds nothing but the pages the session
// had taken, and returning them makes it clean with the committed rows intact.
TEST(AllocationCrashTest, AMachineCrashDuringAllocationsLeavesOnlyLeakedPages) {
  const CommitCase c = {"allocations", 3000, 3000, 0, 0, 1024};
  auto allocate = [](Scenario& s) {
    for (int32_t id = 10; id < 14; ++id) {
      std::vector<uint8_t> row = s.t.NewRow();
      s.t.SetId(row, id);
      s.t.PostValue(row, BlobTable::kData, Pattern(static_cast<uint32_t>(id), 30000));
      s.t.Insert(row);
      s.Done(row);
    }
  };
  int writes = 0;
  {
    Scenario clean(c);
    const int used = clean.t.UsedPageCount();
    const int w0 = clean.t.faults.CallCount(FaultOp::kWrite);
    allocate(clean);
    writes = clean.t.faults.CallCount(FaultOp::kWrite) - w0;
    ASSERT_GT(clean.t.UsedPageCount(), used + 100);
  }
  ASSERT_GT(writes, 100);
  const std::vector<int> ks = SampleWrites(writes, 400, 8, 40);
  for (Crash crash : {Crash::kMachineLosesAll, Crash::kMachineTears}) {
    for (const int k : ks) {
      SCOPED_TRACE(::testing::Message()
                   << CrashName(crash) << " after write " << k << " of " << writes);
      Scenario s(c);
      s.t.faults.TrackUnsyncedWrites(true);
      s.t.faults.CrashAfterWrites(k);
      try {
        allocate(s);
      } catch (const EngineException&) {
        // The allocation that meets the crash point; the process is dead anyway.
      }
      s.t.faults.CrashAfterWrites(0);
      s.t.Abandon();
      s.t.faults.LoseUnsyncedWrites(
          crash == Crash::kMachineLosesAll ? UnsyncedLoss::kAll : UnsyncedLoss::kRandomTorn,
          static_cast<uint32_t>(k));
      s.t.faults.Restart();
      ASSERT_NO_THROW(s.t.Reopen());
      EXPECT_FALSE(s.t.data->RepairNeeded());
      ASSERT_EQ(s.before, s.Read());
      DatabaseCheckReport report = s.t.Check();
      for (const CheckFinding& f : report.findings) {
        ASSERT_EQ(kCheckUnreachedUsedPage, f.kind) << FindingsText(report);
      }
      if (!report.Clean()) {
        ReturnLeakedPages(*s.t.data, BlobTable::kSession, report);
        const DatabaseCheckReport repaired = s.t.Check();
        EXPECT_TRUE(repaired.Clean()) << FindingsText(repaired);
      }
      EXPECT_EQ(s.before, s.Read());
      // The maps allocate on: a new row with its value is committed and read back.
      std::vector<uint8_t> row = s.t.NewRow();
      s.t.SetId(row, 20);
      s.t.PostValue(row, BlobTable::kData, Pattern(20, 5000));
      s.t.Insert(row);
      s.Done(row);
      s.t.Commit();
      Content expected = s.before;
      expected[20] = Pattern(20, 5000);
      EXPECT_EQ(expected, s.Read());
      EXPECT_TRUE(s.t.Check().Clean());
    }
  }
}

// A BLOB page holds a little less than its page size.
const CommitCase kCommitCases[] = {
    {"one page", 300, 300, 0, 0, 1024},
    {"a hundred pages", 20000, 10000, 30000, 60000, 1024},
    {"ten thousand pages", 100000, 50000, 700000, 4000000, 512},
    {"one page, exclusive", 300, 300, 0, 0, 1024, true},
    {"a hundred pages, exclusive", 20000, 10000, 30000, 60000, 1024, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, CommitCrashTest, ::testing::ValuesIn(kCommitCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
