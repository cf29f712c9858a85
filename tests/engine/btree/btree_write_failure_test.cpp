// What a tree operation leaves behind when a write fails: each operation (with its commit) is run
// once cleanly to count its writes, then once per write with exactly that write failing. A
// failure inside the operation (a page allocation) is rolled back and leaves the tree and the
// used pages as before; a
// failure while committing leaves the session holding the rest, the next commit completes it,
// and the reopened file holds the tree as after.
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
    key_ref.AssignColumns({{.field_no = 0, .memory_offset = 1, .memory_data_size = 4,
                            .data_type = bftSignedInt32}});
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

TEST_P(BTreeWriteFailureTest, EveryFailingWriteLeavesTheTreeAsBeforeOrAfter) {
  const FailureCase& c = GetParam();
  std::vector<int64_t> before, after;
  std::vector<int32_t> before_pages;
  int writes = 0;
  {
    Db clean;
    c.setup(clean);
    clean.db.pm->ApplyChanges(kSession);
    before = clean.State();
    before_pages = UsedPages(clean);
    const int w0 = clean.db.faults.CallCount(FaultOp::kWrite);
    c.change(clean);
    clean.db.pm->ApplyChanges(kSession);
    writes = clean.db.faults.CallCount(FaultOp::kWrite) - w0;
    after = clean.State();
  }
  ASSERT_GT(writes, 0);
  ASSERT_NE(before, after);
  for (int k = 0; k < writes; ++k) {
    SCOPED_TRACE(::testing::Message() << c.name << ": write " << k << " of " << writes
                                      << " fails");
    Db run;
    c.setup(run);
    run.db.pm->ApplyChanges(kSession);
    run.db.faults.AddFault({FaultOp::kWrite, "", k, 2, EIO, -1});
    bool in_change = true, failed = false;
    try {
      c.change(run);
      in_change = false;
      run.db.pm->ApplyChanges(kSession);
    } catch (const EngineException&) {
      failed = true;
    }
    run.db.faults.ClearFaults();
    ASSERT_TRUE(failed) << "a failed write is never swallowed";
    if (in_change) {
      // Rolled back: the tree as before, and every page it took is free again.
      run.db.pm->CancelChanges(kSession);
      EXPECT_EQ(before, run.State());
      EXPECT_EQ(before_pages, UsedPages(run));
    } else {
      // The session still holds what did not reach the file; its view is the tree after.
      EXPECT_EQ(after, run.State());
      run.db.pm->ApplyChanges(kSession);
    }
    run.Reopen();
    EXPECT_EQ(in_change ? before : after, run.State()) << "the file as the process saw it";
    // And the tree goes on working.
    run.Insert(1000001);
    run.db.pm->ApplyChanges(kSession);
    run.Tree().CheckIntegrity(kSession);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, BTreeWriteFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
