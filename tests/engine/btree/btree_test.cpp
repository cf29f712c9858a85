// Tree structure at its edges: splits at exact page boundaries, the root's fixed page number,
// positions after deletes, rollback of a split, packed positions, and the integrity check
// reporting each kind of damage it looks for.
#include "engine/btree/btree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/pager/free_space_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"
#include "support/tree_fixture.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::kSession;
using testing::TestDatabase;

// Keys are int32 without NULLs; the entry of (value, dup) refers to record (value + 1, dup).
struct IntTree {
  static void Key(int32_t value, uint8_t key[5]) {
    key[0] = 0;
    StoreLE<int32_t>(key + 1, value);
  }
  static void Ref(int32_t value, int32_t dup, uint8_t ref[6]) {
    StoreRecordReference(ref, PageItemID{value + 1, static_cast<uint16_t>(dup)});
  }
};

// The key reference has to exist before the tree: a holder initialised first.
struct IntKey {
  RecordKeyRef key_ref;
  IntKey() {
    key_ref.AssignColumns(
        {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
  }
};

struct Fixture : IntKey {
  TestDatabase db;
  int32_t root;
  BTree tree;
  explicit Fixture(uint16_t page_size)
      : db(page_size),
        root(BTree::CreateRoot(db.pm.get(), &key_ref, kSession)),
        tree(db.pm.get(), &key_ref, root) {}

  void Insert(int32_t value, int32_t dup = 0) {
    uint8_t key[5], ref[6];
    IntTree::Key(value, key);
    IntTree::Ref(value, dup, ref);
    tree.Insert(kSession, key, ref);
  }
  bool Delete(int32_t value, int32_t dup = 0) {
    uint8_t key[5], ref[6];
    IntTree::Key(value, key);
    IntTree::Ref(value, dup, ref);
    return tree.Delete(kSession, key, ref);
  }
  bool Find(int32_t value, int32_t dup = 0, KeyPath* path = nullptr) {
    uint8_t key[5], ref[6];
    IntTree::Key(value, key);
    IntTree::Ref(value, dup, ref);
    KeyPath local;
    return tree.FindExact(kSession, key, ref, path ? path : &local);
  }
  std::vector<int32_t> Values() {
    std::vector<int32_t> values;
    tree.ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t*) {
      values.push_back(LoadLE<int32_t>(key + 1));
      return true;
    });
    return values;
  }
  void Damage(int32_t page_no, const std::function<void(uint8_t* data)>& edit) {
    PinnedPage page = db.pm->GetPage(kSession, page_no, true, kAnyPageType);
    edit(page->GetPageData());
    page->SetIsDirty(true);
  }
  uint16_t Count(int32_t page_no) {
    PinnedPage page = db.pm->GetPage(kSession, page_no, true, kAnyPageType);
    return LoadLE<uint16_t>(page->GetPageData() + IndexPageLayout::kEntryCount);
  }
  bool IsLeaf(int32_t page_no) {
    PinnedPage page = db.pm->GetPage(kSession, page_no, true, kAnyPageType);
    return page->GetPageData()[IndexPageLayout::kIsLeaf] != 0;
  }
  int32_t Child(int32_t page_no, int32_t entry) {
    PinnedPage page = db.pm->GetPage(kSession, page_no, true, kAnyPageType);
    return LoadLE<int32_t>(page->GetPageData() + IndexPageLayout::kEntriesOffset + entry * 9 + 5);
  }
};

