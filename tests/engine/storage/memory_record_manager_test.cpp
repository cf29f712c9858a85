// Rows of in-memory tables: identifiers, first and last rows through deletes, the refusals of
// update and delete, navigation over deleted rows, record numbers, and the rows' stream form.
#include "engine/storage/memory_record_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

// The row layout below leaves bytes 0..3 and 8..11 zero and puts the value at byte 4, so Scan and
// the navigation checks read back exactly what Add wrote.
constexpr int32_t kSession = 0;
constexpr int32_t kSize = 12;

std::vector<uint8_t> Row(int32_t value) {
  std::vector<uint8_t> row(kSize, 0);
  StoreLE<int32_t>(row.data() + 4, value);
  return row;
}

// Row identifiers here are {index, 0}: AddRecord always reports item number 0, and the row's index
// comes back as page_no, which the tests then use directly with Delete, UpdateRecord and GetRecNo.
int32_t Add(MemoryRecordManager& rm, int32_t value) {
  PageItemID id;
  EXPECT_TRUE(rm.AddRecord(kSession, Row(value).data(), &id));
  EXPECT_EQ(id.page_item_no, 0);
  return id.page_no;
}

bool Delete(MemoryRecordManager& rm, int32_t index) {
  return rm.DeleteRecord(kSession, PageItemID{index, 0});
}

// Values of the rows in forward (or backward) order.
std::vector<int32_t> Scan(MemoryRecordManager& rm, bool forward = true) {
  std::vector<int32_t> values;
  std::vector<uint8_t> buffer(kSize);
  NavigationInfo nav;
  nav.record_buffer = buffer.data();
  nav.get_record_mode = forward ? grmNext : grmPrior;
  // first_position starts a forward scan before the first row and last_position starts a backward
  // one after the last row. Each call moves one live row, and the loop stops at the first result
  // that is not grrOK, which must be EOF going forward or BOF going back.
  nav.first_position = forward;
  nav.last_position = !forward;
  for (;;) {
    rm.GetRecordBuffer(kSession, &nav);
    if (nav.get_record_result != grrOK) {
      EXPECT_EQ(nav.get_record_result, forward ? grrEOF : grrBOF);
      break;
    }
    values.push_back(LoadLE<int32_t>(buffer.data() + 4));
  }
  return values;
}

TEST(MemoryRecordManagerTest, ARecordSizeOfZeroIsRefused) {
  // Both a zero and a negative size are refused with the same code.
  for (int32_t size : {0, -4}) {
    ExpectEngineException([&] { MemoryRecordManager rm(size); }, memory_error::kInvalidRecordSize,
                          "Invalid record size = 0");
  }
}

TEST(MemoryRecordManagerTest, RowsAreNumberedInOrderAndArraysGrowByTheStep) {
  // With a step of 4, the nine rows fill three steps, so 12 slots are allocated. Each add bumps
  // TableState once, giving 9.
  MemoryRecordManager rm(kSize, 4);
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(Add(rm, 100 + i), i);
  EXPECT_EQ(rm.RecordCount(), 9);
  EXPECT_EQ(rm.TableState(), 9);
  EXPECT_EQ(rm.AllocatedRecordCount(), 12);
  EXPECT_EQ(rm.FirstRecordID(), 0);
  EXPECT_EQ(rm.LastRecordID(), 8);
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
}

TEST(MemoryRecordManagerTest, DeletingTheFirstOrLastRowMovesItToTheNearestRowLeft) {
  MemoryRecordManager rm(kSize);
  for (int32_t i = 0; i < 6; ++i) Add(rm, i);
  // Deleting 1 before 0 makes the first row skip a deleted index to reach 2. Deleting 4 while 5 is
  // still last leaves the last row alone; deleting 5 then steps it back past the deleted 4 to 3.
  ASSERT_TRUE(Delete(rm, 1));
  ASSERT_TRUE(Delete(rm, 0));
  EXPECT_EQ(rm.FirstRecordID(), 2);
  ASSERT_TRUE(Delete(rm, 4));
  ASSERT_TRUE(Delete(rm, 5));
  EXPECT_EQ(rm.LastRecordID(), 3);
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Scan(rm, false), (std::vector<int32_t>{3, 2}));
  // Deleted indexes are not reused while rows remain.
  EXPECT_EQ(Add(rm, 9), 4);
}

