// Real processes killed at random moments. In the first test a child process commits in a loop:
// each commit rewrites two rows' BLOB values, both stamped with the commit's number and of sizes
// that change from commit to commit (so pages are allocated, released and the file grows and
// shrinks). The parent waits for its first commit, kills it with SIGKILL a random 0-15 ms later,
// then opens the file (which rolls back an interrupted commit and gives back what the dead
// transaction had allocated), and finds both rows from the same commit, whole, and the check
// clean with no repair.
//
// The second opens the file shared (multi-user): a child inserts rows with BLOB values, commits
// two transactions of three and rolls the third back, deleting old rows as it goes; it is killed
// while allocating, committing or rolling back. The next writer is either a new connection or a
// process that stayed connected all along and commits a change of its own; after it the check is
// clean, with no page left as an uncommitted allocation, and every row is whole.
//
// Rounds: KILL_ROUNDS in the environment overrides the number of kills of each test (the soak
// script scripts/kill_soak.sh runs thousands).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/pager/journal.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/database_check.h"
#include "engine/platform/scope_guard.h"
#include "support/blob_table.h"
#include "support/database_check.h"
#include "support/journal_probe.h"
#include "support/table_data_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::BlobTable;
using testing::FindingsText;
using testing::JournalHoldsACommit;

// The value of row `row` as commit `commit` writes it: the commit's number, then bytes derived
// from both.
std::vector<uint8_t> Value(uint32_t commit, int row) {
  const size_t n = row == 1 ? 1500 + (commit % 7) * 900 : 400 + (commit % 5) * 1100;
  std::vector<uint8_t> v(n);
  StoreLE<uint32_t>(v.data(), commit);
  uint32_t x = commit * 2654435761u + static_cast<uint32_t>(row);
  for (size_t i = 4; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// The number of kills of a test: KILL_ROUNDS from the environment, else `normal`.
int KillRounds(int normal) {
  const char* text = std::getenv("KILL_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : normal;
}

void Done(BlobTable& t, std::vector<uint8_t>& row) {
  t.blobs->ClearBlobInRecordBuffer(row.data(), BlobTable::kData, true);
  t.blobs->ClearBlobInRecordBuffer(row.data(), BlobTable::kText, true);
}

// Forks a writer that runs `steps`, which calls its argument after each step it completes and
// never returns by itself; waits for the first step, kills the writer with SIGKILL a random
// 0..`max_delay_us` later and reaps it. A writer that fails writes its reason to the parent,
// and the test fails with that text instead of "never finished".
void KillAfterFirstStep(std::mt19937& random, uint32_t max_delay_us,
                        const std::function<void(const std::function<void()>&)>& steps) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    try {
      steps([&] {
        const char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(2);
      });
    } catch (const std::exception& e) {
      const std::string why = e.what();
      if (write(ready[1], why.data(), why.size()) < 0) _exit(3);
      _exit(1);
    } catch (...) {
      _exit(1);
    }
    _exit(4);
  }
  close(ready[1]);
  char first = 0;
  const ssize_t got = read(ready[0], &first, 1);
  if (got == 1 && first != 1) {
    // Not the step byte: the writer failed and wrote its reason.
    std::string why(1, first);
    char more[256];
    for (ssize_t n; (n = read(ready[0], more, sizeof more)) > 0;) {
      why.append(more, static_cast<size_t>(n));
    }
    close(ready[0]);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the writer failed: " << why;
  }
  if (got != 1) {
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    FAIL() << "the writer never finished a step";
  }
  std::this_thread::sleep_for(std::chrono::microseconds(random() % max_delay_us));
  ::kill(pid, SIGKILL);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";
}

TEST(CommitKillTest, AKilledWriterLeavesOneWholeCommit) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/killed.abs";
  BlobTable t({}, 1024, Env::Default(), path);
  t.Create();
  std::vector<uint8_t> r1 = t.NewRow(), r2 = t.NewRow();
  t.SetId(r1, 1);
  t.PostValue(r1, BlobTable::kData, Value(0, 1));
  const PageItemID id1 = t.Insert(r1);
  t.SetId(r2, 2);
  t.PostValue(r2, BlobTable::kData, Value(0, 2));
  const PageItemID id2 = t.Insert(r2);
  Done(t, r1);
  Done(t, r2);
  t.Commit();
  t.Close();

  std::mt19937 random(20261213);
  uint32_t last_seen = 0;
  int advanced = 0, leaks = 0, interrupted = 0;
  const int kKills = KillRounds(200);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(::testing::Message() << "kill " << kill);
    // The parent waits for the first commit of each round, so every round gets further; the
    // kill comes at a random moment of the commits that follow.
    ASSERT_NO_FATAL_FAILURE(KillAfterFirstStep(random, 15000, [&](const auto& committed) {
      t.Reopen();
      std::vector<uint8_t> row = t.Read(id1);
      uint32_t commit = LoadLE<uint32_t>(t.ReadValue(row, BlobTable::kData).data());
      Done(t, row);
      for (;;) {
        ++commit;
        for (int r : {1, 2}) {
          const PageItemID id = r == 1 ? id1 : id2;
          std::vector<uint8_t> current = t.Read(id);
          t.PostValue(current, BlobTable::kData, Value(commit, r));
          t.Update(current, id);
          Done(t, current);
        }
        t.Commit();
        committed();
      }
    }));
    // A journal holding a commit: the kill hit one.
    interrupted += JournalHoldsACommit(Env::Default(), path);

    ASSERT_NO_THROW(t.Reopen());
    EXPECT_FALSE(t.data->RepairNeeded());
    std::vector<uint8_t> a = t.Read(id1), b = t.Read(id2);
    const std::vector<uint8_t> va = t.ReadValue(a, BlobTable::kData);
    const std::vector<uint8_t> vb = t.ReadValue(b, BlobTable::kData);
    Done(t, a);
    Done(t, b);
    ASSERT_GE(va.size(), 4u);
    const uint32_t commit = LoadLE<uint32_t>(va.data());
    ASSERT_EQ(Value(commit, 1), va) << "row 1 whole";
    ASSERT_EQ(Value(commit, 2), vb) << "row 2 from the same commit";
    ASSERT_GE(commit, last_seen);
    advanced += commit > last_seen;
    last_seen = commit;
    // Opening gave back what the dead transaction had allocated: nothing to repair.
    leaks += t.pm->AbandonedPagesRecovered() > 0;
    const DatabaseCheckReport report = t.Check();
    ASSERT_TRUE(report.Clean()) << FindingsText(report);
    ASSERT_EQ(0, report.uncommitted_pages + report.abandoned_pages);
    t.Close();
  }
  EXPECT_EQ(advanced, kKills) << "every round got at least one commit through";
  EXPECT_GT(interrupted, 0) << "some kill hit a commit and its journal was rolled back";
  RecordProperty("kills_during_commit", interrupted);
  RecordProperty("commits_seen", static_cast<int>(last_seen));
  RecordProperty("kills_with_pages_given_back", leaks);
}