// Page size 1024: data 984 bytes; a leaf entry is 5 + 6 = 11 bytes, so a leaf holds
// (984 - 18) / 11 = 87 entries; a node entry is 9 bytes.
TEST(BTreeTest, ALeafSplitsOnTheInsertThatOverfillsItAndTheRootKeepsItsNumber) {
  Fixture f(1024);
  EXPECT_EQ(87, f.tree.Capacity(true));
  for (int i = 0; i < 87; ++i) f.Insert(i * 2);
  EXPECT_TRUE(f.IsLeaf(f.root));
  EXPECT_EQ(87, f.Count(f.root));
  f.Insert(1);
  ASSERT_FALSE(f.IsLeaf(f.root));
  EXPECT_EQ(2, f.Count(f.root));
  const int32_t left = f.Child(f.root, 0), right = f.Child(f.root, 1);
  EXPECT_EQ(44, f.Count(left)) << "the left half keeps n div 2 of the 88 entries";
  EXPECT_EQ(44, f.Count(right));
  f.tree.CheckIntegrity(kSession);
  EXPECT_EQ(f.root, f.tree.RootPageNo());
  // The root's first entry has an all-zero key.
  PinnedPage page = f.db.pm->GetPage(kSession, f.root, true, kAnyPageType);
  const uint8_t* entry0 = page->GetPageData() + IndexPageLayout::kEntriesOffset;
  EXPECT_EQ(std::vector<uint8_t>(5, 0), std::vector<uint8_t>(entry0, entry0 + 5));
}

TEST(BTreeTest, TheEmptyTreeIsOneLeafRootAndTakesItsFirstEntry) {
  Fixture f(1024);
  KeyPath path;
  EXPECT_FALSE(f.tree.GoFirst(kSession, &path));
  EXPECT_FALSE(f.Find(5));
  EXPECT_FALSE(f.Delete(5));
  f.Insert(5);
  EXPECT_TRUE(f.IsLeaf(f.root));
  EXPECT_EQ(1, f.Count(f.root));
  ASSERT_TRUE(f.tree.GoFirst(kSession, &path));
  EXPECT_EQ(1, path.count);
  EXPECT_EQ(1, f.tree.RecNoOf(kSession, path));
  // Header of a root: IsRoot, IsLeaf, HasKeys, links -1, KeyPrefixSize 5.
  PinnedPage page = f.db.pm->GetPage(kSession, f.root, true, kAnyPageType);
  const uint8_t* d = page->GetPageData();
  EXPECT_EQ(ptTableIndex, page->PageTypeCode());
  EXPECT_EQ(1, d[0]);
  EXPECT_EQ(1, d[1]);
  EXPECT_EQ(-1, LoadLE<int32_t>(d + 2));
  EXPECT_EQ(-1, LoadLE<int32_t>(d + 6));
  EXPECT_EQ(1, d[10]);
  EXPECT_EQ(0, d[11]);
  EXPECT_EQ(5, LoadLE<uint16_t>(d + 12));
  EXPECT_EQ(1, LoadLE<uint16_t>(d + 14));
  EXPECT_EQ(0, LoadLE<uint16_t>(d + 16));
}

TEST(BTreeTest, EqualKeysAreOrderedByRecordAndDeletedByRecord) {
  Fixture f(1024);
  // 300 entries with one key span several leaves; the record identifier orders them.
  for (int d = 299; d >= 0; --d) f.Insert(7, d);
  f.Insert(3);
  f.Insert(9);
  f.tree.CheckIntegrity(kSession);
  std::vector<int32_t> dups;
  f.tree.ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t* ref) {
    if (LoadLE<int32_t>(key + 1) == 7) dups.push_back(LoadRecordReference(ref).page_item_no);
    return true;
  });
  ASSERT_EQ(300u, dups.size());
  for (int d = 0; d < 300; ++d) EXPECT_EQ(d, dups[static_cast<size_t>(d)]);
  EXPECT_TRUE(f.Delete(7, 150));
  EXPECT_FALSE(f.Find(7, 150));
  EXPECT_TRUE(f.Find(7, 149));
  EXPECT_TRUE(f.Find(7, 151));
  // The first and last of the run, across leaves.
  uint8_t key[5], ref[6];
  IntTree::Key(7, key);
  KeyPath first, last;
  ASSERT_TRUE(f.tree.FindFirstNotBelow(kSession, key, false, &first));
  f.tree.ReadEntry(kSession, first, nullptr, ref);
  EXPECT_EQ(0, LoadRecordReference(ref).page_item_no);
  ASSERT_TRUE(f.tree.FindLastNotAbove(kSession, key, false, &last));
  f.tree.ReadEntry(kSession, last, nullptr, ref);
  EXPECT_EQ(299, LoadRecordReference(ref).page_item_no);
  EXPECT_EQ(2, f.tree.RecNoOf(kSession, first));
  EXPECT_EQ(300, f.tree.RecNoOf(kSession, last));
  f.tree.CheckIntegrity(kSession);
}

