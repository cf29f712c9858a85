/*
 * Tests DiskRecordManager on a three-field table with 512-byte pages: adding, updating and
 * deleting rows, the change and row counters, the most-updated file, navigation, record numbers,
 * identifier ordering, page release at commit, foreign pages, old file versions, emptying,
 * dropping and rebuilding the page directory. Each test starts from a freshly created table,
 * because SetUp calls Create. The fixture's helpers read state back through the table's Scan and
 * the directory's page walk. Nav builds the NavigationInfo that GetRecordBuffer both reads and
 * writes, with buffer_ receiving the row. The failing-directory fixture swaps in a directory
 * double whose changes can be told to fail.
 */
#include "engine/storage/disk_record_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/db_header.h"
#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"
#include "support/test_files.h"
#include "support/test_table.h"

namespace engine {
namespace {

using testing::AddField;
using testing::CodeOf;
using testing::ExpectEngineException;
using testing::TestTable;

// Every call in these tests runs in this one session.
constexpr int32_t kS = TestTable::kSession;

// Id (auto-increment), Value, Name: 110-byte stored rows, 4 per 512-byte page (D = 472).
void Rows(FieldDefs& defs) {
  AddField(defs, "Id", aftAutoInc);
  AddField(defs, "Value", aftInteger);
  AddField(defs, "Name", aftString, 100);
}

using Key = std::pair<int32_t, int>;
// Turns an identifier into a pair so EXPECT_EQ can compare and print it; the slot is widened to
// int.
Key K(const PageItemID& id) { return {id.page_no, id.page_item_no}; }

class RecordManagerTest : public ::testing::Test {
 protected:
  // A B-tree directory unless a subclass asks otherwise.
  explicit RecordManagerTest(TestTable::Directory kind = TestTable::Directory::kBTree)
      : table_{Rows, 512, kind} {}
  void SetUp() override { table_.Create(); }

  // The record pages the directory lists, in order.
  std::vector<int32_t> DirectoryPages() {
    std::vector<int32_t> pages;
    // GetFirstRecordPage returns false for an empty directory, so an empty table yields an empty
    // list.
    int32_t page = -1;
    for (bool more = table_.directory->GetFirstRecordPage(kS, &page); more;
         more = table_.directory->GetNextRecordPage(kS, page, &page)) {
      pages.push_back(page);
    }
    return pages;
  }

  std::vector<int32_t> Values() {
    std::vector<int32_t> values;
    // Column 1 is Value; column 0 is the auto-increment Id.
    for (const auto& [id, row] : table_.Scan()) values.push_back(table_.GetInt32(row, 1));
    return values;
  }
  std::vector<Key> Ids() {
    std::vector<Key> ids;
    for (const auto& [id, row] : table_.Scan()) ids.push_back(K(id));
    return ids;
  }
  // Inserts values first .. first + count - 1.
  std::vector<PageItemID> InsertValues(int32_t first, int count) {
    std::vector<PageItemID> ids;
    for (int i = 0; i < count; ++i) ids.push_back(table_.InsertValue(first + i));
    return ids;
  }
  // first and last mark the positions before the first row and after the last; a successful read
  // copies the row into buffer_.
  NavigationInfo Nav(GetRecordMode mode, PageItemID at = {}, bool first = false,
                     bool last = false) {
    NavigationInfo info;
    info.get_record_mode = mode;
    info.record_id = at;
    info.first_position = first;
    info.last_position = last;
    info.record_buffer = buffer_.data();
    return info;
  }

