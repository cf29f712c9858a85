// B-trees over the in-memory and temporary page stores, as the temporary indexes of tables use
// them: the headerless pages hold whole index pages, a temporary store that runs out of its memory
// share keeps the tree in its page file, and one with temporary files disabled keeps it in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/memory_page_manager.h"
#include "engine/storage/temporary_page_manager.h"

namespace engine {
namespace {

constexpr int32_t kSession = 0;

// Keys are int32 without NULLs; the entry of value v refers to record (v, 0).
struct IntKey {
  RecordKeyRef key_ref;
  IntKey() {
    key_ref.AssignColumns(
        {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
  }
};

struct TreeOver : IntKey {
  PageManager* pm;
  int32_t root;
  BTree tree;
  explicit TreeOver(PageManager* page_manager)
      : pm(page_manager),
        root(BTree::CreateRoot(page_manager, &key_ref, kSession)),
        tree(page_manager, &key_ref, root) {}

  static void Entry(int32_t value, uint8_t key[5], uint8_t ref[6]) {
    key[0] = 0;
    StoreLE<int32_t>(key + 1, value);
    StoreRecordReference(ref, PageItemID{value, 0});
  }
  void Insert(int32_t value) {
    uint8_t key[5], ref[6];
    Entry(value, key, ref);
    tree.Insert(kSession, key, ref);
  }
  bool Delete(int32_t value) {
    uint8_t key[5], ref[6];
    Entry(value, key, ref);
    return tree.Delete(kSession, key, ref);
  }
  std::vector<int32_t> Values() {
    std::vector<int32_t> values;
    tree.ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t*) {
      values.push_back(LoadLE<int32_t>(key + 1));
      return true;
    });
    return values;
  }
};

// Inserts 0 .. n-1 in a shuffled order, committing every `commit_every` inserts, deletes the odd
// values, and checks the tree's order and integrity after each phase.
void Exercise(PageManager* pm, int32_t n, int commit_every) {
  TreeOver t(pm);
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  int since_commit = 0;
  for (int32_t v : order) {
    t.Insert(v);
    if (++since_commit == commit_every) {
      pm->ApplyChanges(kSession);
      since_commit = 0;
    }
  }
  pm->ApplyChanges(kSession);
  std::vector<int32_t> expected(static_cast<size_t>(n));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(t.Values(), expected);
  t.tree.CheckIntegrity(kSession);

  for (int32_t v : order) {
    if (v % 2 == 1) {
      ASSERT_TRUE(t.Delete(v)) << v;
    }
  }
  pm->ApplyChanges(kSession);
  expected.clear();
  for (int32_t v = 0; v < n; v += 2) expected.push_back(v);
  EXPECT_EQ(t.Values(), expected);
  t.tree.CheckIntegrity(kSession);
  EXPECT_FALSE(t.Delete(1));
}

TEST(MemoryBTreeTest, ATreeLivesInTheMemoryStore) {
  MemoryPageManager pm;
  pm.SetCacheCapacity(8);  // most reads are fresh ones from the store
  Exercise(&pm, 20000, 500);
  EXPECT_GT(pm.UsedPageCount(), 20);
}

TEST(MemoryBTreeTest, ATreeInATemporaryStoreSpillsToItsPageFile) {
  std::unique_ptr<Env> env = NewMemEnv();
  std::string name;
  {
    TemporaryPageManager pm(env.get(), false, /*free_memory=*/4 * 4096 * 10);
    pm.SetCacheCapacity(8);  // file pages leave the cache and are read back
    Exercise(&pm, 20000, 500);
    ASSERT_TRUE(pm.HasTempPageFile());
    name = pm.TempPageFileName();
    // The tree used all four memory pages and keeps most of its pages in the file.
    EXPECT_EQ(pm.MemoryPages().LastAllocatedPageNo(), 3);
    EXPECT_LE(pm.MemoryPages().UsedPageCount(), 4);
    EXPECT_GT(pm.AllocatedPageCount(), 20);
    EXPECT_GT(pm.GetPageCount(), 40);
    EXPECT_TRUE(env->FileExists(name));
  }
  EXPECT_FALSE(env->FileExists(name));
}

TEST(MemoryBTreeTest, ATreeInATemporaryStoreWithoutFilesStaysInMemory) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), true, /*free_memory=*/4 * 4096 * 10);
  pm.SetCacheCapacity(8);
  Exercise(&pm, 20000, 500);
  EXPECT_FALSE(pm.HasTempPageFile());
  EXPECT_EQ(pm.MemoryPages().UsedPageCount(), pm.AllocatedPageCount());
  EXPECT_GT(pm.AllocatedPageCount(), 20);
  EXPECT_GT(pm.MemoryPages().LastAllocatedPageNo(), 40);
}

TEST(MemoryBTreeTest, DroppingATreeReleasesEveryPage) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), false, /*free_memory=*/4 * 4096 * 10);
  TreeOver t(&pm);
  for (int32_t v = 0; v < 5000; ++v) t.Insert(v);
  pm.ApplyChanges(kSession);
  EXPECT_GT(pm.AllocatedPageCount(), 4);
  t.tree.Drop(kSession);
  pm.ApplyChanges(kSession);
  EXPECT_EQ(pm.AllocatedPageCount(), 0);
  EXPECT_EQ(pm.MemoryPages().UsedPageCount(), 0);
}

// A commit of a spilled tree that fails at any one of its page-file writes leaves the unwritten
// pages waiting; the next commit writes them and the tree reads back whole.
TEST(MemoryBTreeTest, ACommitFailingAtEachPageFileWriteCompletesOnTheNextOne) {
  constexpr int32_t kValues = 3000;
  auto build = [&](FaultInjectionEnv* env, int fail_at) {
    TemporaryPageManager pm(env, false, /*free_memory=*/2 * 4096 * 10);
    TreeOver t(&pm);
    for (int32_t v = 0; v < kValues; ++v) t.Insert((v * 7919) % kValues);
    const int before = env->CallCount(FaultOp::kWrite);
    if (fail_at >= 0) {
      env->AddFault({.op = FaultOp::kWrite, .file_contains = "DBT", .skip = fail_at});
      EXPECT_ANY_THROW(pm.ApplyChanges(kSession)) << fail_at;
      env->ClearFaults();
      EXPECT_TRUE(pm.SessionHasChanges(kSession));
    }
    pm.ApplyChanges(kSession);
    EXPECT_FALSE(pm.SessionHasChanges(kSession));
    pm.SetCacheCapacity(0);  // every read below comes from the store or the file
    std::vector<int32_t> expected(kValues);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(t.Values(), expected) << fail_at;
    t.tree.CheckIntegrity(kSession);
    return env->CallCount(FaultOp::kWrite) - before;
  };
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  const int writes = build(&env, -1);
  ASSERT_GT(writes, 5);
  for (int fail_at = 0; fail_at < writes; ++fail_at) build(&env, fail_at);
}

}  // namespace
}  // namespace engine
