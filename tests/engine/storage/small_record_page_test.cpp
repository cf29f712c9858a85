#include "engine/storage/small_record_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

// The slot count is the largest N whose slots and bitmap fit the data less one byte, with the
// bitmap counted at an eighth of a byte per slot: N (8R + 1) <= 8 (D - 1). Every record size of
// several page data sizes is checked against that and against the page it must fit.
TEST(MaxRecordsOnPageTest, IsTheLargestCountThatFitsForEveryRecordSize) {
  for (int64_t d : {1, 2, 9, 16, 100, 216, 472, 4056, 16344, 65495}) {
    for (int64_t r = 1; r <= d + 1; ++r) {
      SCOPED_TRACE(::testing::Message() << "D=" << d << " R=" << r);
      const int64_t n = MaxRecordsOnPage(d, r);
      ASSERT_LE(n * (8 * r + 1), 8 * (d - 1));
      ASSERT_GT((n + 1) * (8 * r + 1), 8 * (d - 1));
      ASSERT_LE(SlotBitmapSize(static_cast<int32_t>(n)) + n * r, d);
    }
  }
}

TEST(MaxRecordsOnPageTest, Edges) {
  struct Case {
    int64_t d, r, n;
  } const cases[] = {
      {.d = 4056, .r = 100, .n = 40},    // 4096-byte pages, 100-byte rows
      {.d = 4056, .r = 4054, .n = 1},    // exactly one slot per page
      {.d = 4056, .r = 4055, .n = 0},    // a row of D - 1 bytes does not fit
      {.d = 4056, .r = 4056, .n = 0},    // nor one of the page data size
      {.d = 4056, .r = 1, .n = 3604},    // 1-byte rows: 451 bitmap bytes + 3604 slots
      {.d = 4056, .r = 2028, .n = 1},    // two slots would need 1 + 4056 bytes
      {.d = 4056, .r = 2027, .n = 2},    // two slots take 1 + 4054 = D - 1 bytes
      {.d = 16, .r = 1, .n = 13},        // 13 slots need a 2-byte bitmap: 15 bytes
      {.d = 65495, .r = 1, .n = 58216},  // the largest pages
      {.d = 0, .r = 1, .n = 0},         {.d = 100, .r = 0, .n = 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.n, MaxRecordsOnPage(c.d, c.r)) << "D=" << c.d << " R=" << c.r;
  }
}

class SmallRecordPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_.CreateAndOpenDatabase("/page.abs", Password{}, 8, kPageSize);
    page_ = pm_.AddPage(0, ptTableRecord);
  }
  void TearDown() override {
    page_.Reset();
    pm_.CancelChanges(0);
  }

  static constexpr uint16_t kPageSize = 512;  // D = 472
  std::unique_ptr<Env> env_ = NewMemEnv();
  DiskPageManager pm_{env_.get()};
  PinnedPage page_;
};

std::vector<uint8_t> Row(int32_t size, uint8_t fill) { return std::vector<uint8_t>(size, fill); }

TEST_F(SmallRecordPageTest, RefusesMoreSlotsThanFit) {
  // D = 472: 9 slots of 51 bytes need 2 + 459 bytes; 10 would need 2 + 510.
  EXPECT_EQ(9, MaxRecordsOnPage(472, 51));
  EXPECT_NO_THROW(SmallRecordPage(page_.get(), 9, 51));
  EXPECT_NO_THROW(SmallRecordPage(page_.get(), 1, 471));
  for (auto [n, r] : {std::pair{10, 51}, {1, 472}, {0, 10}, {5, 0}, {65536, 1}, {-1, 4}}) {
    ExpectEngineException([&] { SmallRecordPage(page_.get(), n, r); }, kErrInvalidRecordsOnPage,
                          "Invalid number of records on page");
  }
}