  TestTable table_;
  // 200 bytes, more than the 110-byte stored row.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(200);
};

// The same table over the directory double, which can be told to fail.
class RecordManagerFailingDirectoryTest : public RecordManagerTest {
 protected:
  // The kDouble directory exposes directory_double, whose fail_changes switch the last test uses.
  RecordManagerFailingDirectoryTest() : RecordManagerTest(TestTable::Directory::kDouble) {}
};

TEST_F(RecordManagerTest, RowsAreAddedUpdatedDeletedAndSurviveAReopen) {
  EXPECT_EQ(4, table_.records->MaxRecordsOnPage());
  EXPECT_EQ(110, table_.records->DiskRecordBufferSize());
  // Values 10 to 15: ids[0..3] fill the first page, ids[4] and ids[5] take slots 0 and 1 of the
  // second.
  const std::vector<PageItemID> ids = InsertValues(10, 6);
  EXPECT_EQ(6, table_.records->RecordCount());
  EXPECT_EQ(6, table_.records->TableState());
  EXPECT_EQ(ids[0].page_no, ids[3].page_no);
  EXPECT_NE(ids[0].page_no, ids[4].page_no) << "four rows to a page";
  EXPECT_EQ(1, ids[5].page_item_no);

  std::vector<uint8_t> row = table_.NewRow();
  // Overwrites the auto-increment column with 99; the reopen below shows the value is stored.
  table_.SetInt32(row, 0, 99);
  table_.SetInt32(row, 1, 111);
  EXPECT_TRUE(table_.records->UpdateRecord(kS, row.data(), ids[2]));
  EXPECT_TRUE(table_.records->DeleteRecord(kS, ids[4]));
  EXPECT_FALSE(table_.records->DeleteRecord(kS, ids[4]));
  EXPECT_FALSE(table_.records->UpdateRecord(kS, row.data(), ids[4]));
  // Slot 200 lies beyond the four slots of a page, so the update is refused.
  EXPECT_FALSE(table_.records->UpdateRecord(kS, row.data(), PageItemID{ids[0].page_no, 200}));
  EXPECT_EQ(5, table_.records->RecordCount());
  // Six inserts, one update and one delete make 8; the three refused calls leave the state alone.
  EXPECT_EQ(8, table_.records->TableState()) << "failed changes do not count";
  // Value 12 became 111 and 14 is gone with ids[4].
  EXPECT_EQ((std::vector<int32_t>{10, 11, 111, 13, 15}), Values());

  // The counters are written to the most-updated file and committed, so the reopen must reload
  // them from disk.
  table_.records->WriteMostUpdatedFile(kS);
  table_.SaveMetadata();
  table_.Commit();
  table_.Reopen();
  EXPECT_EQ(5, table_.records->RecordCount());
  EXPECT_EQ(8, table_.records->TableState());
  // The counter stays at 6 after six inserts, even though one row was deleted.
  EXPECT_EQ(6, table_.fields->LastAutoIncValues()[0]);
  EXPECT_EQ((std::vector<int32_t>{10, 11, 111, 13, 15}), Values());
  const auto rows = table_.Scan();
  EXPECT_EQ(1, table_.GetInt32(rows[0].second, 0)) << "the auto-increment value";
  EXPECT_EQ(99, table_.GetInt32(rows[2].second, 0));
}

// The change counter is compared for equality only; at the top of Int32 it wraps.
TEST_F(RecordManagerTest, TheChangeCounterWraps) {
  // The first argument sets the row count and the second the table state, as the later calls
  // confirm.
  table_.records->SetCounters(0, INT32_MAX);
  const PageItemID id = table_.InsertValue(1);
  EXPECT_EQ(INT32_MIN, table_.records->TableState());
  std::vector<uint8_t> row = table_.NewRow();
  ASSERT_TRUE(table_.records->UpdateRecord(kS, row.data(), id));
  EXPECT_EQ(INT32_MIN + 1, table_.records->TableState());
}

TEST_F(RecordManagerTest, TheMostUpdatedFileHoldsCountersStateAndRowCount) {
  InsertValues(1, 3);
  table_.records->WriteMostUpdatedFile(kS);
  const std::vector<uint8_t> content = table_.most_updated->ReadFile(kS);
  // 36 bytes, zero apart from the low bytes set below, with Id's counter at offset 4, the table
  // state at 28 and the row count at 32.
  std::vector<uint8_t> expected(4 + 3 * 8 + 8, 0);
  expected[0] = 3;
  expected[4] = 3;   // Id's counter
  expected[28] = 3;  // TableState
  expected[32] = 3;  // row count
  EXPECT_EQ(expected, content);

  // A file too short for the record manager's part changes nothing.
  std::vector<uint8_t> cut(content.begin(), content.end() - 1);
  table_.most_updated->WriteFile(kS, cut);
  // Set just before the bad read, so an unchanged 7 shows the read wrote nothing.
  table_.records->SetCounters(7, 7);
  EXPECT_EQ(kErrInvalidTableHeaderData, CodeOf([&] { table_.records->ReadMostUpdatedFile(kS); }));
  EXPECT_EQ(7, table_.records->RecordCount());
  EXPECT_EQ(3, table_.fields->LastAutoIncValues()[0]);
  // The row count is stored as 32 bits and read back with the high half 0.
  table_.records->SetCounters(0x1FFFFFFFFLL, -5);
  table_.records->WriteMostUpdatedFile(kS);
  table_.records->ReadMostUpdatedFile(kS);
  EXPECT_EQ(0xFFFFFFFFLL, table_.records->RecordCount());
  EXPECT_EQ(-5, table_.records->TableState());
}

TEST_F(RecordManagerTest, NavigationAtTheEndsAndAcrossPages) {
  // An empty table ends every read.
  for (auto mode : {grmNext, grmPrior, grmCurrent}) {
    // A read from the first position, whatever its mode.
    NavigationInfo info = Nav(mode, {}, true);
    table_.records->GetRecordBuffer(kS, &info);
    EXPECT_EQ(grrEOF, info.get_record_result);
  }
  // Deleting ids[5] (value 6) leaves a hole in the second page.
  const std::vector<PageItemID> ids = InsertValues(1, 10);  // pages of 4, 4 and 2 rows
  table_.records->DeleteRecord(kS, ids[5]);
  struct Case {
    const char* name;
    GetRecordMode mode;
    int at;  // index into ids; -1 first position, -2 last position
    GetRecordResult result;
    int value;  // the row read (its Value), when OK
  } const cases[] = {
      {"next from the first position", grmNext, -1, grrOK, 1},
      {"prior from the first position", grmPrior, -1, grrBOF, 0},
      {"current at the first position", grmCurrent, -1, grrError, 0},
      {"prior from the last position", grmPrior, -2, grrOK, 10},
      {"next from the last position", grmNext, -2, grrEOF, 0},
      {"current at the last position", grmCurrent, -2, grrError, 0},
      {"next from the last row", grmNext, 9, grrEOF, 0},
      {"prior from the first row", grmPrior, 0, grrBOF, 0},
      {"next across a page", grmNext, 3, grrOK, 5},
      {"prior across a page", grmPrior, 4, grrOK, 4},
      {"next over a deleted row", grmNext, 4, grrOK, 7},
      {"next from a deleted slot", grmNext, 5, grrOK, 7},
      {"prior from a deleted slot", grmPrior, 5, grrOK, 5},
      {"current", grmCurrent, 6, grrOK, 7},
      {"current on an emptied slot", grmCurrent, 5, grrError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position becomes either a real identifier or one of the two end flags.
    NavigationInfo info = Nav(c.mode, c.at >= 0 ? ids[c.at] : PageItemID{}, c.at == -1, c.at == -2);
    // Cleared so a value left by the previous case cannot pass.
    std::fill(buffer_.begin(), buffer_.end(), 0);
    table_.records->GetRecordBuffer(kS, &info);
    EXPECT_EQ(c.result, info.get_record_result);
    if (c.result == grrOK) {
      EXPECT_EQ(c.value, table_.GetInt32(buffer_, 1));
      // Values start at 1, so the row of value v is ids[v - 1], and record_id has moved onto it.
      EXPECT_EQ(K(ids[c.value - 1]), K(info.record_id));
      // A successful read clears both end flags; a failed one leaves them as passed in.
      EXPECT_FALSE(info.first_position || info.last_position);
    } else {
      EXPECT_EQ(c.at == -1, info.first_position);
      EXPECT_EQ(c.at == -2, info.last_position);
    }
  }
  // Without a buffer only the position moves.
  NavigationInfo info = Nav(grmNext, {}, true);
  // Null buffer: the read must only set record_id.
  info.record_buffer = nullptr;
  table_.records->GetRecordBuffer(kS, &info);
  EXPECT_EQ(K(ids[0]), K(info.record_id));

  std::vector<Key> backward;
  for (const auto& [id, row] : table_.ScanBackward()) backward.push_back(K(id));
  // Reversed, the backward scan must list the same identifiers as the forward one.
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(Ids(), backward);
}

TEST_F(RecordManagerTest, RecordNumbersGoBothWays) {
  const std::vector<PageItemID> ids = InsertValues(1, 11);
  // Two holes, in the first and third pages, leave 9 rows.
  table_.records->DeleteRecord(kS, ids[1]);
  table_.records->DeleteRecord(kS, ids[8]);
  const std::vector<Key> in_order = Ids();
  ASSERT_EQ(9u, in_order.size());
  for (size_t i = 0; i < in_order.size(); ++i) {
    SCOPED_TRACE(i);
    // Record numbers count from 1 in scan order.
    const int64_t rec_no = static_cast<int64_t>(i) + 1;
    const PageItemID row{in_order[i].first, static_cast<uint16_t>(in_order[i].second)};
    EXPECT_EQ(rec_no, table_.records->GetRecNo(kS, row));
    PageItemID id;
    // SetRecNo is the inverse: number i + 1 must give back the i-th identifier.
    table_.records->SetRecNo(kS, &id, rec_no);
    EXPECT_EQ(in_order[i], K(id));
    // The approximate number does not depend on which row is asked.
    EXPECT_EQ(4, table_.records->GetApproximateRecNo(kS, row)) << "9 rows / 2 for all";
  }
  PageItemID id;
  // 10 is one past the 9 rows and 0 is below the first number; both throw.
  EXPECT_NE(0, CodeOf([&] { table_.records->SetRecNo(kS, &id, 10); }));
  EXPECT_NE(0, CodeOf([&] { table_.records->SetRecNo(kS, &id, 0); }));
}

TEST_F(RecordManagerTest, RecordIdentifiersOrderByPageThenSlot) {
  DiskRecordManager& r = *table_.records;
  // The page decides first; the slot decides only within one page.
  EXPECT_EQ(-1, r.CompareRecordID({3, 9}, {4, 0}));
  EXPECT_EQ(1, r.CompareRecordID({4, 0}, {3, 9}));
  EXPECT_EQ(-1, r.CompareRecordID({4, 1}, {4, 2}));
  // Slot 65535 still orders after slot 2.
  EXPECT_EQ(1, r.CompareRecordID({4, 65535}, {4, 2}));
  EXPECT_EQ(0, r.CompareRecordID({4, 2}, {4, 2}));
  // Record bits: page number x slots per page + slot.
  EXPECT_EQ(4 * 7 + 3, r.RecordIDToBitNo({7, 3}));
  // Bit 31 splits back as page 31 / 4 = 7, slot 31 % 4 = 3.
  EXPECT_EQ(Key(7, 3), K(r.BitNoToRecordID(31)));
  EXPECT_EQ(0, r.GetRecordBitCount(kS));
  const std::vector<PageItemID> ids = InsertValues(1, 5);
  // Counts every slot of every page up to the last used page, not the rows: (last page + 1) times
  // 4.
  EXPECT_EQ((ids[4].page_no + 1) * 4, r.GetRecordBitCount(kS));
}

TEST(RecordManagerSizeTest, ARowMustLeaveRoomForOneSlot) {
  // D = 472: a stored row of 470 bytes gives one slot, one of 471 none.
  TestTable one([](FieldDefs& d) { AddField(d, "Name", aftString, 468); }, 512);
  one.Create();
  EXPECT_EQ(1, one.records->MaxRecordsOnPage());
  std::vector<uint8_t> row = one.NewRow();
  PageItemID a, b;
  ASSERT_TRUE(one.records->AddRecord(kS, row.data(), &a));
  ASSERT_TRUE(one.records->AddRecord(kS, row.data(), &b));
  // One slot per page, so the second row needs a new page.
  EXPECT_NE(a.page_no, b.page_no);
  EXPECT_EQ(2u, one.Scan().size());

  TestTable none([](FieldDefs& d) { AddField(d, "Name", aftString, 469); }, 512);
  ExpectEngineException([&] { none.Create(); }, kErrRecordTooLarge,
                        "Cannot create table. Record is too large to fit in current database "
                        "page. Please increase page size of database file or decrease record "
                        "size");
}

TEST_F(RecordManagerTest, DeletingThePageLastRowReleasesThePageAtCommit) {
  const std::vector<PageItemID> ids = InsertValues(1, 5);
  // Committed so the page is marked in use before the delete.
  table_.Commit();
  const int32_t page = ids[4].page_no;
  DatabaseFreeSpaceManager* maps = table_.pm->FreeSpaceManager();
  ASSERT_TRUE(maps->GetPageUsageFromPFS(page));
  // ids[4] is the only row on the second page, so this delete empties it.
  ASSERT_TRUE(table_.records->DeleteRecord(kS, ids[4]));
  // The emptied page is queued on the session until the commit.
  EXPECT_EQ(1u, table_.pm->FindSessionInfo(kS)->removed_page_numbers.size());
  EXPECT_TRUE(maps->GetPageUsageFromPFS(page)) << "nothing is freed before the commit";
  // The directory stops listing the page at once.
  EXPECT_EQ((std::vector<int32_t>{ids[0].page_no}), DirectoryPages());
  table_.Commit();
  EXPECT_FALSE(maps->GetPageUsageFromPFS(page));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Values());
  // The identifier of the row on the freed page reads as no row.
  NavigationInfo info = Nav(grmCurrent, ids[4]);
  table_.records->GetRecordBuffer(kS, &info);
  EXPECT_EQ(grrError, info.get_record_result);
}

TEST_F(RecordManagerTest, AnInsertTakesTheLowestFreeSlotOfTheOfferedPage) {
  // Four rows fill the first page exactly.
  const std::vector<PageItemID> ids = InsertValues(1, 4);
  table_.records->DeleteRecord(kS, ids[2]);
  table_.records->DeleteRecord(kS, ids[1]);
  // ids[2] was freed first, yet the insert takes the lower slot ids[1].
  EXPECT_EQ(K(ids[1]), K(table_.InsertValue(50)));
  EXPECT_EQ(K(ids[2]), K(table_.InsertValue(51)));
  EXPECT_NE(ids[0].page_no, table_.InsertValue(52).page_no) << "a full page is not offered";
  EXPECT_EQ((std::vector<int32_t>{1, 50, 51, 4, 52}), Values());
}

TEST_F(RecordManagerTest, APageOfAnotherTableHoldsNoRowsOfThisOne) {
  const std::vector<PageItemID> ids = InsertValues(1, 6);
  {
    // The first page is relabelled as another table's; leaving the block releases the pin before
    // the table is read.
    PinnedPage page = table_.pm->GetPage(kS, ids[0].page_no, true, ptTableRecord);
    page->SetObjectID(TestTable::kTableID + 1);
    page->SetIsDirty(true);
  }
  // Rows 1 to 4 lived on the relabelled page and are skipped.
  EXPECT_EQ((std::vector<int32_t>{5, 6}), Values());
  NavigationInfo info = Nav(grmCurrent, ids[1]);
  table_.records->GetRecordBuffer(kS, &info);
  EXPECT_EQ(grrError, info.get_record_result);
  // Prior from a row of such a page reads the table's last row.
  info = Nav(grmPrior, ids[1]);
  table_.records->GetRecordBuffer(kS, &info);
  EXPECT_EQ(grrOK, info.get_record_result);
  EXPECT_EQ(6, table_.GetInt32(buffer_, 1));
  // Neither update nor delete writes into it.
  std::vector<uint8_t> row = table_.NewRow();
  EXPECT_FALSE(table_.records->UpdateRecord(kS, row.data(), ids[0]));
  // Both are refused without throwing, and the count stays 6.
  EXPECT_FALSE(table_.records->DeleteRecord(kS, ids[0]));
  EXPECT_EQ(6, table_.records->RecordCount());
  // With header errors suppressed (repair) every listed page is read.
  table_.pm->FreeSpaceManager()->SetSuppressDBHeaderErrors(true);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6}), Values());
  // Turned back off after the check.
  table_.pm->FreeSpaceManager()->SetSuppressDBHeaderErrors(false);
}

