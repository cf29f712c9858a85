// Two real processes insert into one table of one database file at the same time (each a
// table_helper started with fork/exec); afterwards every row is there exactly once, the row count
// is right, the auto-increment Ids are distinct and the database checks clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"
#include "support/database_check.h"
#include "support/exceptions.h"
#include "support/table_data_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::DefineItems;
using testing::TableDefinition;

// Starts `program` with the arguments; returns its process id.
pid_t StartProgram(const char* program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

pid_t Start(const std::vector<std::string>& arguments) {
  return StartProgram(TABLE_HELPER_PATH, arguments);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A new database at `path` for `max_sessions` connections holding the empty table "Items";
// returns the table's list entry.
TableListItem CreateItemsDatabase(const std::string& path, int32_t max_sessions) {
  {
    DiskDatabaseData creator(path);
    creator.SetMaxSessionCount(max_sessions);
    creator.CreateDatabase();
  }
  DiskDatabase db(path);
  db.File().SetMultiUser(true);
  const int32_t session = db.ConnectSession(true, false);
  TableDefinition def;
  DefineItems(&def);
  TableCursor cursor(session, "Items");
  db.FindOrCreateTableData("Items")->CreateTable(&cursor, def.fields, def.constraints,
                                                 def.indexes);
  const TableListItem item = db.File().OpenTable("Items");
  db.DisconnectSession(session);
  return item;
}

// A multi-user connection to the database at `path` with the table "Items" open.
struct ItemsConnection {
  explicit ItemsConnection(const std::string& path) : db(path) {
    db.File().SetMultiUser(true);
    session = db.ConnectSession(true, false);
    table = db.FindOrCreateDiskTableData("Items");
  }
  ~ItemsConnection() { db.DisconnectSession(session); }
  DiskDatabase db;
  int32_t session = -1;
  DiskTableData* table = nullptr;
};

// Two processes insert 150 rows each at the same time. Either the insert hands out the Id (the
// helpers leave it NULL) or each helper takes it itself after reloading the counters under its
// lock, as a cursor may: in both every row is there once, with its own Id.
class TableMultiProcessInsertTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(IdsHandedOutBy, TableMultiProcessInsertTest,
                         ::testing::Values("insert", "cursor"));

TEST_P(TableMultiProcessInsertTest, TwoProcessesInsertingTogetherKeepEveryRowOnce) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/shared.abs";
  CreateItemsDatabase(path, 8);
  constexpr int kRows = 150;
  const std::string flag = dir.Path() + "/go";
  // Each pauses 5 ms between its rows, its lock released, so that the other gets in between.
  const pid_t a = Start({path, "100000", std::to_string(kRows), flag, GetParam(), "5"});
  const pid_t b = Start({path, "200000", std::to_string(kRows), flag, GetParam(), "5"});
  // Both have the table open before either inserts.
  for (int i = 0; i < 3000 && !(dir.Exists("go-ready-100000") && dir.Exists("go-ready-200000"));
       ++i) {
    usleep(10 * 1000);
  }
  EXPECT_TRUE(dir.Exists("go-ready-100000") && dir.Exists("go-ready-200000"));
  dir.Write("go", "");
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);

  auto items = std::make_unique<ItemsConnection>(path);
  DiskTableData* table = items->table;
  const int32_t session = items->session;
  TableCursor cursor(session, "Items");
  table->OpenTable(&cursor);
  std::multiset<int32_t> values;
  std::set<int32_t> ids;
  std::map<int32_t, int32_t> writer_by_id;  // the writer (1 or 2) of the row with that Id
  cursor.SetPosition(true, false);
  while (table->GetRecordBuffer(&cursor, grmNext) == grrOK) {
    const std::vector<uint8_t>& row = cursor.CurrentRecordBuffer();
    const int32_t value = testing::TableDataEnv::GetInt32(table, row, 1);
    const int32_t id = testing::TableDataEnv::GetInt32(table, row, 0);
    values.insert(value);
    ids.insert(id);
    writer_by_id[id] = value / 100000;
  }
  // The writers overlapped: in the order the Ids were handed out, the rows of one writer are
  // interrupted by rows of the other more than once (one after the other would switch once).
  int switches = 0;
  int32_t last_writer = 0;
  for (const auto& [id, writer] : writer_by_id) {
    if (last_writer != 0 && writer != last_writer) ++switches;
    last_writer = writer;
  }
  EXPECT_GT(switches, 1) << "the two writers ran one after the other";
  RecordProperty("writer_switches", switches);
  std::multiset<int32_t> expected;
  for (int i = 0; i < kRows; ++i) {
    expected.insert(100000 + i);
    expected.insert(200000 + i);
  }
  EXPECT_EQ(values, expected);
  EXPECT_EQ(ids.size(), 2u * kRows);
  EXPECT_EQ(table->GetRecordCount(session), 2 * kRows);
  EXPECT_EQ(table->FieldManager()->LastAutoIncValues()[0], 2 * kRows);
  table->CloseTable(&cursor);
  items.reset();
  testing::ExpectDatabaseClean(path);
}

