// What a tree operation leaves behind when a file call fails: each operation (with its commit) is
// run once cleanly to count its writes, resizes and syncs, then once per call with exactly that
// call failing. A failure inside the operation (a page allocation) is rolled back and leaves the
// tree and the used pages as before; a failure while committing rolls the file back and leaves
// the session holding its changes, the next commit makes them, and the reopened file holds the
// tree as after.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/page_index.h"
#include "engine/pager/free_space_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "support/failure_rounds.h"
#include "support/tree_fixture.h"

namespace engine {
namespace {

using testing::kSession;

struct Db {
  testing::TestDatabase db{1024};
  RecordKeyRef key_ref;
  int32_t root = -1;
  BTreeRecordPageIndex directory{db.pm.get()};

  Db() {
    key_ref.AssignColumns(
        {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
    root = BTree::CreateRoot(db.pm.get(), &key_ref, kSession);
    directory.SetMaxRecordsOnPage(50);
    directory.CreateIndex(kSession);
    db.pm->ApplyChanges(kSession);
  }
  BTree Tree() { return BTree(db.pm.get(), &key_ref, root); }
  void Insert(int32_t v) {
    uint8_t key[5] = {0}, ref[6];
    StoreLE<int32_t>(key + 1, v);
    StoreRecordReference(ref, PageItemID{v + 1, 0});
    Tree().Insert(kSession, key, ref);
  }
  void Delete(int32_t v) {
    uint8_t key[5] = {0}, ref[6];
    StoreLE<int32_t>(key + 1, v);
    StoreRecordReference(ref, PageItemID{v + 1, 0});
    ASSERT_TRUE(Tree().Delete(kSession, key, ref));
  }
  // What the session sees: the keys of the tree, then (page, rows) of the directory.
  std::vector<int64_t> State() {
    std::vector<int64_t> state;
    Tree().CheckIntegrity(kSession);
    Tree().ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t*) {
      state.push_back(LoadLE<int32_t>(key + 1));
      return true;
    });
    state.push_back(-1);
    directory.CheckIntegrity(kSession);
    int32_t page = 0;
    for (bool on = directory.GetFirstRecordPage(kSession, &page); on;
         on = directory.GetNextRecordPage(kSession, page, &page)) {
      state.push_back(page * 1000 + directory.GetPageRecordCount(kSession, page));
    }
    return state;
  }
  void Reopen() {
    db.pm->CloseDatabase();
    bool multi_user = false, repair = false, read_only = false;
    db.pm->OpenDatabase("/t.abs", Password{}, &multi_user, false, &repair, &read_only);
  }
};

struct FailureCase {
  const char* name;
  std::function<void(Db&)> setup;
  std::function<void(Db&)> change;
};

const FailureCase kCases[] = {
    {"insert that splits the root leaf",
     [](Db& d) {
       for (int i = 0; i < 87; ++i) d.Insert(i * 2);
     },
     [](Db& d) { d.Insert(51); }},
    {"inserts that split leaves and a node",
     [](Db& d) {
       for (int i = 0; i < 3000; ++i) d.Insert(i * 2);
     },
     [](Db& d) {
       for (int i = 0; i < 120; ++i) d.Insert(i * 2 + 1);
     }},
    {"deletes that merge down to the root",
     [](Db& d) {
       for (int i = 0; i < 200; ++i) d.Insert(i);
     },
     [](Db& d) {
       for (int i = 0; i < 200; i += 1) d.Delete(i);
     }},
    {"record page directory growth and removal",
     [](Db& d) {
       for (int p = 1; p <= 300; ++p) d.directory.AddRecord(kSession, p * 3, 10);
     },
     [](Db& d) {
       for (int p = 1; p <= 200; ++p) d.directory.AddRecord(kSession, p * 3 + 1, 1);
       for (int p = 1; p <= 150; ++p) d.directory.DeleteRecord(kSession, p * 3, 0);
     }},
    {"emptying a tree",
     [](Db& d) {
       for (int i = 0; i < 1000; ++i) d.Insert(i);
     },
     [](Db& d) { d.Tree().Empty(kSession); }},
};

// The pages the free-space map holds as used (system pages aside).
std::vector<int32_t> UsedPages(Db& d) {
  DatabaseFreeSpaceManager* fsm = d.db.pm->FreeSpaceManager();
  std::vector<int32_t> used;
  for (int32_t n = 0; n <= fsm->LastUsedPageNo(); ++n) {
    if (!fsm->IsSystemPage(n) && fsm->GetPageUsageFromPFS(n)) used.push_back(n);
  }
  return used;
}

class BTreeWriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Phase 0: the change; phase 1: its commit.
void RunChange(Db& d, const FailureCase& c, testing::Progress& progress) {
  c.change(d);
  progress.phase = 1;
  d.db.pm->ApplyChanges(kSession);
}

// A database with the case's setup committed.
std::unique_ptr<Db> Prepared(const FailureCase& c) {
  auto d = std::make_unique<Db>();
  c.setup(*d);
  d->db.pm->ApplyChanges(kSession);
  return d;
}

TEST_P(BTreeWriteFailureTest, EveryFailingCallLeavesTheTreeAsBeforeOrAfter) {
  const FailureCase& c = GetParam();
  SCOPED_TRACE(c.name);
  std::vector<int64_t> before, after;
  std::vector<int32_t> before_pages;
  testing::CallCounts counts;
  {
    std::unique_ptr<Db> clean = Prepared(c);
    before = clean->State();
    before_pages = UsedPages(*clean);
    testing::Progress progress;
    counts = testing::CountCalls(clean->db.faults, [&] { RunChange(*clean, c, progress); });
    after = clean->State();
  }
  ASSERT_GT(counts.writes, 0);
  ASSERT_GT(counts.syncs, 0);
  ASSERT_NE(before, after);
  testing::RunFailureRounds<Db>(
      counts, [&] { return Prepared(c); },
      [](Db& d) -> FaultInjectionEnv& { return d.db.faults; },
      [&](Db& d, testing::Progress& progress) { RunChange(d, c, progress); },
      [&](Db& run, const testing::FailureRound& round) {
        const bool in_change = round.phase == 0;
        if (in_change) {
          // Rolled back: the tree as before, and every page it took is free again.
          run.db.pm->CancelChanges(kSession);
          EXPECT_EQ(before, run.State());
          EXPECT_EQ(before_pages, UsedPages(run));
        } else {
          // The session still holds what the failed commit did not make durable; its view is
          // the tree after.
          EXPECT_EQ(after, run.State());
          run.db.pm->ApplyChanges(kSession);
        }
        run.Reopen();
        EXPECT_EQ(in_change ? before : after, run.State()) << "the file as the process saw it";
        // And the tree goes on working.
        run.Insert(1000001);
        run.db.pm->ApplyChanges(kSession);
        run.Tree().CheckIntegrity(kSession);
      });
}

INSTANTIATE_TEST_SUITE_P(Changes, BTreeWriteFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::to_string(info.index); });

// Keys of 201 bytes: four entries fill a leaf or a node of a 1 KiB page, so that one insert can
// split every level up to the root.
struct FatKeyTree {
  testing::TestDatabase db{1024};
  RecordKeyRef key_ref;
  int32_t root;
  FatKeyTree() {
    key_ref.AssignColumns({{.field_no = 0,
                            .memory_offset = 1,
                            .memory_data_size = 200,
                            .data_type = bftBytes,
                            .max_indexed_size = 200}});
    root = BTree::CreateRoot(db.pm.get(), &key_ref, kSession);
  }
  BTree Tree() { return BTree(db.pm.get(), &key_ref, root); }
  void Insert(int32_t v) {
    std::vector<uint8_t> key(201, 0);
    const std::string text = std::to_string(1000000 + v);
    std::copy(text.begin(), text.end(), key.begin() + 1);
    uint8_t ref[6];
    StoreRecordReference(ref, PageItemID{v + 1, 0});
    Tree().Insert(kSession, key.data(), ref);
  }
  // Whether every page on the path to the last entry is full.
  bool RightEdgeFull() {
    BTree tree = Tree();
    KeyPath path;
    if (!tree.GoLast(kSession, &path)) return false;
    for (int32_t d = 0; d < path.count; ++d) {
      if (path.items[static_cast<size_t>(d)].entry_count < tree.Capacity(d == path.count - 1)) {
        return false;
      }
    }
    return path.count >= 3;
  }
  std::vector<int64_t> State() {
    std::vector<int64_t> state;
    Tree().CheckIntegrity(kSession);
    Tree().ForEachEntry(kSession, [&](const uint8_t*, const uint8_t* ref) {
      state.push_back(LoadRecordReference(ref).page_no);
      return true;
    });
    return state;
  }
};

TEST(BTreeAllocationFailureTest, AnInsertThatSplitsEveryLevelChangesNothingWhenAPageIsRefused) {
  // The number of ascending inserts after which the right edge is full on three levels.
  int setup_count = 0;
  {
    FatKeyTree probe;
    EXPECT_EQ(4, probe.Tree().Capacity(true));
    EXPECT_EQ(4, probe.Tree().Capacity(false));
    while (!probe.RightEdgeFull()) probe.Insert(setup_count++);
  }
  int writes = 0;
  std::vector<int64_t> before, after;
  {
    FatKeyTree clean;
    for (int i = 0; i < setup_count; ++i) clean.Insert(i);
    clean.db.pm->ApplyChanges(kSession);
    before = clean.State();
    const int w0 = clean.db.faults.CallCount(FaultOp::kWrite);
    clean.Insert(setup_count);
    clean.db.pm->ApplyChanges(kSession);
    writes = clean.db.faults.CallCount(FaultOp::kWrite) - w0;
    after = clean.State();
    KeyPath path;
    ASSERT_TRUE(clean.Tree().GoLast(kSession, &path));
    EXPECT_EQ(4, path.count) << "the root split too";
  }
  int refused_in_insert = 0;
  for (int k = 0; k < writes; ++k) {
    SCOPED_TRACE(::testing::Message() << "write " << k << " of " << writes << " fails");
    FatKeyTree run;
    for (int i = 0; i < setup_count; ++i) run.Insert(i);
    run.db.pm->ApplyChanges(kSession);
    run.db.faults.AddFault({FaultOp::kWrite, "", k, 2, EIO, -1});
    bool in_insert = true;
    try {
      run.Insert(setup_count);
      in_insert = false;
      run.db.pm->ApplyChanges(kSession);
    } catch (const EngineException&) {
    }
    run.db.faults.ClearFaults();
    if (in_insert) {
      ++refused_in_insert;
      // Nothing changed, even before the session rolls back.
      EXPECT_EQ(before, run.State());
      run.db.pm->CancelChanges(kSession);
      EXPECT_EQ(before, run.State());
    } else {
      EXPECT_EQ(after, run.State());
      run.db.pm->ApplyChanges(kSession);
    }
  }
  EXPECT_GT(refused_in_insert, 0) << "some allocation of the insert wrote to the file";
}

}  // namespace
}  // namespace engine