// Files older than format 2.99 did not mark record pages reliably: every listed page is read.
TEST_F(RecordManagerTest, InAFileOlderThan299EveryListedPageIsRead) {
  const std::vector<PageItemID> ids = InsertValues(1, 6);
  {
    PinnedPage page = table_.pm->GetPage(kS, ids[0].page_no, true, ptTableRecord);
    page->SetObjectID(TestTable::kTableID + 1);
    page->SetIsDirty(true);
  }
  table_.records->WriteMostUpdatedFile(kS);
  table_.Commit();
  ASSERT_EQ((std::vector<int32_t>{5, 6}), Values());
  // The version field's position in the file: the header's offset plus the field's offset within
  // it.
  const int64_t version_at = table_.pm->File().HeaderOffset() + DBHeader::kOffsetVersion;
  table_.Reopen([&] {
    std::unique_ptr<File> file;
    ASSERT_EQ(0, table_.mem->OpenFile(table_.path, FileAccess::kReadWrite, FileShare::kDenyNone,
                                      false, &file));
    uint8_t version[8];
    // Written as a little-endian double straight into the file, so the reopened header reads
    // version 2.5.
    StoreLE<double>(version, 2.5);
    ASSERT_EQ(0, file->Write(static_cast<uint64_t>(version_at), version, sizeof(version)));
  });
  ASSERT_DOUBLE_EQ(2.5, table_.pm->GetDBHeader().version);
  // Under that version the relabelled page's rows are read again.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6}), Values());
}