TEST(BTreeTest, DeletingALeafsFirstEntryKeepsTheSeparatorAndEveryOtherKeyFound) {
  Fixture f(1024);
  // 0..87 split the root leaf into 0..43 and 44..87; 100..140 fill the second leaf to 85 of 87
  // entries, so that one delete leaves it well above half full.
  for (int i = 0; i < 88; ++i) f.Insert(i);
  for (int i = 100; i <= 140; ++i) f.Insert(i);
  const int32_t second_leaf = f.Child(f.root, 1);
  ASSERT_EQ(85, f.Count(second_leaf));
  PinnedPage page = f.db.pm->GetPage(kSession, second_leaf, true, kAnyPageType);
  const int32_t first_key =
      LoadLE<int32_t>(page->GetPageData() + IndexPageLayout::kEntriesOffset + 1);
  page.Reset();
  ASSERT_TRUE(f.Delete(first_key));
  // The separator still holds the deleted key.
  PinnedPage root = f.db.pm->GetPage(kSession, f.root, true, kAnyPageType);
  EXPECT_EQ(first_key,
            LoadLE<int32_t>(root->GetPageData() + IndexPageLayout::kEntriesOffset + 9 + 1));
  root.Reset();
  EXPECT_FALSE(f.Find(first_key));
  KeyPath path;
  uint8_t key[5];
  IntTree::Key(first_key, key);
  // The search for the deleted key ends in that leaf, on the next key.
  ASSERT_TRUE(f.tree.FindFirstNotBelow(kSession, key, false, &path));
  EXPECT_EQ(second_leaf, path.Leaf().page_no);
  for (int i : f.Values()) {
    if (i != first_key) {
      EXPECT_TRUE(f.Find(i)) << i;
    }
  }
  f.tree.CheckIntegrity(kSession);
}

// A packed position is (M + 1)^depth wide: past 32 bits for a tree of a few levels of wide pages,
// and for a deep path of wide entries past 63 bits, where it is refused instead of wrapping into
// another position's number.
TEST(BTreeTest, PackedPositionsPast32BitsKeepTheirOrderAndDeeperOnesAreRefused) {
  Fixture f(4096);
  const int32_t m = f.tree.GetMaxEntriesPerPage();
  ASSERT_GT(m, 400);
  auto path_of = [&](std::vector<int32_t> entries) {
    KeyPath path;
    for (const int32_t e : entries) path.items[static_cast<size_t>(path.count++)] = {1, e, m};
    return path;
  };
  // Four levels: (M + 1)^4 > 2^32.
  const KeyPath low = path_of({m - 1, m - 1, m - 2, m - 1});
  const KeyPath high = path_of({m - 1, m - 1, m - 1, 0});
  const int64_t low_no = f.tree.PackPosition(low), high_no = f.tree.PackPosition(high);
  EXPECT_GT(high_no, int64_t{1} << 32);
  EXPECT_LT(low_no, high_no);
  KeyPath unpacked;
  f.tree.UnpackPosition(high_no, &unpacked);
  ASSERT_EQ(unpacked.count, 4);
  EXPECT_EQ(unpacked.items[0].entry_no, m - 1);
  EXPECT_EQ(unpacked.items[3].entry_no, 0);
  // Eight levels of about 450 entries need more than 63 bits when the first is high.
  EXPECT_EQ(btree_error::kPackedPositionOverflow,
            CodeOf([&] { f.tree.PackPosition(path_of({m - 1, 2, 3, 4, 5, 6, 7, 8})); }));
  // A path as deep whose number fits is packed.
  EXPECT_GT(f.tree.PackPosition(path_of({1, 2, 3, 4, 5, 6, 7, 8})), int64_t{1} << 62);
}