TEST(MemoryRecordManagerTest, DeletingEveryRowLeavesAnEmptyTableThatStartsAgainAtZero) {
  MemoryRecordManager rm(kSize);
  for (int32_t i = 0; i < 3; ++i) Add(rm, i);
  // The order 1, 2, 0 moves the last row back to 0 before the final delete empties the table.
  // Afterwards index 0 is refused by both update and delete, and numbering restarts at 0.
  for (int32_t i : {1, 2, 0}) ASSERT_TRUE(Delete(rm, i));
  EXPECT_EQ(rm.RecordCount(), 0);
  EXPECT_EQ(rm.FirstRecordID(), -1);
  EXPECT_EQ(rm.LastRecordID(), -1);
  EXPECT_EQ(Scan(rm), std::vector<int32_t>{});
  EXPECT_FALSE(rm.UpdateRecord(kSession, Row(1).data(), PageItemID{0, 0}));
  EXPECT_FALSE(Delete(rm, 0));
  EXPECT_EQ(Add(rm, 7), 0);
  EXPECT_EQ(Add(rm, 8), 1);
  EXPECT_EQ(rm.FirstRecordID(), 0);
  EXPECT_EQ(rm.LastRecordID(), 1);
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{7, 8}));
}

TEST(MemoryRecordManagerTest, UpdateAndDeleteRefuseRowsThatAreNotThere) {
  MemoryRecordManager rm(kSize);
  for (int32_t i = 0; i < 5; ++i) Add(rm, i);
  ASSERT_TRUE(Delete(rm, 2));
  ASSERT_TRUE(Delete(rm, 0));
  // State is captured here so the loop can show that none of the refused updates or deletes
  // counted as a change.
  const int32_t state = rm.TableState();
  struct Case {
    int32_t index;
    const char* why;
  };
  // With 0 and 2 deleted, the first row is 1 and the last is 4. The cases cover a deleted index
  // before the first row, a deleted index inside the table, one past the last row, a negative
  // index and one far beyond the allocation.
  for (const Case& c : {Case{0, "deleted, before first"}, Case{2, "deleted"}, Case{5, "after last"},
                        Case{-1, "negative"}, Case{70000, "far out"}}) {
    EXPECT_FALSE(rm.UpdateRecord(kSession, Row(99).data(), PageItemID{c.index, 0})) << c.why;
    EXPECT_FALSE(Delete(rm, c.index)) << c.why;
  }
  EXPECT_EQ(rm.TableState(), state);
  EXPECT_EQ(rm.RecordCount(), 3);
  // The deleted row stays deleted and unseen; a present one is overwritten.
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_TRUE(rm.UpdateRecord(kSession, Row(33).data(), PageItemID{3, 0}));
  EXPECT_EQ(rm.TableState(), state + 1);
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{1, 33, 4}));
}