TEST_F(RecordManagerTest, EmptyingRemovesEveryPageAndResetsTheCounters) {
  const std::vector<PageItemID> ids = InsertValues(1, 9);
  table_.Commit();
  // Emptied after a commit, so the freed pages are ones already on disk.
  table_.records->Empty(kS);
  EXPECT_EQ(0, table_.records->RecordCount());
  EXPECT_EQ(0, table_.records->TableState());
  EXPECT_TRUE(Values().empty());
  table_.Commit();
  for (const PageItemID& id : ids) {
    // After the commit no page that held a row is marked in use.
    EXPECT_FALSE(table_.pm->FreeSpaceManager()->GetPageUsageFromPFS(id.page_no));
  }
  // Slots start again at 0 on a new page.
  EXPECT_EQ(1, table_.InsertValue(1).page_item_no + 1);
  EXPECT_EQ((std::vector<int32_t>{1}), Values());
}

TEST_F(RecordManagerTest, DeletingTheTableDropsTheDirectory) {
  InsertValues(1, 5);
  table_.Commit();
  // Noted so the old root can be checked as freed after the commit.
  const int32_t root = table_.directory->RootPageNo();
  table_.records->Delete(kS);
  table_.Commit();
  // -1 means the directory has no root.
  EXPECT_EQ(-1, table_.directory->RootPageNo());
  EXPECT_FALSE(table_.pm->FreeSpaceManager()->GetPageUsageFromPFS(root));
}

