// The row iterator over disk, in-memory and temporary tables: physical and index order in both
// directions, an empty table, Seek to a row that is there, was deleted or never was, walks after
// deletes, failures that come out as the iterator's status instead of an exception, and (with a
// real second process) the shared table lock an iterator holds while it lives.
#include "engine/storage/row_iterator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/memory_table_data.h"
#include "engine/storage/temporary_table_data.h"
#include "support/local_table_env.h"
#include "support/table_data_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::DefineItems;
using testing::TableDataEnv;
using testing::TableDefinition;

enum class Kind { kDisk, kMemory, kTemporary };

// One table "Items" of the kind, open through a cursor of one session, with the integer Value as
// field 1 and the index "ByValue" on it. Disk rows are small against 1024-byte pages and the
// temporary table keeps 3 rows per page, so that a few hundred rows span many pages.
class ItemsTable {
 public:
  explicit ItemsTable(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::kDisk: {
        disk_.Connect();
        TableDefinition def;
        DefineItems(&def);
        disk_.Create("Items", def);
        cursor_ = disk_.OpenCursor("Items");
        table_ = disk_.Table("Items");
        session_ = disk_.session;
        break;
      }
      case Kind::kMemory: {
        session_ = memory_db_.ConnectSession(false, false);
        table_ = memory_db_.FindOrCreateTableData("Items");
        Open(testing::MakeShape());
        break;
      }
      case Kind::kTemporary: {
        session_ = temporary_db_.ConnectSession(false, false);
        TemporaryTableOptions options;
        options.records_per_page = 3;
        options.alloc_records_by = 4;
        temporary_ = std::make_unique<TemporaryTableData>(&temporary_db_, "Items", options);
        table_ = temporary_.get();
        Open(testing::MakeShape());
        break;
      }
    }
  }
  ~ItemsTable() { table_->CloseTable(cursor_.get()); }

  TableData* Table() const { return table_; }
  int32_t Session() const { return session_; }
  TableDataEnv& Disk() { return disk_; }
  bool Deletes() const { return kind_ != Kind::kTemporary; }
  int32_t ByValue() const { return table_->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID(); }

  void Insert(int32_t value) {
    if (kind_ == Kind::kDisk) {
      TableDataEnv::Insert(disk_.Table("Items"), cursor_.get(), value);
    } else {
      testing::InsertValue(static_cast<LocalTableData*>(table_), cursor_.get(), value);
    }
  }
  // Deletes the row through the cursor, as an application does.
  void Delete(const PageItemID& id) {
    cursor_->SetRecordID(id);
    cursor_->SetPosition(false, false);
    ASSERT_EQ(table_->GetRecordBuffer(cursor_.get(), grmCurrent), grrOK);
    table_->DeleteRecord(cursor_.get());
  }
  // An identifier just past `last` where no row is: the next slot of its page for a disk table,
  // the next row number for the others (their identifiers number the rows).
  PageItemID PastLast(const PageItemID& last) const {
    if (kind_ == Kind::kDisk) return {last.page_no, static_cast<uint16_t>(last.page_item_no + 1)};
    return {last.page_no + 1, 0};
  }
  int32_t Value(const uint8_t* row) const {
    return LoadLE<int32_t>(row + table_->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset());
  }

 private:
  void Open(const testing::LocalTableShape& shape) {
    TableCursor creator(session_, "Items");
    table_->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
    cursor_ = std::make_unique<TableCursor>(session_, "Items");
    table_->OpenTable(cursor_.get());
  }

  Kind kind_;
  TableDataEnv disk_;
  std::unique_ptr<Env> mem_ = NewMemEnv();
  FaultInjectionEnv faults_{mem_.get()};
  MemoryDatabaseData memory_db_{mem_.get(), "memory-under-test"};
  TemporaryDatabaseData temporary_db_{&faults_, "temporary-under-test"};
  std::unique_ptr<TemporaryTableData> temporary_;
  TableData* table_ = nullptr;
  int32_t session_ = -1;
  std::unique_ptr<TableCursor> cursor_;
};

struct Row {
  PageItemID id;
  int32_t value;
};

// The rows from SeekToFirst on with Next, or from SeekToLast on with Prev.
std::vector<Row> Walk(const ItemsTable& items, RowIterator* it, bool forward) {
  std::vector<Row> rows;
  for (forward ? it->SeekToFirst() : it->SeekToLast(); it->Valid();
       forward ? it->Next() : it->Prev()) {
    rows.push_back({it->RecordID(), items.Value(it->Record())});
  }
  EXPECT_TRUE(it->status().ok()) << it->status().message();
  return rows;
}