// Two processes insert the same values into a table whose Value index is unique, started
// together, round after round: whichever inserts a value second is refused with the key-violation
// error (and stops), so every value is there once, and the file checks clean.
TEST(TableMultiProcessTest, TwoProcessesInsertingTheSameKeysLeaveEachOnce) {
  constexpr int kRounds = 30;
  constexpr int kRows = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    const std::string path = dir.Path() + "/unique.abs";
    {
      DiskDatabaseData creator(path);
      creator.SetMaxSessionCount(8);
      creator.CreateDatabase();
    }
    {
      DiskDatabase db(path);
      db.File().SetMultiUser(true);
      const int32_t session = db.ConnectSession(true, false);
      TableDefinition def;
      DefineItems(&def, false, /*unique_value=*/true);
      TableCursor cursor(session, "Items");
      db.FindOrCreateTableData("Items")->CreateTable(&cursor, def.fields, def.constraints,
                                                     def.indexes);
      db.DisconnectSession(session);
    }
    const std::string flag = dir.Path() + "/go";
    const pid_t a = Start({path, "1000", std::to_string(kRows), flag});
    const pid_t b = Start({path, "1000", std::to_string(kRows), flag});
    usleep(50 * 1000);
    dir.Write("go", "");
    const int exit_a = Wait(a);
    const int exit_b = Wait(b);
    EXPECT_EQ((exit_a == 0) + (exit_b == 0), 1) << exit_a << " " << exit_b;

    DiskDatabase db(path);
    db.File().SetMultiUser(true);
    const int32_t session = db.ConnectSession(true, false);
    auto* table = db.FindOrCreateDiskTableData("Items");
    TableCursor cursor(session, "Items");
    table->OpenTable(&cursor);
    std::multiset<int32_t> values;
    cursor.SetPosition(true, false);
    while (table->GetRecordBuffer(&cursor, grmNext) == grrOK) {
      values.insert(testing::TableDataEnv::GetInt32(table, cursor.CurrentRecordBuffer(), 1));
    }
    std::multiset<int32_t> expected;
    for (int i = 0; i < kRows; ++i) expected.insert(1000 + i);
    EXPECT_EQ(values, expected);
    table->CloseTable(&cursor);
    db.DisconnectSession(session);
    testing::ExpectDatabaseClean(path);
  }
}

// An open refused because another process holds the table exclusively leaves nothing behind,
// also when it was the first open of the table in this process: no cursor, no managers. Once the
// other process is gone the table opens.
TEST(TableMultiProcessTest, OpenRefusedByAnotherProcessLeavesTheTableClosed) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/locked.abs";
  const TableListItem item = CreateItemsDatabase(path, 4);
  const std::string flag = dir.Path() + "/held";
  const pid_t holder = StartProgram(
      LOCK_HELPER_PATH,
      {path, "connect",
       "table:" + std::to_string(item.locks_file_page_no) + ":" + std::to_string(item.table_id),
       "lock:0:0:ltX", "signal:" + flag, "hold"});
  for (int i = 0; i < 3000 && access(flag.c_str(), F_OK) != 0; ++i) usleep(2000);
  ASSERT_EQ(access(flag.c_str(), F_OK), 0);

  ItemsConnection items(path);
  DiskTableData* table = items.table;
  TableCursor cursor(items.session, "Items");
  testing::ExpectEngineException([&] { table->OpenTable(&cursor); }, lock_error::kOpenTableLocked,
                                 "Cannot open table 'Items'. Table is locked");
  EXPECT_TRUE(table->CursorList().empty());
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(cursor.HoldsTableLock());
  kill(holder, SIGKILL);
  Wait(holder);
  cursor.SetExclusive(true);
  EXPECT_NO_THROW(table->OpenTable(&cursor));
  EXPECT_TRUE(table->Exclusive());
  table->CloseTable(&cursor);
}