TEST_F(RecordManagerTest, RebuildingTheDirectoryFindsEveryRowOfTheTable) {
  const std::vector<PageItemID> ids = InsertValues(1, 10);
  table_.records->DeleteRecord(kS, ids[6]);
  // Another table's rows in the same file are not taken.
  BaseFieldManager other_fields;
  Rows(other_fields.FieldDefs());
  other_fields.RecalcFieldOffsets();
  other_fields.InitLastAutoIncValues();
  auto other_directory = std::make_unique<BTreeRecordPageDirectory>(table_.pm.get());
  // A second manager over the same page manager with the next table ID and its own B-tree
  // directory; its rows share the file.
  DiskRecordManager other(table_.pm.get(), TestTable::kTableID + 1, nullptr, &other_fields,
                          std::move(other_directory));
  // Init and CreateRecordPageIndex prepare the manager before any AddRecord.
  other.Init(other_fields.GetMemoryRecordBufferSize(), other_fields.GetDiskRecordBufferSize());
  other.CreateRecordPageIndex(kS);
  std::vector<uint8_t> row = table_.NewRow();
  PageItemID id;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(other.AddRecord(kS, row.data(), &id));
  table_.Commit();
  const std::vector<int32_t> before = Values();

  const int32_t old_root = table_.directory->RootPageNo();
  // The row count is zeroed, so the 9 below must come from the rebuild; the state is kept.
  table_.records->SetCounters(0, table_.records->TableState());
  table_.records->RebuildRecordPageIndex(kS);
  EXPECT_NE(old_root, table_.directory->RootPageNo());
  // 10 inserted, one deleted; the other table's 3 rows are not counted.
  EXPECT_EQ(9, table_.records->RecordCount());
  EXPECT_EQ(before, Values());
  EXPECT_NO_THROW(table_.records->ValidateRecordPageIndex(kS));
  // A count of 8 against 9 rows makes validation throw this code.
  table_.records->SetCounters(8, 0);
  EXPECT_EQ(20292, CodeOf([&] { table_.records->ValidateRecordPageIndex(kS); }));
}