// ---- a shared file ----

// What the writer is doing, told to the parent through shared memory.
enum WriterPhase : int { kStarting = 0, kAllocating = 1, kCommitting = 2, kRollingBack = 3 };
const char* const kPhaseNames[] = {"starting", "allocating", "committing", "rolling back"};

struct SharedState {
  std::atomic<int> phase{kStarting};
  std::atomic<int> transactions{0};
};

// The value of row `id`: its size and bytes depend on the id alone.
std::vector<uint8_t> RowValue(int32_t id) {
  std::vector<uint8_t> v(2000 + static_cast<size_t>(id % 6) * 2300);
  uint32_t x = static_cast<uint32_t>(id) * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// The child's loop; never returns.
[[noreturn]] void SharedWriter(const BlobTable& parent, SharedState* shared) {
  try {
    BlobTable c({}, parent.page_size, Env::Default(), parent.path);
    c.multi_user = true;
    c.spill_pages = 16;  // large transactions write pages early
    c.table_id = parent.table_id;
    c.locks_start = parent.locks_start;
    c.metadata_start = parent.metadata_start;
    c.most_updated_start = parent.most_updated_start;
    c.Reopen();
    std::vector<std::pair<int32_t, PageItemID>> rows;
    int32_t next_id = 1;
    for (auto& [id, row] : c.Scan()) {
      rows.emplace_back(c.GetId(row), id);
      next_id = std::max(next_id, c.GetId(row) + 1);
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = 0;; ++i) {
      shared->phase = kAllocating;
      const bool keep = i % 3 != 2;
      std::vector<std::pair<int32_t, PageItemID>> added;
      // Rolled back transactions are the larger ones: their release of pages takes a while.
      for (int r = 0; r < (keep ? 1 + i % 3 : 8); ++r) {
        std::vector<uint8_t> row = c.NewRow();
        c.SetId(row, next_id);
        c.PostValue(row, BlobTable::kData, RowValue(next_id));
        added.emplace_back(next_id, c.Insert(row));
        Done(c, row);
        ++next_id;
      }
      if (keep && rows.size() > 6) {
        c.Delete(rows.front().second);
        rows.erase(rows.begin());
      }
      if (keep) {
        shared->phase = kCommitting;
        c.Commit();
        rows.insert(rows.end(), added.begin(), added.end());
      } else {
        shared->phase = kRollingBack;
        c.Rollback();
        next_id -= static_cast<int32_t>(added.size());
      }
      ++shared->transactions;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shared writer: %s\n", e.what());
  }
  _exit(1);
}

// Who writes after the kill: a process that connects then, or one connected all along.
enum class NextWriter { kNewConnection, kConnectedProcess };

class SharedKillTest : public ::testing::TestWithParam<NextWriter> {};

INSTANTIATE_TEST_SUITE_P(NextWriterIs, SharedKillTest,
                         ::testing::Values(NextWriter::kNewConnection,
                                           NextWriter::kConnectedProcess),
                         [](const auto& info) {
                           return info.param == NextWriter::kNewConnection ? "ANewConnection"
                                                                           : "AConnectedProcess";
                         });

TEST_P(SharedKillTest, TheNextWriterLeavesNoPageOfAKilledSession) {
  const bool stays_connected = GetParam() == NextWriter::kConnectedProcess;
  testing::TempDir dir;
  const std::string path = dir.Path() + "/shared.abs";
  BlobTable t({}, 1024, Env::Default(), path);
  t.multi_user = true;
  t.Create();
  if (!stays_connected) t.Close();

  auto* shared = static_cast<SharedState*>(mmap(
      nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));
  std::mt19937 random(20261213 + static_cast<int>(stays_connected));
  int by_phase[4] = {0, 0, 0, 0};
  int64_t given_back = 0;
  const int rounds = KillRounds(40);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "kill " << round);
    new (shared) SharedState();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) SharedWriter(t, shared);
    // One transaction through, then the kill at a random moment of those that follow.
    for (int waited = 0; shared->transactions.load() == 0; ++waited) {
      int status = 0;
      ASSERT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the writer failed";
      ASSERT_LT(waited, 20000) << "the writer never finished a transaction";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";
    ++by_phase[shared->phase.load()];

    // The next writer.
    if (stays_connected) {
      const int64_t before = t.pm->AbandonedPagesRecovered();
      // The table's counters as the writer left them: what a table lock does before reading (an
      // interrupted commit rolled back, the cache read afresh); this table takes no locks.
      t.pm->RecoverInterruptedCommit();
      t.pm->DropCachedPages();
      t.records->ReadMostUpdatedFile(t.session);
      t.Commit();
      given_back += t.pm->AbandonedPagesRecovered() - before;
    } else {
      t.Reopen();
      given_back += t.pm->AbandonedPagesRecovered();
    }
    {
      const DatabaseCheckReport report = t.Check();
      ASSERT_TRUE(report.Clean()) << FindingsText(report);
      ASSERT_EQ(0, report.uncommitted_pages) << "the dead session's pages were given back";
      ASSERT_EQ(0, report.abandoned_pages);
    }
    // Every row whole (read through a new connection: the table changed under the old one).
    t.Reopen();
    int rows = 0;
    for (auto& [id, row] : t.Scan()) {
      const int32_t row_id = t.GetId(row);
      ASSERT_EQ(RowValue(row_id), t.ReadValue(row, BlobTable::kData)) << "row " << row_id;
      Done(t, row);
      ++rows;
    }
    ASSERT_GT(rows, 0);
    if (!stays_connected) t.Close();
  }
  munmap(shared, sizeof(SharedState));
  // Kills landed in each phase (the loop spends most of its time allocating and committing).
  EXPECT_GT(by_phase[kAllocating], 0);
  EXPECT_GT(by_phase[kCommitting], 0);
  EXPECT_GT(given_back, 0) << "some kill left pages that the next writer gave back";
  for (int p = 1; p < 4; ++p) RecordProperty(std::string("kills_") + kPhaseNames[p], by_phase[p]);
  RecordProperty("pages_given_back", static_cast<int>(given_back));
  std::printf("%d kills: %d allocating, %d committing, %d rolling back; %lld pages given back\n",
              rounds, by_phase[kAllocating], by_phase[kCommitting], by_phase[kRollingBack],
              static_cast<long long>(given_back));
}