TEST(BTreeTest, PositionsNumbersAndPackedPositionsAgreeAfterDeletes) {
  Fixture f(1024);
  for (int i = 0; i < 5000; ++i) f.Insert(i);
  for (int i = 0; i < 5000; i += 3) ASSERT_TRUE(f.Delete(i));
  f.tree.CheckIntegrity(kSession);
  std::vector<int32_t> values = f.Values();
  ASSERT_EQ(3333u, values.size());
  for (size_t n = 0; n < values.size(); n += 97) {
    KeyPath path, by_number;
    ASSERT_TRUE(f.Find(values[n], 0, &path));
    EXPECT_EQ(static_cast<int64_t>(n) + 1, f.tree.RecNoOf(kSession, path));
    f.tree.PathOfRecNo(kSession, static_cast<int64_t>(n) + 1, &by_number);
    EXPECT_EQ(0, BTree::ComparePaths(path, by_number));
    // Packed and unpacked, the entry numbers lead to the same entry.
    KeyPath unpacked;
    f.tree.UnpackPosition(f.tree.PackPosition(path), &unpacked);
    ASSERT_EQ(path.count, unpacked.count);
    uint8_t key[5];
    f.tree.ReadEntryByEntryNumbers(kSession, unpacked, key, nullptr);
    EXPECT_EQ(values[n], LoadLE<int32_t>(key + 1));
    const double fraction = BTree::ApproxPosition(path);
    EXPECT_GE(fraction, 0.0);
    EXPECT_LT(fraction, 1.0);
  }
  EXPECT_EQ(btree_error::kRecNoPastEnd, CodeOf([&] {
              KeyPath p;
              f.tree.PathOfRecNo(kSession, 3334, &p);
            }));
  KeyPath a, b;
  ASSERT_TRUE(f.Find(values[0], 0, &a));
  ASSERT_TRUE(f.Find(values[3000], 0, &b));
  EXPECT_LT(BTree::ComparePaths(a, b), 0);
  EXPECT_GT(BTree::ComparePaths(b, a), 0);
  KeyPath shorter = a;
  shorter.count = 1;
  EXPECT_EQ(btree_error::kInvalidKeyPathDepth, CodeOf([&] { BTree::ComparePaths(a, shorter); }));
  KeyPath other = b;
  other.items[0].entry_no = a.items[0].entry_no;
  other.items[1].page_no = 999999;
  if (a.items[1].page_no != 999999) {
    EXPECT_EQ(btree_error::kInvalidKeyPathPage, CodeOf([&] { BTree::ComparePaths(a, other); }));
  }
}

TEST(BTreeTest, RollingBackAnInsertThatSplitFreesTheNewPages) {
  Fixture f(1024);
  for (int i = 0; i < 87; ++i) f.Insert(i);
  f.db.pm->ApplyChanges(kSession);
  const std::vector<int32_t> before = f.Values();
  const int32_t pages_before = f.db.pm->FreeSpaceManager()->LastUsedPageNo();
  f.Insert(1000);  // splits the root: two new pages
  const int32_t left = f.Child(f.root, 0), right = f.Child(f.root, 1);
  EXPECT_GT(left, pages_before);
  f.db.pm->CancelChanges(kSession);
  EXPECT_FALSE(f.db.pm->FreeSpaceManager()->GetPageUsageFromPFS(left));
  EXPECT_FALSE(f.db.pm->FreeSpaceManager()->GetPageUsageFromPFS(right));
  EXPECT_TRUE(f.IsLeaf(f.root));
  EXPECT_EQ(before, f.Values());
  f.tree.CheckIntegrity(kSession);
}