// A failing last step of an add leaves the counters and the page as they were, before and after
// the caller cancels the session's pages.
TEST_F(RecordManagerFailingDirectoryTest, AFailedAddLeavesCountersAndPageAsBefore) {
  InsertValues(1, 2);
  table_.records->WriteMostUpdatedFile(kS);
  table_.Commit();
  const std::vector<int32_t> before = Values();
  std::vector<uint8_t> row = table_.NewRow();
  table_.SetInt32(row, 1, 77);
  // From here every change the directory double is asked to make fails.
  table_.directory_double->fail_changes = true;
  // A sentinel, so an untouched identifier can be seen.
  PageItemID id{-7, 7};
  EXPECT_FALSE(table_.records->AddRecord(kS, row.data(), &id));
  EXPECT_EQ(-7, id.page_no) << "no identifier for a failed add";
  EXPECT_EQ(2, table_.records->RecordCount());
  EXPECT_EQ(2, table_.records->TableState());
  table_.directory_double->fail_changes = false;
  EXPECT_EQ(before, Values()) << "the slot was put back";
  // The session's pages are cancelled; the counters must still read 2.
  table_.Rollback();
  EXPECT_EQ(2, table_.records->RecordCount());
  EXPECT_EQ(2, table_.records->TableState());
  EXPECT_EQ(before, Values());
  ASSERT_TRUE(table_.records->AddRecord(kS, row.data(), &id));
  // Rows sit in slots 0 and 1, so slot 2 shows the failed add's slot was given back.
  EXPECT_EQ(2, id.page_item_no);

  // A failed delete keeps the row.
  table_.directory_double->fail_changes = true;
  // Unlike a delete of a missing row, which returns false, a failing directory makes the delete
  // throw.
  EXPECT_NE(0, CodeOf([&] { table_.records->DeleteRecord(kS, id); }));
  table_.directory_double->fail_changes = false;
  EXPECT_EQ(3, table_.records->RecordCount());
  // The row added with Value 77 is still there.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 77}), Values());
}

}  // namespace
}  // namespace engine
