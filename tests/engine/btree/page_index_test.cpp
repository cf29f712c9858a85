// The record page and BLOB page directories: values per page, the search for room, record
// numbers across pages, validation, their errors, and a full 4 KiB leaf beside an emptied one.
#include "engine/btree/page_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/platform/error_codes.h"
#include "support/exceptions.h"
#include "support/tree_fixture.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::kSession;
using testing::TestDatabase;

// Follows GetNextRecordPage from the first record page and returns the pages in visiting order. It
// returns an empty vector when the directory holds no page.
std::vector<int32_t> PagesForward(BTreeRecordPageIndex& index) {
  std::vector<int32_t> pages;
  int32_t page = 0;
  for (bool on = index.GetFirstRecordPage(kSession, &page); on;
       on = index.GetNextRecordPage(kSession, page, &page)) {
    pages.push_back(page);
  }
  return pages;
}

// Walks from the last page with GetPriorRecordPage and inserts each page at the front, so the
// result is in ascending order and can be compared directly with PagesForward.
std::vector<int32_t> PagesBackward(BTreeRecordPageIndex& index) {
  std::vector<int32_t> pages;
  int32_t page = 0;
  for (bool on = index.GetLastRecordPage(kSession, &page); on;
       on = index.GetPriorRecordPage(kSession, page, &page)) {
    pages.insert(pages.begin(), page);
  }
  return pages;
}

TEST(RecordPageIndexTest, AnEmptiedPageBesideAFullLeafLeavesTheTree) {
  // 4 KiB pages: a leaf of (4056 - 18) / 6 = 673 entries fills the data area exactly, so no
  // neighbour ever fits beside it; an emptied page must still leave the tree.
  TestDatabase db(4096);
  BTreeRecordPageIndex index(db.pm.get());
  index.SetMaxRecordsOnPage(100);
  index.CreateIndex(kSession);
  const int32_t root = index.RootPageNo();
  // Adds 674 pages of one row each, numbered 1000 to 1673. The split leaves 1000..1336 in the left
  // leaf and 1337..1673 in the right leaf.
  for (int32_t p = 1000; p < 1674; ++p) index.AddRecord(kSession, p, 1);  // splits: 337 + 337
  // Pages 1..336 sort before 1000, so they join the left leaf and bring it to 337 + 336 = 673
  // entries, the exact capacity worked out above.
  for (int32_t p = 1; p <= 336; ++p) index.AddRecord(kSession, p, 1);     // left leaf: 673
  index.CheckIntegrity(kSession);
  // Removes the 337 entries of the right leaf one at a time, from the highest page down, and
  // checks the tree after each removal.
  for (int32_t p = 1673; p >= 1337; --p) {
    index.DeleteRecord(kSession, p, 0);
    // While 1337 is still present it is the first entry of the right leaf, so stepping from 1336
    // must cross the leaf boundary.
    if (p > 1337) {
      int32_t next = 0;
      ASSERT_TRUE(index.GetNextRecordPage(kSession, 1336, &next));
      EXPECT_EQ(1337, next);
    }
    ASSERT_NO_THROW(index.CheckIntegrity(kSession)) << p;
  }
  int32_t page = 0;
  // Once 1337 is gone, 1336 is the last page and nothing follows it.
  EXPECT_FALSE(index.GetNextRecordPage(kSession, 1336, &page));
  ASSERT_TRUE(index.GetLastRecordPage(kSession, &page));
  EXPECT_EQ(1336, page);
  EXPECT_EQ(root, index.RootPageNo());
  std::vector<int32_t> expected;
  for (int32_t p = 1; p <= 336; ++p) expected.push_back(p);
  for (int32_t p = 1000; p <= 1336; ++p) expected.push_back(p);
  EXPECT_EQ(expected, PagesForward(index));
  EXPECT_EQ(expected, PagesBackward(index));
  // 336 + 337 = 673 pages with one row each, so the directory's total must be 673.
  index.Validate(kSession, 673);
  db.pm->ApplyChanges(kSession);
}