// ---- Table definition changes killed half-way ----
//
// A child process runs a fixed sequence of definition changes, each one committed by itself:
// for n = 1, 2, ...: create "A<n>", add the index "ByName" to it, rename it "B<n>", drop
// "B<n-1>" ("B0" is made before the first round). The parent kills it at a random moment, opens
// the file (which rolls back an interrupted commit) and finds it exactly as after some whole
// number of changes, no fewer than before the round began and at least one more, and checked
// clean but for pages the killed change had allocated.

// Change number k of the sequence (k = 0, 1, ...).
void DefinitionChange(testing::TableDataEnv& env, int64_t k) {
  const int64_t n = k / 4 + 1;
  const std::string a = "A" + std::to_string(n);
  const std::string b = "B" + std::to_string(n);
  switch (k % 4) {
    case 0: {
      testing::TableDefinition def;
      testing::DefineItems(&def, /*with_memo=*/true);
      env.Create(a, def);
      break;
    }
    case 1: {
      auto cursor = env.OpenCursor(a);
      IndexDef def;
      testing::DefineIndex(&def, "ByName", "Name", false, false);
      DiskTableData* table = env.Table(a);
      ScopeGuard close([&] { table->CloseTable(cursor.get()); });
      table->AddIndex(def, cursor.get());
      break;
    }
    case 2: {
      TableCursor cursor(env.session, a);
      env.Table(a)->RenameTable(b, &cursor);
      break;
    }
    default: {
      const std::string previous = "B" + std::to_string(n - 1);
      TableCursor cursor(env.session, previous);
      env.Table(previous)->DeleteTable(&cursor, false);
      break;
    }
  }
}