std::vector<int32_t> Values(const std::vector<Row>& rows) {
  std::vector<int32_t> values;
  for (const Row& row : rows) values.push_back(row.value);
  return values;
}

bool Before(const PageItemID& a, const PageItemID& b) {
  return a.page_no != b.page_no ? a.page_no < b.page_no : a.page_item_no < b.page_item_no;
}

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kDisk:
      return "Disk";
    case Kind::kMemory:
      return "Memory";
    case Kind::kTemporary:
      return "Temporary";
  }
  return std::string();
}

class RowIteratorTest : public ::testing::TestWithParam<Kind> {};
// The kinds whose rows are deleted (rows of temporary tables are only appended).
class DeletingRowIteratorTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, RowIteratorTest,
                         ::testing::Values(Kind::kDisk, Kind::kMemory, Kind::kTemporary),
                         KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, DeletingRowIteratorTest,
                         ::testing::Values(Kind::kDisk, Kind::kMemory), KindName);

// Physical order is the order the rows were stored in (identifiers rising), index order the
// order of Value; each walks the same rows backward from the other end.
TEST_P(RowIteratorTest, WalksEveryRowInPhysicalAndIndexOrderBothWays) {
  ItemsTable items(GetParam());
  std::vector<int32_t> values(300);
  std::iota(values.begin(), values.end(), 0);
  std::shuffle(values.begin(), values.end(), std::mt19937(11));
  for (int32_t v : values) items.Insert(v);

  auto physical = items.Table()->NewRowIterator(items.Session());
  const std::vector<Row> forward = Walk(items, physical.get(), true);
  EXPECT_EQ(Values(forward), values);
  for (size_t i = 1; i < forward.size(); ++i) EXPECT_TRUE(Before(forward[i - 1].id, forward[i].id));
  std::vector<Row> backward = Walk(items, physical.get(), false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(Values(backward), values);
  physical.reset();

  auto ordered = items.Table()->NewRowIterator(items.Session(), items.ByValue());
  std::vector<int32_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<Row> by_value = Walk(items, ordered.get(), true);
  EXPECT_EQ(Values(by_value), sorted);
  std::vector<int32_t> descending = Values(Walk(items, ordered.get(), false));
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(descending, sorted);
  // An index row carries its identifier: the same row as in physical order.
  std::map<int32_t, PageItemID> id_of;
  for (const Row& row : forward) id_of[row.value] = row.id;
  for (const Row& row : by_value) {
    EXPECT_EQ(row.id.page_no, id_of[row.value].page_no);
    EXPECT_EQ(row.id.page_item_no, id_of[row.value].page_item_no);
  }
}

TEST_P(RowIteratorTest, AnEmptyTableIsNeverValid) {
  ItemsTable items(GetParam());
  for (const int32_t index : {-1, items.ByValue()}) {
    auto it = items.Table()->NewRowIterator(items.Session(), index);
    it->SeekToFirst();
    EXPECT_FALSE(it->Valid());
    it->SeekToLast();
    EXPECT_FALSE(it->Valid());
    it->Seek(PageItemID{0, 0});
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(it->status().ok()) << it->status().message();
  }
}

// Seek: a row that is there is stood on in both orders; one that is not is passed by to the next
// row in physical order and leaves an index order iterator not Valid(), in neither case a failure.
TEST_P(RowIteratorTest, SeekStandsOnTheRowOrPhysicallyOnTheNextOne) {
  ItemsTable items(GetParam());
  for (int32_t v = 0; v < 60; ++v) items.Insert(1000 - v);  // index order is the reverse
  std::vector<Row> rows;
  {
    auto it = items.Table()->NewRowIterator(items.Session());
    rows = Walk(items, it.get(), true);
  }
  ASSERT_EQ(rows.size(), 60u);
  if (items.Deletes()) items.Delete(rows[20].id);
  const PageItemID past_last = items.PastLast(rows.back().id);
  struct Case {
    const char* what;
    PageItemID id;
    bool there;
    int physical_next;  // index into rows of the row physical Seek stands on, -1 for none
  };
  std::vector<Case> cases = {
      {.what = "a row", .id = rows[30].id, .there = true, .physical_next = 30},
      {.what = "the first row", .id = rows[0].id, .there = true, .physical_next = 0},
      {.what = "past the last row", .id = past_last, .there = false, .physical_next = -1},
  };
  if (items.Deletes()) {
    cases.push_back(
        {.what = "a deleted row", .id = rows[20].id, .there = false, .physical_next = 21});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto physical = items.Table()->NewRowIterator(items.Session());
    physical->Seek(c.id);
    ASSERT_EQ(physical->Valid(), c.physical_next >= 0);
    EXPECT_TRUE(physical->status().ok()) << physical->status().message();
    if (c.physical_next >= 0) {
      EXPECT_EQ(items.Value(physical->Record()), rows[static_cast<size_t>(c.physical_next)].value);
      physical->Next();
      ASSERT_TRUE(physical->Valid());
      const size_t after = static_cast<size_t>(c.physical_next) + 1;
      EXPECT_EQ(items.Value(physical->Record()), rows[after].value);
    }
    physical.reset();

    auto ordered = items.Table()->NewRowIterator(items.Session(), items.ByValue());
    ordered->Seek(c.id);
    ASSERT_EQ(ordered->Valid(), c.there);
    EXPECT_TRUE(ordered->status().ok()) << ordered->status().message();
    if (c.there) {
      const int32_t value = items.Value(ordered->Record());
      ordered->Prev();  // the next smaller Value, stored just after it
      ASSERT_TRUE(ordered->Valid());
      EXPECT_EQ(items.Value(ordered->Record()), value - 1);
    }
  }
}

// After deletes spread over the table (whole record pages among them) every order still walks
// exactly the remaining rows.
TEST_P(DeletingRowIteratorTest, AWalkAfterDeletesSeesTheRemainingRows) {
  ItemsTable items(GetParam());
  for (int32_t v = 0; v < 200; ++v) items.Insert(v);
  std::vector<Row> rows;
  {
    auto it = items.Table()->NewRowIterator(items.Session());
    rows = Walk(items, it.get(), true);
  }
  std::vector<int32_t> remaining;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 3 == 0 || (i >= 40 && i < 80)) {
      items.Delete(rows[i].id);
    } else {
      remaining.push_back(rows[i].value);
    }
  }
  auto physical = items.Table()->NewRowIterator(items.Session());
  EXPECT_EQ(Values(Walk(items, physical.get(), true)), remaining);
  std::vector<int32_t> backward = Values(Walk(items, physical.get(), false));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, remaining);
  physical.reset();
  auto ordered = items.Table()->NewRowIterator(items.Session(), items.ByValue());
  EXPECT_EQ(Values(Walk(items, ordered.get(), true)), remaining);
}

