/*
 * Exercises TableListFile over a MemoryPageManager of 512-byte pages: name matching that folds
 * only ASCII letters, the fixed 272-byte item layout, removal and renaming, and refusal of a
 * second open or an over-long name. Each test starts from a list the fixture created, saved and
 * committed, and a second TableListFile over the same manager sees changes once Save and
 * ApplyChanges have put them in the store.
 */
#include "engine/pager/table_list_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/platform/engine_exception.h"
#include "support/memory_page_manager.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::MessageOf;

using testing::MemoryPageManager;

class TableListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateFile returns the list's first page; other readers open the list by that number, so it
    // is kept in start_.
    start_ = list_.CreateFile();
    list_.Save();
    pm_.ApplyChanges(kSystemSessionID);
  }
  MemoryPageManager pm_{512};
  TableListFile list_{&pm_};
  int32_t start_ = -1;
};

TEST_F(TableListFileTest, NamesCompareIgnoringTheCaseOfAsciiLetters) {
  EXPECT_TRUE(TableNamesEqual("Orders", "ORDERS"));
  EXPECT_TRUE(TableNamesEqual("a_1z", "A_1Z"));
  EXPECT_FALSE(TableNamesEqual("Orders", "Order"));
  EXPECT_FALSE(
      TableNamesEqual("\xE6"
                      "ble",
                      "\xC6"
                      "ble"));  // only a-z fold
  // Once ORDERS exists, any case variant counts as a duplicate, and lookups in any case find table
  // 1.
  list_.AddTable(1, "ORDERS", 10, 11, 12);
  EXPECT_EQ(MessageOf([&] { list_.AddTable(2, "Orders", 0, 0, 0); }),
            "Cannot create table. Table 'Orders' already exists");
  EXPECT_TRUE(list_.TableExists("orders"));
  EXPECT_EQ(list_.OpenTable("oRdErS").table_id, 1);
  EXPECT_EQ(MessageOf([&] { list_.OpenTable("Customers"); }), "Table 'Customers' does not exist.");
  EXPECT_EQ(MessageOf([&] { list_.RemoveTable("Customers"); }),
            "Table 'Customers' does not exist.");
}

TEST_F(TableListFileTest, ItemsAreStoredInTheirFixedLayoutAndOrder) {
  list_.AddTable(0x0A0B0C0D, "Kunder", 7, 8, 9);
  list_.AddTable(2, "Ordrer", 17, 18, 19);
  list_.Save();
  pm_.ApplyChanges(kSystemSessionID);

  InternalDBTransactedAccessFile raw(&pm_, ptTableList);
  raw.OpenFile(start_);
  const std::vector<uint8_t> content = raw.ReadFile(kSystemSessionID);
  // Each item is 272 bytes: a length byte, the name padded up to offset 256, then four
  // little-endian int32 values. AddTable's last three arguments (7, 8, 9) are stored in reverse,
  // metadata 9 first and lock 7 last.
  ASSERT_EQ(content.size(), 2u * 272);
  EXPECT_EQ(content[0], 6);
  EXPECT_EQ(std::string(content.begin() + 1, content.begin() + 7), "Kunder");
  EXPECT_EQ(content[7], 0);
  EXPECT_EQ(LoadLE<int32_t>(&content[256]), 0x0A0B0C0D);  // TableID
  EXPECT_EQ(LoadLE<int32_t>(&content[260]), 9);           // metadata file
  EXPECT_EQ(LoadLE<int32_t>(&content[264]), 8);           // most-updated file
  EXPECT_EQ(LoadLE<int32_t>(&content[268]), 7);           // lock file
  EXPECT_EQ(content[272], 6);

  TableListFile other(&pm_);
  other.OpenFile(start_);
  EXPECT_EQ(other.GetTablesList(), (std::vector<std::string>{"Kunder", "Ordrer"}));
  const TableListItem item = other.OpenTable("ordrer");
  EXPECT_EQ(item.locks_file_page_no, 17);
  EXPECT_EQ(item.most_updated_file_page_no, 18);
  EXPECT_EQ(item.metadata_file_page_no, 19);
}

TEST_F(TableListFileTest, RemoveClosesTheGapAndRenameKeepsThePlace) {
  for (int i = 0; i < 4; ++i) {
    list_.AddTable(i, std::string("T").append(std::to_string(i)), i, i, i);
  }
  // Removing T1 leaves T0, T2, T3 with no gap; the rename then keeps T2's place and its id 2.
  list_.RemoveTable("t1");
  list_.RenameTable("T2", "Second");
  EXPECT_EQ(MessageOf([&] { list_.RenameTable("T3", "SECOND"); }),
            "Cannot create table. Table 'SECOND' already exists");
  list_.RenameTable("T3", "t3");  // a change of case only is fine
  list_.Save();
  pm_.ApplyChanges(kSystemSessionID);
  EXPECT_EQ(list_.GetTablesList(), (std::vector<std::string>{"T0", "Second", "t3"}));
  EXPECT_EQ(list_.OpenTable("second").table_id, 2);
}

TEST_F(TableListFileTest, OpeningTwiceAndOverlongNamesAreRefused) {
  TableListFile other(&pm_);
  other.OpenFile(start_);
  EXPECT_EQ(MessageOf([&] { other.OpenFile(start_); }), "Table list file already opened.");
  other.CloseFile();
  other.OpenFile(start_);
  // 255 is the most a one-byte length can hold; a 256-byte name is refused.
  const std::string longest(255, 'x');
  list_.AddTable(1, longest, 0, 0, 0);
  EXPECT_EQ(MessageOf([&] { list_.AddTable(2, std::string(256, 'y'), 0, 0, 0); }),
            "Table name '" + std::string(256, 'y') + "' is too long");
  list_.Save();
  pm_.ApplyChanges(kSystemSessionID);
  // other reads the list after the commit, so it shows the name added through list_.
  EXPECT_EQ(other.GetTablesList(), (std::vector<std::string>{longest}));
}

}  // namespace
}  // namespace engine