// A temporary index built in this process is rebuilt on its next use after another process
// committed rows to the table.
TEST(TableMultiProcessTest, TemporaryIndexIsRebuiltAfterAnotherProcessCommits) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/temp_index.abs";
  CreateItemsDatabase(path, 4);
  ItemsConnection items(path);
  DiskTableData* table = items.table;
  const int32_t session = items.session;
  TableCursor cursor(session, "Items");
  table->OpenTable(&cursor);
  testing::TableDataEnv::Insert(table, &cursor, 50);
  const int32_t id = table->FindOrCreateIndex(&cursor, {"Value"}, {"DESC"}, {"CASE"});
  auto read = [&] {
    EXPECT_TRUE(table->LockTable(session, ltS, false, 40, 2250));
    std::vector<int32_t> values = testing::TableDataEnv::IndexValues(table, session, id);
    table->UnlockTable(session, ltS, false);
    return values;
  };
  EXPECT_EQ(read(), (std::vector<int32_t>{50}));
  EXPECT_EQ(Wait(Start({path, "10", "3"})), 0);  // inserts 10, 11, 12 and commits each
  EXPECT_EQ(read(), (std::vector<int32_t>{50, 12, 11, 10}));
  table->CloseTable(&cursor);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A filter of the view: Value is odd.
class OddValues : public ViewCondition {
 public:
  explicit OddValues(TableData* table) : table_(table) {}
  void AssignRecordBuffer(const uint8_t* record_buffer) override { row_ = record_buffer; }
  bool GetResult() override {
    const int32_t offset = table_->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset();
    return !IsRecordFieldNull(row_, 1) && LoadLE<int32_t>(row_ + offset) % 2 != 0;
  }
  bool IsEmpty() const override { return false; }
  void CreateIndexScanConditions(const IndexDefs*, int32_t, ScanSearchConditionArray*) override {}
  bool ExtendMultiFieldIndexCondition(const IndexDefs*, ScanSearchCondition*) override {
    return false;
  }
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>&) override {}
  void AddNode(ScanExpressionNode*) override {}

 private:
  TableData* table_;
  const uint8_t* row_ = nullptr;
};

// The record bitmap one process built for a filtered view is outdated once another process
// commits rows to the table: the next count and walk see them.
TEST(TableMultiProcessViewTest, ABitmapIsRebuiltAfterAnotherProcessCommitsToTheTable) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/shared.abs";
  CreateItemsDatabase(path, 8);
  ASSERT_EQ(Wait(Start({path, "1", "10"})), 0);  // values 1 .. 10: five odd
  ItemsConnection items(path);
  TableCursor cursor(items.session, "Items");
  items.table->OpenTable(&cursor);
  OddValues odd(items.table);
  for (const int32_t index_id :
       {int32_t{-1}, items.table->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID()}) {
    SCOPED_TRACE(index_id);
    cursor.SetIndexID(index_id);
    cursor.View().filter_expression = &odd;
    if (cursor.Bitmap() != nullptr) cursor.Bitmap()->Clear();
    const int64_t before = items.table->GetRecordCount(&cursor);
    ASSERT_TRUE(cursor.Bitmap()->Active());
    const int32_t first = index_id == -1 ? 101 : 201;
    ASSERT_EQ(Wait(Start({path, std::to_string(first), "4"})), 0);  // two more odd values
    EXPECT_EQ(items.table->GetRecordCount(&cursor), before + 2);
    int walked = 0;
    cursor.SetPosition(true, false);
    while (items.table->GetRecordBuffer(&cursor, grmNext) == grrOK) ++walked;
    EXPECT_EQ(walked, before + 2);
  }
  items.table->CloseTable(&cursor);
}

}  // namespace
}  // namespace engine