// A disk table's row whose record page lost all its rows (and went from the record page
// directory) is passed by to the first row of the next page, in both directions.
TEST(RowIteratorDiskTest, SeekToARowOfARemovedRecordPageGoesOnAtTheNextPage) {
  ItemsTable items(Kind::kDisk);
  for (int32_t v = 0; v < 80; ++v) items.Insert(v);
  std::vector<Row> rows;
  {
    auto it = items.Table()->NewRowIterator(items.Session());
    rows = Walk(items, it.get(), true);
  }
  std::map<int32_t, std::vector<size_t>> by_page;
  for (size_t i = 0; i < rows.size(); ++i) by_page[rows[i].id.page_no].push_back(i);
  ASSERT_GE(by_page.size(), 3u);
  const std::vector<size_t>& second = std::next(by_page.begin())->second;
  for (size_t i : second) items.Delete(rows[i].id);
  const size_t after = second.back() + 1;
  const size_t before = second.front() - 1;

  auto it = items.Table()->NewRowIterator(items.Session());
  it->Seek(rows[second.front()].id);
  ASSERT_TRUE(it->Valid()) << it->status().message();
  EXPECT_EQ(items.Value(it->Record()), rows[after].value);
  it->Prev();
  ASSERT_TRUE(it->Valid()) << it->status().message();
  EXPECT_EQ(items.Value(it->Record()), rows[before].value);
}

// Failures come out as the status, never as an exception: a page that cannot be read (and is
// read again by a later positioning), and an index entry whose row is gone.
TEST(RowIteratorDiskTest, AnUnreadablePageIsTheStatusAndALaterSeekReadsAgain) {
  TableDataEnv env;
  env.Connect();
  TableDefinition def;
  DefineItems(&def);
  env.Create("Items", def);
  {
    auto cursor = env.OpenCursor("Items");
    for (int32_t v = 0; v < 100; ++v) TableDataEnv::Insert(env.Table("Items"), cursor.get(), v);
    env.Table("Items")->CloseTable(cursor.get());
  }
  env.Reconnect();  // a page cache without the table's record and index pages
  auto cursor = env.OpenCursor("Items");
  DiskTableData* table = env.Table("Items");
  const int32_t by_value = table->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID();
  for (const int32_t index : {-1, by_value}) {
    SCOPED_TRACE(index);
    auto it = table->NewRowIterator(env.session, index);
    Fault every_read;
    every_read.op = FaultOp::kRead;
    every_read.times = -1;
    env.faults.AddFault(every_read);
    it->SeekToFirst();
    env.faults.ClearFaults();
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->status().code(), kErrPageReadFailed) << it->status().message();
    int rows = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++rows;
    EXPECT_TRUE(it->status().ok()) << it->status().message();
    EXPECT_EQ(rows, 100);
  }
  table->CloseTable(cursor.get());
}