TEST(RecordPageIndexTest, AnUnderfullLeafMergesOnlyWhenBothFitStrictlyBelowThePageSize) {
  TestDatabase db(4096);
  BTreeRecordPageIndex index(db.pm.get());
  index.SetMaxRecordsOnPage(100);
  index.CreateIndex(kSession);
  // Builds the same 337 + 337 split as the previous test, so the root is a node above two leaves.
  for (int32_t p = 1000; p < 1674; ++p) index.AddRecord(kSession, p, 1);  // 337 + 337
  auto root_is_leaf = [&] {
    // The root is read through a pinned page, and a nonzero kIsLeaf byte in its data marks a leaf.
    PinnedPage root = db.pm->GetPage(kSession, index.RootPageNo(), true, kAnyPageType);
    return root->GetPageData()[IndexPageLayout::kIsLeaf] != 0;
  };
  ASSERT_FALSE(root_is_leaf());
  // 336 entries are under half (336 x 6 < 4038 / 2), but 337 + 336 entries fill the page
  // exactly (18 + 673 x 6 = 4056): no merge.
  index.DeleteRecord(kSession, 1673, 0);
  EXPECT_FALSE(root_is_leaf());
  // One fewer fits: the right leaf merges into the left and the root takes the leaf in.
  index.DeleteRecord(kSession, 1672, 0);
  // The merge leaves a single leaf, which the root now holds, so the tree has one level.
  EXPECT_TRUE(root_is_leaf());
  index.CheckIntegrity(kSession);
  // 674 pages minus the two deleted ones leaves 672 rows.
  index.Validate(kSession, 672);
}

TEST(RecordPageIndexTest, RowCountsGiveRecordNumbersBothWays) {
  TestDatabase db(1024);
  BTreeRecordPageIndex index(db.pm.get());
  index.SetMaxRecordsOnPage(7);
  index.CreateIndex(kSession);
  // Pages 2, 4, 6, ... with 1..7 rows.
  int64_t total = 0;
  // Adds 1000 even pages whose row counts cycle through 1..7. For example, p=2 gives 2 rows, p=12
  // gives 7 and p=14 gives 1.
  for (int32_t p = 2; p <= 2000; p += 2) {
    const int32_t rows = 1 + (p / 2) % 7;
    index.AddRecord(kSession, p, rows);
    total += rows;
  }
  index.Validate(kSession, total);
  // rec_no is the global record number of the first row on page p, and it advances by that page's
  // row count.
  int64_t rec_no = 0;
  for (int32_t p = 2; p <= 2000; p += 2) {
    const int32_t rows = 1 + (p / 2) % 7;
    // Samples ranks 0, 3 and 6 (where present) and checks both mappings: record number to page and
    // rank, and page and rank back to record number.
    for (int32_t r = 0; r < rows; r += 3) {
      int32_t page = 0, rank = 0;
      index.GetRecordByRecNo(kSession, rec_no + r, &page, &rank);
      EXPECT_EQ(p, page);
      EXPECT_EQ(r, rank);
      int64_t back = 0;
      index.GetRecNoByRecord(kSession, p, r, &back);
      EXPECT_EQ(rec_no + r, back);
    }
    rec_no += rows;
  }
  // Record numbers run from 0 to total - 1, so total is one past the end.
  EXPECT_EQ(btree_error::kDirectoryRecNoPastEnd, CodeOf([&] {
              int32_t page, rank;
              index.GetRecordByRecNo(kSession, total, &page, &rank);
            }));
  // Only even pages were added, so page 3 is not in the directory.
  EXPECT_EQ(btree_error::kDirectoryRecNoUnknownPage, CodeOf([&] {
              int64_t n;
              index.GetRecNoByRecord(kSession, 3, 0, &n);
            }));
  // Validate compares the directory's summed row count with the count it is given, and its message
  // names both values.
  ExpectEngineException(
      [&] { index.Validate(kSession, 5); }, btree_error::kDirectoryValidate,
      "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=" +
          std::to_string(total) + ", MostUpdated.RecordCount=5");
  index.CheckIntegrity(kSession);
}