// Nine slots: the slot bitmap crosses into a second byte.
TEST_F(SmallRecordPageTest, SlotsFillLowestFirstAndTheBitmapCrossesAByte) {
  SmallRecordPage page(page_.get(), 9, 51);
  page_->SetIsDirty(false);
  for (int s = 0; s < 9; ++s) {
    PageItemID id;
    page.AddRecord(Row(51, static_cast<uint8_t>(s + 1)).data(), &id);
    EXPECT_EQ(page_->PageNo(), id.page_no);
    EXPECT_EQ(s, id.page_item_no);
  }
  EXPECT_TRUE(page_->IsDirty());
  EXPECT_EQ(9, page.GetRecordCount());
  const uint8_t* data = page_->GetPageData();
  EXPECT_EQ(0xFF, data[0]);
  EXPECT_EQ(0x01, data[1]);
  // Slot s at 2 + s * 51.
  EXPECT_EQ(9, data[2 + 8 * 51]);
  EXPECT_EQ(1, data[2 + 50]);
  PageItemID id;
  ExpectEngineException([&] { page.AddRecord(Row(51, 0).data(), &id); }, kErrRecordPageFull,
                        "Cannot add record to page. Page is full");

  // Deleting clears the bit and keeps the bytes; the next add takes the lowest free slot.
  EXPECT_TRUE(page.DeleteRecord(8));
  EXPECT_EQ(0x00, data[1]);
  EXPECT_EQ(9, data[2 + 8 * 51]);
  EXPECT_FALSE(page.DeleteRecord(8));
  EXPECT_TRUE(page.DeleteRecord(3));
  EXPECT_EQ(0xF7, data[0]);
  page.AddRecord(Row(51, 0x33).data(), &id);
  EXPECT_EQ(3, id.page_item_no);
  EXPECT_EQ(8, page.GetRecordCount());
}

TEST_F(SmallRecordPageTest, PositionsAndRanksAmongUsedSlots) {
  SmallRecordPage page(page_.get(), 9, 51);
  PageItemID id;
  EXPECT_FALSE(page.GetFirstRecordID(&id));
  EXPECT_FALSE(page.GetLastRecordID(&id));
  for (int s = 0; s < 9; ++s) page.AddRecord(Row(51, static_cast<uint8_t>(s)).data(), &id);
  for (int s : {0, 2, 3, 5, 6}) page.DeleteRecord(s);  // used: 1, 4, 7, 8
  ASSERT_TRUE(page.GetFirstRecordID(&id));
  EXPECT_EQ(1, id.page_item_no);
  ASSERT_TRUE(page.GetLastRecordID(&id));
  EXPECT_EQ(8, id.page_item_no);
  ASSERT_TRUE(page.GetNextRecordID(1, &id));
  EXPECT_EQ(4, id.page_item_no);
  ASSERT_TRUE(page.GetNextRecordID(2, &id)) << "from an empty slot";
  EXPECT_EQ(4, id.page_item_no);
  EXPECT_FALSE(page.GetNextRecordID(8, &id));
  ASSERT_TRUE(page.GetPriorRecordID(7, &id));
  EXPECT_EQ(4, id.page_item_no);
  EXPECT_FALSE(page.GetPriorRecordID(1, &id));
  for (auto [rank, slot] : {std::pair{0, 1}, {1, 4}, {2, 7}, {3, 8}}) {
    ASSERT_TRUE(page.GetRecordID(rank, &id));
    EXPECT_EQ(slot, id.page_item_no);
    EXPECT_EQ(rank, page.GetRecNoOnPage(slot));
  }
  EXPECT_FALSE(page.GetRecordID(4, &id));
  EXPECT_FALSE(page.GetRecordID(-1, &id));
  EXPECT_EQ(2, page.GetRecNoOnPage(5)) << "an empty slot ranks after the used ones before it";

  std::vector<uint8_t> out(51);
  EXPECT_TRUE(page.GetRecordBuffer(4, out.data()));
  EXPECT_EQ(Row(51, 4), out);
  EXPECT_FALSE(page.GetRecordBuffer(5, out.data()));
  EXPECT_FALSE(page.GetRecordBuffer(9, out.data())) << "beyond the slots";
  EXPECT_FALSE(page.UpdateRecord(5, Row(51, 0x55).data()));
  EXPECT_FALSE(page.UpdateRecord(40000, Row(51, 0x55).data()));
  EXPECT_TRUE(page.UpdateRecord(4, Row(51, 0x44).data()));
  page.GetRecordBuffer(4, out.data());
  EXPECT_EQ(Row(51, 0x44), out);
}

// Bits past the last slot in the bitmap's last byte are not slots.
TEST_F(SmallRecordPageTest, BitsBeyondTheLastSlotAreNotCounted) {
  SmallRecordPage page(page_.get(), 9, 51);
  page_->GetPageData()[1] = 0xFE;
  EXPECT_EQ(0, page.GetRecordCount());
  PageItemID id;
  EXPECT_FALSE(page.GetLastRecordID(&id));
  page.AddRecord(Row(51, 1).data(), &id);
  EXPECT_EQ(0, id.page_item_no);
}

}  // namespace
}  // namespace engine
