/*
 * Tests RecordBitmap, which keeps one bit per row slot of a table. A row at page p, slot s sits at
 * bit p times the slots per page plus s. Record numbers are 1-based ranks among the set bits. The
 * tests cover growth and ranking through row identifiers, stepping through set bits in both
 * directions, sizing by raw position, the table-state check, and the index-based mode, in which
 * row identifiers don't apply.
 */
#include "engine/storage/record_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_table.h"

namespace engine {
namespace {

using testing::AddField;
using testing::TestTable;

void Rows(FieldDefs& defs) {
  AddField(defs, "Id", aftAutoInc);
  AddField(defs, "Value", aftInteger);
  AddField(defs, "Name", aftString, 100);
}

// The fixture's 512-byte pages hold four slots each, and every bit number below is computed from
// that.
class RecordBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override { table_.Create(); }
  TestTable table_{Rows, 512};  // 4 slots per page
};

TEST_F(RecordBitmapTest, RowsMapToBitsByPageAndSlot) {
  RecordBitmap bitmap(table_.records.get());
  EXPECT_EQ(0, bitmap.Size());
  EXPECT_FALSE(bitmap.Active());
  // Showing a row grows the bitmap to its bit: page 5 slot 2 is bit 22.
  bitmap.ShowRecord({5, 2});
  EXPECT_EQ(23, bitmap.Size());
  EXPECT_EQ(1, bitmap.RecordCount());
  EXPECT_TRUE(bitmap.IsRecordVisible({5, 2}));
  EXPECT_FALSE(bitmap.IsRecordVisible({5, 1}));
  EXPECT_FALSE(bitmap.IsRecordVisible({9, 0})) << "beyond the bitmap";
  // Page 3 slot 0 is bit 12, shown twice but counted once; page 20 slot 3 is bit 83, so the size
  // becomes 84.
  bitmap.ShowRecord({3, 0});
  bitmap.ShowRecord({3, 0});
  bitmap.ShowRecord({20, 3});
  EXPECT_EQ(84, bitmap.Size());
  EXPECT_EQ(3, bitmap.RecordCount());

  // Record numbers are 1-based ranks among the set bits.
  EXPECT_EQ(1, bitmap.GetRecNoByRecordID({3, 0}));
  EXPECT_EQ(2, bitmap.GetRecNoByRecordID({5, 2}));
  EXPECT_EQ(3, bitmap.GetRecNoByRecordID({20, 3}));
  // Page 21 slot 0 is bit 84, one past the end, so it has no record number.
  EXPECT_EQ(-1, bitmap.GetRecNoByRecordID({21, 0}));
  PageItemID id;
  ASSERT_TRUE(bitmap.GetRecordIDByRecNo(3, &id));
  EXPECT_EQ(20, id.page_no);
  EXPECT_EQ(3, id.page_item_no);
  EXPECT_FALSE(bitmap.GetRecordIDByRecNo(4, &id));
  EXPECT_FALSE(bitmap.GetRecordIDByRecNo(0, &id));

  bitmap.HideRecord({5, 2});
  bitmap.HideRecord({5, 2});
  // Bit 22 hidden a second time changes nothing, and page 40 slot 0 (bit 160) lies beyond the
  // bitmap, so size and count stay at 84 and 2.
  bitmap.HideRecord({40, 0});
  EXPECT_EQ(84, bitmap.Size()) << "hiding never grows";
  EXPECT_EQ(2, bitmap.RecordCount());
}

TEST_F(RecordBitmapTest, FindRecordStepsThroughSetBitsBothWays) {
  RecordBitmap bitmap(table_.records.get());
  bitmap.SetSize(300);
  for (int64_t b : {3, 64, 65, 200, 299}) bitmap.ShowIndexPos(b);
  int64_t current = -1;
  std::vector<int64_t> forward;
  for (bool restart = true; bitmap.FindRecord(restart, true, &current); restart = false) {
    forward.push_back(current);
  }
  EXPECT_EQ((std::vector<int64_t>{3, 64, 65, 200, 299}), forward);
  std::vector<int64_t> backward;
  for (bool restart = true; bitmap.FindRecord(restart, false, &current); restart = false) {
    backward.push_back(current);
  }
  EXPECT_EQ((std::vector<int64_t>{299, 200, 65, 64, 3}), backward);
  // Forward from the unset position 100 lands on the next set bit; backward from 3, the lowest set
  // bit, finds nothing and leaves current as it was.
  current = 100;
  ASSERT_TRUE(bitmap.FindRecord(false, true, &current));
  EXPECT_EQ(200, current);
  current = 3;
  EXPECT_FALSE(bitmap.FindRecord(false, false, &current));
  EXPECT_EQ(3, current);

  bitmap.SetAllBits();
  EXPECT_EQ(300, bitmap.RecordCount());
  int64_t pos = 0;
  ASSERT_TRUE(bitmap.GetIndexPosByRecNo(300, &pos));
  EXPECT_EQ(299, pos);
  // With all 300 bits set, position p has record number p + 1, so 128 maps to 129.
  EXPECT_EQ(129, bitmap.GetRecNoByIndexPos(128));
  // Shrinking to 70 drops the set bits beyond it; growing back to 140 adds clear bits, so position
  // 100 stays hidden.
  bitmap.SetSize(70);
  EXPECT_EQ(70, bitmap.RecordCount());
  bitmap.SetSize(140);
  EXPECT_EQ(70, bitmap.RecordCount()) << "bits that come back are clear";
  EXPECT_FALSE(bitmap.IsIndexPosVisible(100));
}

TEST_F(RecordBitmapTest, OutdatedWhenTheTableChangesAndIndexBasedClearsByIdentifier) {
  RecordBitmap bitmap(table_.records.get());
  bitmap.Reset(false);
  bitmap.SetActive(true);
  EXPECT_FALSE(bitmap.Outdated());
  // Inserting a row changes the table state, so the bitmap reports itself outdated until it
  // records the new state.
  const PageItemID id = table_.InsertValue(1);
  EXPECT_TRUE(bitmap.Outdated());
  bitmap.SetTableState(table_.records->TableState());
  EXPECT_FALSE(bitmap.Outdated());
  bitmap.ShowRecord(id);
  EXPECT_EQ(1, bitmap.RecordCount());

  bitmap.Reset(true);
  EXPECT_TRUE(bitmap.IndexBased());
  EXPECT_FALSE(bitmap.Active());
  EXPECT_EQ(0, bitmap.Size());
  bitmap.ShowIndexPos(7);
  bitmap.SetActive(true);
  EXPECT_EQ(1, bitmap.RecordCount());
  // Row identifiers are not positions of an index-based bitmap: it is emptied instead.
  bitmap.ShowRecord(id);
  EXPECT_EQ(0, bitmap.Size());
  EXPECT_FALSE(bitmap.Active());
  bitmap.ShowIndexPos(2);
  // HideRecord on an index-based bitmap empties it the same way, so the bit shown at position 2 is
  // gone too.
  bitmap.HideRecord(id);
  EXPECT_EQ(0, bitmap.RecordCount());
}

}  // namespace
}  // namespace engine