TEST(RecordPageIndexTest, ChangesOfRowCountsAndTheirErrors) {
  TestDatabase db(1024);
  BTreeRecordPageIndex index(db.pm.get());
  // A maximum of 3 rows per page lets three AddRecord calls fill page 10.
  index.SetMaxRecordsOnPage(3);
  index.CreateIndex(kSession);
  int32_t page = 0;
  // A fresh directory has no first page, no last page and no page with room.
  EXPECT_FALSE(index.GetFirstRecordPage(kSession, &page));
  EXPECT_FALSE(index.GetLastRecordPage(kSession, &page));
  EXPECT_FALSE(index.FindPageForNewRecord(kSession, &page));
  index.AddRecord(kSession, 10, 1);
  index.AddRecord(kSession, 10, 1);
  index.AddRecord(kSession, 10, 1);
  EXPECT_EQ(3, index.GetPageRecordCount(kSession, 10));
  ExpectEngineException([&] { index.AddRecord(kSession, 10, 1); }, btree_error::kDirectoryPageFull,
                        "Cannot add data item to page. Page is full");
  // Page 10 is the only page and it is full, so the search finds nothing.
  EXPECT_FALSE(index.FindPageForNewRecord(kSession, &page));
  index.DeleteRecord(kSession, 10, 2);
  ASSERT_TRUE(index.FindPageForNewRecord(kSession, &page));
  EXPECT_EQ(10, page);
  index.DeleteRecord(kSession, 10, 0);
  EXPECT_EQ(0, index.GetPageRecordCount(kSession, 10));
  // After these calls page 10 reports 0 rows and has left the directory, so the directory is empty
  // again.
  EXPECT_FALSE(index.GetFirstRecordPage(kSession, &page));
  // Page 10 is no longer known, so deleting from it and stepping from it each raise their own
  // error codes.
  ExpectEngineException([&] { index.DeleteRecord(kSession, 10, 1); },
                        btree_error::kDirectoryUnknownPage, "Invalid page number");
  EXPECT_EQ(btree_error::kUnknownCurrentPageNext,
            CodeOf([&] { index.GetNextRecordPage(kSession, 10, &page); }));
  EXPECT_EQ(btree_error::kUnknownCurrentPagePrior,
            CodeOf([&] { index.GetPriorRecordPage(kSession, 10, &page); }));
  index.DropIndex(kSession);
  // After DropIndex the directory has no root, and even a first-page lookup fails.
  EXPECT_EQ(btree_error::kDirectoryWithoutRoot,
            CodeOf([&] { index.GetFirstRecordPage(kSession, &page); }));
}

TEST(RecordPageIndexTest, TheSearchForRoomLooksOnlyAtTheLastAndFirstLeaves) {
  TestDatabase db(1024);
  BTreeRecordPageIndex index(db.pm.get());
  index.SetMaxRecordsOnPage(10);
  index.CreateIndex(kSession);
  // 2000 pages of 10 rows each fill every page to the maximum, so no page has room.
  for (int32_t p = 1; p <= 2000; ++p) index.AddRecord(kSession, p, 10);
  index.DeleteRecord(kSession, 1000, 5);
  int32_t page = 0;
  EXPECT_FALSE(index.FindPageForNewRecord(kSession, &page)) << "a middle page is not looked at";
  // Page 3 lies in the first leaf, which the search checks after the last leaf.
  index.DeleteRecord(kSession, 3, 9);
  ASSERT_TRUE(index.FindPageForNewRecord(kSession, &page));
  EXPECT_EQ(3, page);
  index.DeleteRecord(kSession, 1999, 9);
  ASSERT_TRUE(index.FindPageForNewRecord(kSession, &page));
  EXPECT_EQ(1999, page) << "the last leaf first, from its end";
  // Page 1999 has no room after this add, so the search falls back to the first leaf.
  index.AddRecord(kSession, 1999, 1);
  ASSERT_TRUE(index.FindPageForNewRecord(kSession, &page));
  EXPECT_EQ(3, page) << "then the first leaf";
  index.CheckIntegrity(kSession);
}

// The row count goes to the page the search found also when the directory changed between the
// search and the count: through this object (the found entry is dropped) or behind its back
// (the entry it found now holds another page, and the tree is searched again).
TEST(RecordPageIndexTest, TheCountGoesToTheFoundPageAfterTheDirectoryChanged) {
  struct Case {
    const char* name;
    bool behind_its_back;
  };
  for (const Case c : {Case{"through the index", false}, Case{"behind its back", true}}) {
    SCOPED_TRACE(c.name);
    TestDatabase db(1024);
    BTreeRecordPageIndex index(db.pm.get());
    index.SetMaxRecordsOnPage(10);
    index.CreateIndex(kSession);
    // Page 5 holds 4 of 10 rows and is the only page with room. Its neighbours 4 and 6 are full.
    for (int32_t p = 1; p <= 8; ++p) index.AddRecord(kSession, p, p == 5 ? 4 : 10);
    int32_t page = 0;
    ASSERT_TRUE(index.FindPageForNewRecord(kSession, &page));
    ASSERT_EQ(5, page);
    // A second object opened on the same root can change the tree without the first object's
    // knowledge.
    BTreeRecordPageIndex other(db.pm.get());
    other.SetMaxRecordsOnPage(10);
    other.OpenIndex(index.RootPageNo());
    (c.behind_its_back ? other : index).DeleteRecord(kSession, 2, 0);  // entries move down
    // Page 5 must go from 4 to 5 rows, while the entries beside it, which moved after page 2 left,
    // keep their 10 rows.
    index.AddRecord(kSession, 5, 1);
    EXPECT_EQ(5, index.GetPageRecordCount(kSession, 5));
    EXPECT_EQ(10, index.GetPageRecordCount(kSession, 6));
    EXPECT_EQ(10, index.GetPageRecordCount(kSession, 4));
    index.CheckIntegrity(kSession);
  }
}