TEST(MemoryRecordManagerTest, NavigationSkipsDeletedRows) {
  MemoryRecordManager rm(kSize);
  for (int32_t i = 0; i < 8; ++i) Add(rm, i);
  for (int32_t i : {0, 3, 4, 7}) ASSERT_TRUE(Delete(rm, i));
  struct Case {
    GetRecordMode mode;
    int32_t from;
    GetRecordResult result;
    int32_t found;
  };
  // The live rows are 1, 2, 5 and 6. Next from 2 or from the deleted 3 reaches 5. Prior from 20
  // lands on the last row, 6, and next from -5 on the first row, 1. Current on a deleted or
  // out-of-range index is an error rather than a move.
  const Case cases[] = {
      {grmNext, 2, grrOK, 5},        {grmNext, 3, grrOK, 5},    {grmNext, 6, grrEOF, -1},
      {grmPrior, 5, grrOK, 2},       {grmPrior, 1, grrBOF, -1}, {grmPrior, 20, grrOK, 6},
      {grmNext, -5, grrOK, 1},       {grmCurrent, 5, grrOK, 5}, {grmCurrent, 4, grrError, -1},
      {grmCurrent, 9, grrError, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(kSize);
    NavigationInfo nav;
    nav.get_record_mode = c.mode;
    nav.record_id = PageItemID{c.from, 0};
    nav.record_buffer = buffer.data();
    rm.GetRecordBuffer(kSession, &nav);
    EXPECT_EQ(nav.get_record_result, c.result) << static_cast<int>(c.mode) << " from " << c.from;
    if (c.found >= 0) {
      EXPECT_EQ(nav.record_id.page_no, c.found);
      EXPECT_EQ(LoadLE<int32_t>(buffer.data() + 4), c.found);
    }
  }
  // At a boundary position there is no current row, so grmCurrent fails.
  NavigationInfo nav;
  nav.get_record_mode = grmCurrent;
  nav.first_position = true;
  rm.GetRecordBuffer(kSession, &nav);
  EXPECT_EQ(nav.get_record_result, grrError);
}

TEST(MemoryRecordManagerTest, RecordNumbersCountTheRowsNotDeleted) {
  MemoryRecordManager rm(kSize, 7);
  for (int32_t i = 0; i < 100; ++i) Add(rm, i);
  // No row deleted inside the table yet: the numbers follow the indexes from the first row.
  ASSERT_TRUE(Delete(rm, 0));
  // Row 0 was deleted, so 1 is the first row and indexes 1..99 map straight to numbers 1..99.
  EXPECT_EQ(rm.GetRecNo(PageItemID{1, 0}), 1);
  EXPECT_EQ(rm.GetRecNo(PageItemID{99, 0}), 99);
  std::set<int32_t> deleted{0};
  // This deletes 3, 8, 13, ..., 98, which includes 43.
  for (int32_t i = 3; i < 100; i += 5) {
    ASSERT_TRUE(Delete(rm, i));
    deleted.insert(i);
  }
  for (int32_t i : {40, 41, 42, 43, 44, 45, 46, 47}) {
    // The insert check skips 43, which is already deleted; a second Delete on it would return
    // false and trip the assert.
    if (deleted.insert(i).second) {
      ASSERT_TRUE(Delete(rm, i));
    }
  }
  // The expected number is a running count of live rows in index order, starting at 1. SetRecNo
  // must map each number back to its index, and the approximate number must equal the exact one
  // here.
  int64_t rec_no = 0;
  for (int32_t i = 0; i < 100; ++i) {
    if (deleted.count(i)) {
      EXPECT_EQ(rm.GetRecNo(PageItemID{i, 0}), -1) << i;
      continue;
    }
    ++rec_no;
    EXPECT_EQ(rm.GetRecNo(PageItemID{i, 0}), rec_no) << i;
    EXPECT_EQ(rm.GetApproximateRecNo(kSession, PageItemID{i, 0}), rec_no) << i;
    PageItemID id;
    ASSERT_TRUE(rm.SetRecNo(rec_no, &id)) << rec_no;
    EXPECT_EQ(id.page_no, i) << rec_no;
  }
  EXPECT_EQ(rec_no, rm.RecordCount());
  PageItemID id;
  // Record numbers are 1-based, so 0 and count + 1 are both out of range.
  EXPECT_FALSE(rm.SetRecNo(0, &id));
  EXPECT_FALSE(rm.SetRecNo(rec_no + 1, &id));
}

TEST(MemoryRecordManagerTest, EmptyResetsEverything) {
  MemoryRecordManager rm(kSize);
  for (int32_t i = 0; i < 5; ++i) Add(rm, i);
  Delete(rm, 2);
  // Empty also clears TableState and the allocation, not only the rows, so the next add gets index
  // 0 again.
  rm.Empty(kSession);
  EXPECT_EQ(rm.RecordCount(), 0);
  EXPECT_EQ(rm.TableState(), 0);
  EXPECT_EQ(rm.AllocatedRecordCount(), 0);
  EXPECT_EQ(rm.FirstRecordID(), -1);
  EXPECT_EQ(Add(rm, 5), 0);
  EXPECT_EQ(Scan(rm), std::vector<int32_t>{5});
}

// ---- stream form ----

// Rows 0..5 with 1 and 5 deleted: first 0, last 4.
MemoryRecordManager Sample() {
  MemoryRecordManager rm(kSize);
  // The values 10..15 sit at indexes 0..5. Deleting 5 moves the last row back to 4, the nearest
  // live row.
  for (int32_t i = 0; i < 6; ++i) Add(rm, 10 + i);
  Delete(rm, 1);
  Delete(rm, 5);
  return rm;
}

std::vector<uint8_t> Saved(const MemoryRecordManager& rm) {
  MemoryStream stream;
  rm.SaveToStream(stream);
  return stream.Bytes();
}

TEST(MemoryRecordManagerTest, RowsRoundTripWithTheirIdentifiers) {
  MemoryRecordManager source = Sample();
  const std::vector<uint8_t> bytes = Saved(source);
  // The layout is a 20-byte header (record size, last row, an int64 row count, table state), then
  // a one-byte deletion map for indexes 0..4, then five 12-byte slots. The slot of the deleted row
  // 1 is still written.
  ASSERT_EQ(bytes.size(), 20u + 1u + 5u * kSize);
  EXPECT_EQ(LoadLE<int32_t>(&bytes[0]), kSize);
  EXPECT_EQ(LoadLE<int32_t>(&bytes[4]), 4);  // last row
  EXPECT_EQ(LoadLE<int64_t>(&bytes[8]), 4);  // rows
  EXPECT_EQ(LoadLE<int32_t>(&bytes[16]), source.TableState());
  EXPECT_EQ(bytes[20], 0x02);  // row 1 deleted; row 5 lies past the last row

  MemoryRecordManager loaded(kSize);
  // This row is replaced by the load.
  Add(loaded, 77);
  MemoryStream stream(bytes);
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.RecordCount(), 4);
  EXPECT_EQ(loaded.TableState(), source.TableState());
  EXPECT_EQ(loaded.FirstRecordID(), 0);
  EXPECT_EQ(loaded.LastRecordID(), 4);
  EXPECT_EQ(Scan(loaded), (std::vector<int32_t>{10, 12, 13, 14}));
  EXPECT_EQ(loaded.GetRecNo(PageItemID{3, 0}), 3);
  // Index 1 arrives marked deleted, so it cannot be deleted again. The next add takes 5, the slot
  // after the last row, and the saved form grows to six slots.
  EXPECT_FALSE(Delete(loaded, 1));
  EXPECT_EQ(Add(loaded, 15), 5);
  EXPECT_EQ(Saved(loaded).size(), 20u + 1u + 6u * kSize);

  MemoryRecordManager empty(kSize);
  MemoryStream empty_stream(Saved(empty));
  // Loading the stream of an empty manager empties the target.
  loaded.LoadFromStream(empty_stream);
  EXPECT_EQ(loaded.RecordCount(), 0);
  EXPECT_EQ(Add(loaded, 1), 0);
}