TEST_P(DeletingRowIteratorTest, AnIndexEntryWhoseRowIsGoneStopsTheWalkWithAStatus) {
  ItemsTable items(GetParam());
  for (int32_t v = 0; v < 50; ++v) items.Insert(v);
  std::vector<Row> rows;
  {
    auto it = items.Table()->NewRowIterator(items.Session());
    rows = Walk(items, it.get(), true);
  }
  // The row goes from the record store only: its index entry stays behind.
  ASSERT_TRUE(items.Table()->RecordManager()->DeleteRecord(items.Session(), rows[10].id));
  auto it = items.Table()->NewRowIterator(items.Session(), items.ByValue());
  int walked = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++walked;
  EXPECT_EQ(walked, 10);
  EXPECT_EQ(it->status().code(), btree_error::kCannotRetrieveRecord);
  EXPECT_EQ(it->status().message(), "Cannot retrieve record for index");
}

// A shared lock that cannot be had (another session writes the table) leaves the iterator
// holding nothing and every positioning not Valid() with 21150 "Cannot set table lock". The
// in-memory file system's clock makes the read lock's attempts instant.
TEST(RowIteratorDiskTest, ARefusedSharedLockIsTheStatusOfEveryPositioning) {
  TableDataEnv env;
  env.Connect(/*multi_user=*/true);
  TableDefinition def;
  DefineItems(&def);
  env.Create("Items", def);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* table = env.Table("Items");
  for (int32_t v = 0; v < 5; ++v) TableDataEnv::Insert(table, cursor.get(), v);
  const int32_t writer = env.db->ConnectSession(true, false);
  auto writer_cursor = env.OpenCursor("Items", false, writer);
  ASSERT_TRUE(table->LockTable(writer, ltRW, false, 40, 5));

  auto it = table->NewRowIterator(env.session);
  for (int step = 0; step < 3; ++step) {
    if (step == 0) it->SeekToFirst();
    if (step == 1) it->SeekToLast();
    if (step == 2) it->Seek(PageItemID{0, 0});
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->status().code(), lock_error::kSetTableLock);
    EXPECT_EQ(it->status().message(), "Cannot set table lock");
  }
  it.reset();
  ASSERT_TRUE(table->UnlockTable(writer, ltRW, false));
  it = table->NewRowIterator(env.session);
  int rows = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++rows;
  EXPECT_EQ(rows, 5);
  it.reset();
  table->CloseTable(writer_cursor.get());
  table->CloseTable(cursor.get());
}

// In multi-user mode an iterator holds the table's shared lock while it lives: a writer in
// another process (table_helper, which takes ltRW for its insert) waits until the iterator goes,
// and the iterator sees the same rows meanwhile.
TEST(RowIteratorMultiProcessTest, AWriterOfAnotherProcessWaitsForTheIterator) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/shared.abs";
  TableDataEnv env(path);
  env.Connect(/*multi_user=*/true);
  TableDefinition def;
  DefineItems(&def);
  env.Create("Items", def);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* table = env.Table("Items");
  for (int32_t v = 0; v < 20; ++v) TableDataEnv::Insert(table, cursor.get(), v);

  auto count = [&](RowIterator* it) {
    int rows = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++rows;
    EXPECT_TRUE(it->status().ok()) << it->status().message();
    return rows;
  };
  auto it = table->NewRowIterator(env.session);
  EXPECT_EQ(count(it.get()), 20);

  const std::string flag = dir.Path() + "/go";
  std::string program = TABLE_HELPER_PATH;
  std::vector<std::string> args = {program, path, "500", "1", flag};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t writer = fork();
  if (writer == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(writer, 0);
  for (int i = 0; i < 3000 && !dir.Exists("go-ready-500"); ++i) usleep(10 * 1000);
  ASSERT_TRUE(dir.Exists("go-ready-500"));  // the writer has the table open
  dir.Write("go", "");
  // However long the writer tries, it cannot insert while the iterator holds the table.
  usleep(300 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0);
  EXPECT_EQ(count(it.get()), 20);
  it.reset();
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  it = table->NewRowIterator(env.session);
  EXPECT_EQ(count(it.get()), 21);
  it.reset();
  table->CloseTable(cursor.get());
}

}  // namespace
}  // namespace engine