TEST(RecordPageIndexTest, EmptyKeepsTheRootAndReopeningFindsTheCommittedPages) {
  TestDatabase db(1024);
  BTreeRecordPageIndex index(db.pm.get());
  index.SetMaxRecordsOnPage(10);
  index.CreateIndex(kSession);
  for (int32_t p = 1; p <= 500; ++p) index.AddRecord(kSession, p, 2);
  db.pm->ApplyChanges(kSession);
  BTreeRecordPageIndex reopened(db.pm.get());
  // A fresh object opened on the committed root must see 500 pages with 2 rows each, 1000 rows in
  // all.
  reopened.OpenIndex(index.RootPageNo());
  reopened.Validate(kSession, 1000);
  EXPECT_EQ(500u, PagesForward(reopened).size());
  // The pages leave the directory but RootPageNo stays usable, so the directory reports no pages
  // and validates with 0 rows.
  reopened.EmptyIndex(kSession);
  int32_t page = 0;
  EXPECT_FALSE(reopened.GetFirstRecordPage(kSession, &page));
  reopened.Validate(kSession, 0);
  db.pm->ApplyChanges(kSession);
}

TEST(BlobPageIndexTest, BytesUsedPerPageAndTheRoomRule) {
  TestDatabase db(4096);  // data size 4056: room while used + n < 4054
  BTreeBlobPageIndex index(db.pm.get());
  index.CreateIndex(kSession);
  // A page the directory does not hold reports -1 bytes.
  EXPECT_EQ(-1, index.GetBlobPageAllocatedSpace(kSession, 7));
  int32_t page = 0;
  EXPECT_FALSE(index.FindPageForNewBlob(kSession, 10, &page));
  index.AddBlob(kSession, 4000, 7);
  EXPECT_EQ(4000, index.GetBlobPageAllocatedSpace(kSession, 7));
  // 4000 + 53 = 4053 is below 4054, so the page has room. 4000 + 54 = 4054 is not below 4054, so
  // the next search fails and the add throws.
  ASSERT_TRUE(index.FindPageForNewBlob(kSession, 53, &page));
  EXPECT_EQ(7, page);
  EXPECT_FALSE(index.FindPageForNewBlob(kSession, 54, &page));
  ExpectEngineException([&] { index.AddBlob(kSession, 54, 7); }, btree_error::kDirectoryPageFull,
                        "Cannot add data item to page. Page is full");
  index.AddBlob(kSession, 53, 7);
  EXPECT_EQ(4053, index.GetBlobPageAllocatedSpace(kSession, 7));
  index.DeleteBlob(kSession, 53, 7);
  index.DeleteBlob(kSession, 4000, 7);
  EXPECT_EQ(-1, index.GetBlobPageAllocatedSpace(kSession, 7)) << "a page at 0 bytes leaves";
  EXPECT_EQ(btree_error::kDirectoryUnknownPage, CodeOf([&] { index.DeleteBlob(kSession, 1, 7); }));
  // Fills 3000 pages with 100 to 149 bytes each, enough entries to split the directory tree.
  for (int32_t p = 1; p <= 3000; ++p) index.AddBlob(kSession, 100 + p % 50, p);
  index.CheckIntegrity(kSession);
  // Deletes the same byte count from each odd page, which brings each one to 0 bytes and removes
  // it.
  for (int32_t p = 1; p <= 3000; p += 2) index.DeleteBlob(kSession, 100 + p % 50, p);
  index.CheckIntegrity(kSession);
  EXPECT_EQ(-1, index.GetBlobPageAllocatedSpace(kSession, 1));
  // Even pages keep their original bytes, so page 2 still reports 100 + 2 = 102.
  EXPECT_EQ(100 + 2 % 50, index.GetBlobPageAllocatedSpace(kSession, 2));
  index.DropIndex(kSession);
  db.pm->ApplyChanges(kSession);
}

}  // namespace
}  // namespace engine