void ExpectSampleUnchanged(MemoryRecordManager& rm) {
  EXPECT_EQ(rm.RecordCount(), 4);
  EXPECT_EQ(Scan(rm), (std::vector<int32_t>{10, 12, 13, 14}));
}

TEST(MemoryRecordManagerTest, LoadingChecksEveryValueAgainstTheStreamAndTheOthers) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int code;
  };
  // Setting 0x10 marks index 4, the last row, as deleted. A row count of 5 exceeds the four live
  // bits in the map. A huge last row makes the map and slots outrun the stream, so it fails as a
  // read rather than as an invalid value.
  const Case cases[] = {
      {"record size", [](auto& b) { StoreLE<int32_t>(&b[0], kSize + 1); },
       memory_error::kInvalidRows},
      {"last row below -1", [](auto& b) { StoreLE<int32_t>(&b[4], -2); },
       memory_error::kInvalidRows},
      {"last row deleted", [](auto& b) { b[20] |= 0x10; }, memory_error::kInvalidRows},
      {"row count above the live rows", [](auto& b) { StoreLE<int64_t>(&b[8], 5); },
       memory_error::kInvalidRows},
      {"negative row count", [](auto& b) { StoreLE<int64_t>(&b[8], -1); },
       memory_error::kInvalidRows},
      {"huge last row", [](auto& b) { StoreLE<int32_t>(&b[4], 0x7FFFFFFE); },
       memory_error::kRowsStreamRead},
      {"huge row count", [](auto& b) { StoreLE<int64_t>(&b[8], int64_t{1} << 40); },
       memory_error::kInvalidRows},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Saved(Sample());
    c.damage(bytes);
    // Each case loads into a fresh Sample, so ExpectSampleUnchanged shows that a refused load
    // leaves the target's rows as they were.
    MemoryRecordManager rm = Sample();
    MemoryStream stream(bytes);
    EXPECT_EQ(CodeOf([&] { rm.LoadFromStream(stream); }), c.code) << c.name;
    ExpectSampleUnchanged(rm);
  }
  const std::vector<uint8_t> full = Saved(Sample());
  // Every cut, from an empty stream up to one byte short, must fail as a stream read and leave the
  // target unchanged.
  for (size_t n = 0; n < full.size(); ++n) {
    MemoryRecordManager rm = Sample();
    MemoryStream stream(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
    EXPECT_EQ(CodeOf([&] { rm.LoadFromStream(stream); }), memory_error::kRowsStreamRead) << n;
    ExpectSampleUnchanged(rm);
  }
}

}  // namespace
}  // namespace engine