// "B0" with a few rows and the "ByName" index: the state before change 0.
void DefinitionStart(testing::TableDataEnv& env) {
  testing::TableDefinition def;
  testing::DefineItems(&def, true);
  env.Create("B0", def);
  auto cursor = env.OpenCursor("B0");
  for (int i = 1; i <= 20; ++i) testing::TableDataEnv::Insert(env.Table("B0"), cursor.get(), i);
  IndexDef index;
  testing::DefineIndex(&index, "ByName", "Name", false, false);
  env.Table("B0")->AddIndex(index, cursor.get());
  env.Table("B0")->CloseTable(cursor.get());
}

// The same sequence on a memory file, moved forward on demand: the state after k changes.
class DefinitionReference {
 public:
  DefinitionReference() {
    env_.Connect();
    DefinitionStart(env_);
    states_.push_back(env_.State().contents);
  }
  const std::vector<std::string>& After(int64_t k) {
    while (static_cast<int64_t>(states_.size()) <= k) {
      DefinitionChange(env_, static_cast<int64_t>(states_.size()) - 1);
      states_.push_back(env_.State().contents);
    }
    return states_[static_cast<size_t>(k)];
  }

 private:
  testing::TableDataEnv env_;
  std::vector<std::vector<std::string>> states_;
};

TEST(CommitKillTest, AKilledDefinitionChangeLeavesTheFileAsBeforeOrAfterIt) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/definitions.abs";
  testing::TableDataEnv env(path);
  env.Connect();
  DefinitionStart(env);
  env.Disconnect();
  DefinitionReference reference;

  std::mt19937 random(20261214);
  int64_t done = 0;  // changes the file holds
  int interrupted = 0, leaks = 0;
  constexpr int kKills = 150;
  constexpr int64_t kMostChangesPerRound = 400;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(::testing::Message() << "kill " << kill << " after " << done << " changes");
    ASSERT_NO_FATAL_FAILURE(KillAfterFirstStep(random, 15000, [&](const auto& changed) {
      env.Connect();
      for (int64_t k = done;; ++k) {
        DefinitionChange(env, k);
        changed();
      }
    }));
    interrupted += JournalHoldsACommit(Env::Default(), path);

    ASSERT_NO_THROW(env.Connect());
    EXPECT_FALSE(env.db->File().RepairNeeded());
    const std::vector<std::string> now = env.State().contents;
    // As after a whole number of changes: one more than the round started from at least.
    int64_t k = done + 1;
    while (k <= done + kMostChangesPerRound && reference.After(k) != now) ++k;
    ASSERT_LE(k, done + kMostChangesPerRound)
        << "the file matches no whole number of changes: " << ::testing::PrintToString(now);
    done = k;
    DatabaseCheckReport report = CheckDatabase(env.db->File(), env.session);
    for (const CheckFinding& f : report.findings) {
      ASSERT_EQ(kCheckUnreachedUsedPage, f.kind) << FindingsText(report);
    }
    if (!report.Clean()) {
      ++leaks;
      ReturnLeakedPages(env.db->File(), env.session, report);
      report = CheckDatabase(env.db->File(), env.session);
      ASSERT_TRUE(report.Clean()) << FindingsText(report);
    }
    env.Disconnect();
  }
  EXPECT_GT(interrupted, 0) << "some kill hit a commit and its journal was rolled back";
  RecordProperty("kills_during_commit", interrupted);
  RecordProperty("changes_done", static_cast<int>(done));
  RecordProperty("kills_with_leaked_pages", leaks);
}

}  // namespace
}  // namespace engine