TEST(BTreeTest, MergesAndRootCollapseKeepTheRootPageNumber) {
  Fixture f(1024);
  for (int i = 0; i < 20000; ++i) f.Insert(i);
  KeyPath path;
  ASSERT_TRUE(f.tree.GoFirst(kSession, &path));
  EXPECT_EQ(3, path.count);
  // From both ends towards the middle.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(f.Delete(i));
    ASSERT_TRUE(f.Delete(19999 - i));
    if (i % 500 == 0) f.tree.CheckIntegrity(kSession);
  }
  EXPECT_TRUE(f.IsLeaf(f.root));
  EXPECT_EQ(0, f.Count(f.root));
  EXPECT_EQ(f.root, f.tree.RootPageNo());
  f.db.pm->ApplyChanges(kSession);
  // Every page but the root went back to the free-space map.
  int32_t used = 0;
  for (int32_t n = f.root + 1; n <= f.db.pm->FreeSpaceManager()->LastUsedPageNo(); ++n) {
    if (!f.db.pm->FreeSpaceManager()->IsSystemPage(n) &&
        f.db.pm->FreeSpaceManager()->GetPageUsageFromPFS(n)) {
      ++used;
    }
  }
  EXPECT_EQ(0, used);
}

TEST(BTreeTest, DropFreesEveryPageAndEmptyKeepsTheRoot) {
  Fixture f(1024);
  for (int i = 0; i < 3000; ++i) f.Insert(i);
  f.db.pm->ApplyChanges(kSession);
  f.tree.Empty(kSession);
  f.db.pm->ApplyChanges(kSession);
  EXPECT_TRUE(f.db.pm->FreeSpaceManager()->GetPageUsageFromPFS(f.root));
  EXPECT_EQ(0, f.Count(f.root));
  f.tree.CheckIntegrity(kSession);
  for (int i = 0; i < 3000; ++i) f.Insert(i);
  f.db.pm->ApplyChanges(kSession);
  f.tree.Drop(kSession);
  f.db.pm->ApplyChanges(kSession);
  EXPECT_FALSE(f.db.pm->FreeSpaceManager()->GetPageUsageFromPFS(f.root));
}

// ---- pages that claim a page prefix ----

// The page prefix is always written empty and the room checks count without it: a page read with
// one would have inserts write past the page and merges move entries past it. Every operation
// that reaches such a page refuses it as damaged, and no page changes.
TEST(BTreeTest, APageThatClaimsAPagePrefixIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    // The page to damage in a tree of 80 keys 0, 2, ..., 158 (one leaf root at page size 1024)
    // or of 400 keys (a root node over leaves).
    bool two_levels;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {.name = "insert into the root leaf", .two_levels = false,
       .run = [](Fixture& f) { f.Insert(1); }},
      {.name = "delete from the root leaf", .two_levels = false,
       .run = [](Fixture& f) { f.Delete(100); }},
      {.name = "find in the root leaf", .two_levels = false,
       .run = [](Fixture& f) { f.Find(100); }},
      {.name = "insert into a leaf", .two_levels = true, .run = [](Fixture& f) { f.Insert(1); }},
      {.name = "delete from a leaf", .two_levels = true, .run = [](Fixture& f) { f.Delete(2); }},
      {.name = "check", .two_levels = true,
       .run = [](Fixture& f) { f.tree.CheckIntegrity(kSession); }},
  };
  for (const Case& c : cases) {
    Fixture f(1024);
    for (int i = 0; i < (c.two_levels ? 400 : 80); ++i) f.Insert(i * 2);
    const int32_t page = c.two_levels ? f.Child(f.root, 0) : f.root;
    // 80 leaf entries of 11 bytes behind an 86-byte prefix fill the 984-byte data area exactly,
    // so the header's sizes alone do not give the page away.
    f.Damage(page, [](uint8_t* d) { StoreLE<uint16_t>(d + IndexPageLayout::kPagePrefixSize, 86); });
    if (c.two_levels) {
      f.Damage(page, [](uint8_t* d) { StoreLE<uint16_t>(d + IndexPageLayout::kEntryCount, 40); });
    }
    auto bytes = [&](int32_t page_no) {
      PinnedPage p = f.db.pm->GetPage(kSession, page_no, true, kAnyPageType);
      return std::vector<uint8_t>(p->GetPageData(), p->GetPageData() + p->GetPageDataSize());
    };
    const std::vector<uint8_t> root_before = bytes(f.root), page_before = bytes(page);
    const int32_t pages_before = f.db.pm->GetPageCount();
    EXPECT_EQ(btree_error::kIntegrityPageHeader, CodeOf([&] { c.run(f); })) << c.name;
    EXPECT_EQ(root_before, bytes(f.root)) << c.name;
    EXPECT_EQ(page_before, bytes(page)) << c.name;
    EXPECT_EQ(pages_before, f.db.pm->GetPageCount()) << c.name;
    f.db.pm->CancelChanges(kSession);
  }
}

// A sibling link into another level: a split would link a leaf with a node page (entries of two
// sizes on one chain); the split refuses it before anything changes.
TEST(BTreeTest, ASplitRefusesASiblingOnAnotherLevel) {
  Fixture f(1024);
  for (int i = 0; i < 6000; ++i) f.Insert(i * 2);
  const int32_t node = f.Child(f.root, 0);
  ASSERT_FALSE(f.IsLeaf(node));
  const int32_t leaf = f.Child(node, f.Count(node) - 1);
  ASSERT_TRUE(f.IsLeaf(leaf));
  // The last leaf under the root's first child now links to the root's second child, a node.
  f.Damage(leaf, [&](uint8_t* d) {
    StoreLE<int32_t>(d + IndexPageLayout::kRightPageNo, f.Child(f.root, 1));
  });
  int32_t middle;
  {
    PinnedPage p = f.db.pm->GetPage(kSession, leaf, true, kAnyPageType);
    middle = LoadLE<int32_t>(p->GetPageData() + IndexPageLayout::kEntriesOffset +
                             f.Count(leaf) / 2 * 11 + 1);
  }
  // Entries of one key with new records go into that leaf until it splits.
  int code = 0;
  for (int dup = 1; dup <= 100 && code == 0; ++dup) {
    code = CodeOf([&] { f.Insert(middle, dup); });
  }
  EXPECT_EQ(btree_error::kIntegrityLevel, code);
  f.db.pm->CancelChanges(kSession);
}

// ---- the integrity check against seeded damage ----

struct Damage {
  const char* name;
  int code;
  // Edits the tree of 6000 keys (three levels at page size 1024; duplicates of key 100000 at the
  // end span leaves).
  std::function<void(Fixture&)> seed;
};

int32_t LeafAt(Fixture& f, int32_t child_of_root, int32_t leaf) {
  return f.Child(f.Child(f.root, child_of_root), leaf);
}

void SetLeafKey(Fixture& f, int32_t page, int32_t entry, int32_t value) {
  f.Damage(page, [&](uint8_t* d) {
    StoreLE<int32_t>(d + IndexPageLayout::kEntriesOffset + entry * 11 + 1, value);
  });
}

void SetNodeKey(Fixture& f, int32_t page, int32_t entry, int32_t value) {
  f.Damage(page, [&](uint8_t* d) {
    StoreLE<int32_t>(d + IndexPageLayout::kEntriesOffset + entry * 9 + 1, value);
  });
}

int32_t NodeKey(Fixture& f, int32_t page, int32_t entry) {
  PinnedPage p = f.db.pm->GetPage(kSession, page, true, kAnyPageType);
  return LoadLE<int32_t>(p->GetPageData() + IndexPageLayout::kEntriesOffset + entry * 9 + 1);
}

const Damage kDamages[] = {
    {"leaf entries out of order", btree_error::kIntegrityLeafOrder,
     [](Fixture& f) { SetLeafKey(f, LeafAt(f, 0, 1), 3, 1000000); }},
    {"node separators out of order", btree_error::kIntegrityNodeOrder,
     [](Fixture& f) {
       const int32_t node = f.Child(f.root, 0);
       SetNodeKey(f, node, 2, NodeKey(f, node, 1) - 1);
     }},
    {"separator below the keys before it", btree_error::kIntegrityUpperBound,
     [](Fixture& f) {
       const int32_t node = f.Child(f.root, 0);
       SetNodeKey(f, node, 2, NodeKey(f, node, 2) - 3);
     }},
    {"separator above the keys after it", btree_error::kIntegrityLowerBound,
     [](Fixture& f) {
       const int32_t node = f.Child(f.root, 0);
       SetNodeKey(f, node, 2, NodeKey(f, node, 2) + 2);
     }},
    {"equal keys with records out of order across leaves", btree_error::kIntegrityNodeBound,
     [](Fixture& f) {
       // The last child of the root's last node holds only duplicates of 100000.
       const int32_t last_node = f.Child(f.root, f.Count(f.root) - 1);
       const int32_t leaf = f.Child(last_node, f.Count(last_node) - 1);
       f.Damage(leaf, [](uint8_t* d) {
         StoreRecordReference(d + IndexPageLayout::kEntriesOffset + 5, PageItemID{0, 0});
       });
     }},
    {"a page met twice", btree_error::kIntegrityCircularLinks,
     [](Fixture& f) {
       const int32_t node = f.Child(f.root, 0);
       const int32_t leaf0 = f.Child(node, 0);
       f.Damage(node, [&](uint8_t* d) {
         StoreLE<int32_t>(d + IndexPageLayout::kEntriesOffset + 9 + 5, leaf0);
       });
     }},
    {"a left link that does not match", btree_error::kIntegrityLeftLink,
     [](Fixture& f) {
       f.Damage(LeafAt(f, 0, 2),
                [](uint8_t* d) { StoreLE<int32_t>(d + IndexPageLayout::kLeftPageNo, -1); });
     }},
    {"a right link that does not match", btree_error::kIntegrityRightLink,
     [](Fixture& f) {
       f.Damage(LeafAt(f, 0, 2),
                [](uint8_t* d) { StoreLE<int32_t>(d + IndexPageLayout::kRightPageNo, -1); });
     }},
    {"a page of another type", btree_error::kIntegrityPageType,
     [](Fixture& f) {
       PinnedPage p = f.db.pm->GetPage(kSession, LeafAt(f, 0, 1), true, kAnyPageType);
       p->SetPageTypeCode(ptTableRecord);
       p->SetIsDirty(true);
     }},
    {"an entry count past the page", btree_error::kIntegrityPageHeader,
     [](Fixture& f) {
       f.Damage(LeafAt(f, 0, 1),
                [](uint8_t* d) { StoreLE<uint16_t>(d + IndexPageLayout::kEntryCount, 1000); });
     }},
    {"a second root", btree_error::kIntegrityPageHeader,
     [](Fixture& f) { f.Damage(LeafAt(f, 0, 1), [](uint8_t* d) { d[0] = 1; }); }},
    {"leaves at different depths", btree_error::kIntegrityLevel,
     [](Fixture& f) {
       const int32_t far_leaf = LeafAt(f, 1, 1);
       f.Damage(f.root, [&](uint8_t* d) {
         StoreLE<int32_t>(d + IndexPageLayout::kEntriesOffset + 5, far_leaf);
       });
     }},
    {"a page without entries", btree_error::kIntegrityEmptyPage,
     [](Fixture& f) {
       f.Damage(LeafAt(f, 0, 1),
                [](uint8_t* d) { StoreLE<uint16_t>(d + IndexPageLayout::kEntryCount, 0); });
     }},
};

class IntegrityTest : public ::testing::TestWithParam<Damage> {};

TEST_P(IntegrityTest, ReportsTheSeededDamage) {
  Fixture f(1024);
  for (int i = 0; i < 6000; ++i) f.Insert(i * 2);
  for (int d = 0; d < 400; ++d) f.Insert(100000, d);
  ASSERT_NO_THROW(f.tree.CheckIntegrity(kSession));
  KeyPath path;
  ASSERT_TRUE(f.tree.GoFirst(kSession, &path));
  ASSERT_EQ(3, path.count);
  GetParam().seed(f);
  EXPECT_EQ(GetParam().code, CodeOf([&] { f.tree.CheckIntegrity(kSession); }));
  f.db.pm->CancelChanges(kSession);
}

INSTANTIATE_TEST_SUITE_P(Damages, IntegrityTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace engine
