// Temporary tables through their table data: creation, appended rows read back in both orders,
// refused updates and deletes, rows, index pages and BLOB values spilled to "DBT" files and those
// files deleted with the table, everything kept in memory when temporary files are disabled, and
// an insert that fails at any one of its temporary-file operations.
#include "engine/storage/temporary_table_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/exceptions.h"
#include "support/local_table_env.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::GetInt32;
using testing::IndexValues;
using testing::InsertValue;
using testing::kDataField;
using testing::kValueField;
using testing::LocalTableShape;
using testing::MakeShape;
using testing::NewRow;
using testing::Pattern;
using testing::ReadValue;
using testing::ForEachRow;
using testing::ScanValues;
using testing::SetInt32;

// The shape with a second index, on the 40-byte Name, whose pages fill quickly.
LocalTableShape WithNameIndex() {
  LocalTableShape shape = MakeShape({acaZLIB, 6, 4096});
  IndexDef* by_name = shape.indexes.AddCreated();
  by_name->SetName("ByName");
  by_name->AssignByNames({"Name"}, {"ASC"}, {"CASE"});
  return shape;
}

// Fixture owning every table it creates in `tables`, so clearing that vector destroys them.
// Members are built in declaration order, so the memory environment exists before the
// fault-injecting wrapper over it, and that wrapper exists before the temporary database that uses
// it and the session connected to it.
class TemporaryTableTest : public ::testing::Test {
 protected:
  // A temporary table with small memory shares: one index page in memory, rows in pages of 3,
  // BLOB values past 2000 bytes in the stream's file.
  TemporaryTableData* Create(const std::string& name, bool disable_temp_files = false,
                             const LocalTableShape& shape = WithNameIndex()) {
    TemporaryTableOptions options;
    // With 3 records per page, the 400 rows of the spill test fill at least 134 row pages (400 /
    // 3, rounded up).
    options.records_per_page = 3;
    options.alloc_records_by = 4;
    options.free_memory = 4096 * 10 + 9;
    options.blob_memory_limit = 2000;
    // The table is owned by the fixture before CreateTable runs, so it is still destroyed if
    // creation throws.
    tables.push_back(std::make_unique<TemporaryTableData>(&db, name, options));
    TemporaryTableData* table = tables.back().get();
    // A separate cursor carries the disable-temp-files flag into CreateTable; each test opens its
    // own cursor afterwards.
    TableCursor creator(session, name);
    creator.SetDisableTempFiles(disable_temp_files);
    table->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
    return table;
  }
  // Object ID of the first index the table's index manager holds; ExpectConsistent reads this
  // index's values.
  int32_t IndexID(TemporaryTableData* table) {
    return table->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID();
  }
  // Collects up to three names per active table: the index page store's file, the row store's file
  // and the BLOB stream's file. A store without a file adds nothing, so an empty result means
  // nothing spilled.
  std::vector<std::string> DbtFiles() {
    std::vector<std::string> names;
    for (TemporaryTableData* t : Live()) {
      if (t->TemporaryPages()->HasTempPageFile())
        names.push_back(t->TemporaryPages()->TempPageFileName());
      if (t->TemporaryRecords()->HasTempPageFile()) {
        names.push_back(t->TemporaryRecords()->TempPageFileName());
      }
      if (!t->TemporaryBlobs()->BlobFile().FileName().empty()) {
        names.push_back(t->TemporaryBlobs()->BlobFile().FileName());
      }
    }
    return names;
  }
  // Only tables whose Active() is true count, so a dropped table drops out of DbtFiles.
  std::vector<TemporaryTableData*> Live() {
    std::vector<TemporaryTableData*> live;
    for (auto& t : tables) {
      if (t->Active()) live.push_back(t.get());
    }
    return live;
  }
  // The scan count must equal the record count, and the index must hold exactly the scanned values
  // in sorted order, duplicates included. The index's own integrity check then runs.
  void ExpectConsistent(TemporaryTableData* table, TableCursor* cursor) {
    const std::vector<int32_t> scan = ScanValues(table, cursor);
    EXPECT_EQ(static_cast<int64_t>(scan.size()), table->GetRecordCount(session));
    std::vector<int32_t> sorted = scan;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(IndexValues(table, IndexID(table), session), sorted);
    table->IndexManager()->GetIndex(IndexID(table))->CheckIntegrity(session);
  }

  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};
  TemporaryDatabaseData db{&faults, "temporary-under-test"};
  int32_t session = db.ConnectSession(false, false);
  std::vector<std::unique_ptr<TemporaryTableData>> tables;
};

TEST_F(TemporaryTableTest, CreateRequiresFields) {
  // A default shape has no fields, constraints or indexes.
  LocalTableShape none;
  TemporaryTableData table(&db, "Empty");
  TableCursor cursor(session, "Empty");
  ExpectEngineException(
      [&] { table.CreateTable(&cursor, none.fields, none.constraints, none.indexes); },
      kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  // A failed create leaves the object inactive and without a page manager.
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.PageManager(), nullptr);
}

TEST_F(TemporaryTableTest, RowsIndexAndBlobsSpillToDbtFilesThatGoWithTheTable) {
  TemporaryTableData* table = Create("Result");
  TableCursor cursor(session, "Result");
  table->OpenTable(&cursor);
  std::vector<int32_t> values(400);
  std::iota(values.begin(), values.end(), 0);
  // The fixed seed makes the shuffle repeat between runs. Insertion order then differs from sorted
  // order, so the scan and the index check below see different orders.
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  for (int32_t v : values) {
    // Lengths cycle through 0, 700, 1400 and 2100 bytes. For example, v = 7 gives 3 * 700 = 2100,
    // past the 2000-byte BLOB limit. v = 4 gives an empty value.
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(v % 4) * 700, v);
    InsertValue(table, &cursor, v, &data, &faults);
  }
  // A scan returns rows in insertion order, which is the shuffled order.
  EXPECT_EQ(ScanValues(table, &cursor), values);
  ExpectConsistent(table, &cursor);
  // Read backwards as well, across the cache, the row file and the page being filled.
  std::vector<int32_t> backwards;
  cursor.SetPosition(false, true);
  // The loop stops at the first result other than grrOK, after the first row has been read.
  while (table->GetRecordBuffer(&cursor, grmPrior) == grrOK) {
    backwards.push_back(GetInt32(table, cursor.CurrentRecordBuffer(), kValueField));
  }
  EXPECT_EQ(backwards, std::vector<int32_t>(values.rbegin(), values.rend()));
  // Every BLOB value reads back from the spilled stream.
  ForEachRow(table, &cursor, [&](std::vector<uint8_t>& row) {
    const int32_t v = GetInt32(table, row, kValueField);
    EXPECT_EQ(ReadValue(table, row, kDataField, &faults),
              Pattern(static_cast<size_t>(v % 4) * 700, v))
        << v;
    return true;
  });
  // Three stores, three files, all named by the system with the "DBT" prefix.
  const std::vector<std::string> files = DbtFiles();
  // ASSERT stops the test here, so the file checks below never run on a wrong list.
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& name : files) {
    EXPECT_NE(name.find("DBT"), std::string::npos) << name;
    EXPECT_TRUE(faults.FileExists(name)) << name;
  }
  // Updates and deletes are refused and change nothing.
  cursor.SetPosition(true, false);
  ASSERT_EQ(table->GetRecordBuffer(&cursor, grmNext), grrOK);
  std::vector<uint8_t> row = cursor.CurrentRecordBuffer();
  // The edit buffer carries a changed value. If the refused update had gone through, the scan
  // below would show -1.
  SetInt32(table, row, kValueField, -1);
  cursor.EditRecordBuffer() = row;
  // The state is taken before the refused calls to show that they leave it unchanged.
  const int32_t state = table->RecordManager()->TableState();
  ExpectEngineException([&] { table->UpdateRecord(&cursor); }, memory_error::kTemporaryRowChange,
                        "Cannot update record");
  ExpectEngineException([&] { table->DeleteRecord(&cursor); }, memory_error::kTemporaryRowChange,
                        "Cannot delete record");
  EXPECT_EQ(table->RecordManager()->TableState(), state);
  EXPECT_EQ(ScanValues(table, &cursor), values);
  table->CloseTable(&cursor);

  // Dropping the table deletes its files.
  TableCursor dropper(session, "Result");
  table->DeleteTable(&dropper, false);
  for (const std::string& name : files) EXPECT_FALSE(faults.FileExists(name)) << name;
  EXPECT_FALSE(table->Active());

  // So does destroying the object of a table that was never dropped.
  TemporaryTableData* second = Create("Second");
  TableCursor c2(session, "Second");
  second->OpenTable(&c2);
  // 5000 bytes is past the 2000-byte BLOB limit, so each of the 200 values goes to the stream's
  // file.
  const std::vector<uint8_t> big = Pattern(5000, 1);
  for (int32_t v = 0; v < 200; ++v) InsertValue(second, &c2, v, &big, &faults);
  second->CloseTable(&c2);
  const std::vector<std::string> second_files = DbtFiles();
  ASSERT_EQ(second_files.size(), 3u);
  tables.clear();
  for (const std::string& name : second_files) EXPECT_FALSE(faults.FileExists(name)) << name;
}

TEST_F(TemporaryTableTest, WithTemporaryFilesDisabledEverythingStaysInMemory) {
  TemporaryTableData* table = Create("InMemory", /*disable_temp_files=*/true);
  TableCursor cursor(session, "InMemory");
  table->OpenTable(&cursor);
  const std::vector<uint8_t> big = Pattern(3000, 5);
  // Inserts 300 rows, from 300 down to 1, each with a 3000-byte value that would spill if files
  // were allowed.
  for (int32_t v = 300; v > 0; --v) InsertValue(table, &cursor, v, &big, &faults);
  EXPECT_TRUE(DbtFiles().empty());
  // More pages are allocated than the memory share allows, so pages stayed in memory past the
  // limit instead of going to a file.
  EXPECT_GT(table->TemporaryPages()->AllocatedPageCount(),
            table->TemporaryPages()->MaxMemoryPageCount());
  ExpectConsistent(table, &cursor);
  cursor.SetPosition(false, true);
  // The last row holds v = 1; its value must read back whole from memory.
  ASSERT_EQ(table->GetRecordBuffer(&cursor, grmPrior), grrOK);
  EXPECT_EQ(ReadValue(table, cursor.CurrentRecordBuffer(), kDataField, &faults), big);
  table->CloseTable(&cursor);
}

TEST_F(TemporaryTableTest, AnInsertFailingAtAnyFileOperationLeavesTheTableAsBeforeOrAsAfter) {
  // Counts across all four operation kinds. At least one injected fault must surface as an error,
  // or the loop tested nothing.
  int failures = 0;
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kRead, FaultOp::kWrite, FaultOp::kSetSize}) {
    // Destroys the previous round's table and its files, so each operation kind starts on a fresh
    // table under the same name.
    tables.clear();
    TemporaryTableData* table = Create("Faults");
    TableCursor cursor(session, "Faults");
    table->OpenTable(&cursor);
    const std::vector<uint8_t> data = Pattern(900, 2);
    std::vector<int32_t> present;
    for (int32_t v = 0; v < 250; ++v) {
      // 17 and 250 share no factor, so the 250 values are all distinct, in permuted order. For
      // example, v = 1 gives 17 and v = 15 gives 255 % 250 = 5.
      InsertValue(table, &cursor, (v * 17) % 250, &data, &faults);
      present.push_back((v * 17) % 250);
    }
    // Index pages must already be in a file before faults on DBT files can hit them.
    ASSERT_TRUE(table->TemporaryPages()->HasTempPageFile());
    for (int skip = 0; skip < 16; ++skip) {
      // The value is unique per operation kind and skip, and lies apart from the 0..249 rows and
      // 9999. For example, kind 2 with skip 5 gives 1205.
      const int32_t value = 1000 + static_cast<int32_t>(op) * 100 + skip;
      faults.AddFault({.op = op, .file_contains = "DBT", .skip = skip});
      const int code = CodeOf([&] { InsertValue(table, &cursor, value, &data, &faults); });
      // Faults are cleared before the checks, so the scans and reads below run unfaulted.
      faults.ClearFaults();
      if (code != 0) ++failures;
      const std::vector<int32_t> scan = ScanValues(table, &cursor);
      // One more row means the insert landed, whether it reported an error or not. The row sits
      // last in insertion order. Otherwise `present` stays as before.
      if (scan.size() == present.size() + 1) {
        present.push_back(value);  // failed after the row and its entries were in: as after
      }
      EXPECT_EQ(scan, present) << static_cast<int>(op) << " skip " << skip;
      ExpectConsistent(table, &cursor);
      // Every row's BLOB value still reads.
      cursor.SetPosition(false, true);
      ASSERT_EQ(table->GetRecordBuffer(&cursor, grmPrior), grrOK);
      EXPECT_EQ(ReadValue(table, cursor.CurrentRecordBuffer(), kDataField, &faults), data);
    }
    // The table goes on taking rows.
    InsertValue(table, &cursor, 9999, &data, &faults);
    present.push_back(9999);
    EXPECT_EQ(ScanValues(table, &cursor), present);
    ExpectConsistent(table, &cursor);
    table->CloseTable(&cursor);
  }
  // The operation kind is cast to int in the failure messages so the kind shows as a number.
  EXPECT_GT(failures, 0);
}

TEST_F(TemporaryTableTest, TheTemporaryDatabaseHandsOutTemporaryTables) {
  // The temporary database creates the table data object on lookup.
  TableData* table = db.FindOrCreateTableData("Work");
  TableCursor cursor(session, "Work");
  const LocalTableShape shape = MakeShape();
  table->CreateTable(&cursor, shape.fields, shape.constraints, shape.indexes);
  // The lookup uses "work" in lower case and still finds "Work", while the table list keeps the
  // case as written.
  EXPECT_TRUE(db.TableExists("work"));
  EXPECT_EQ(db.GetTablesList(), std::vector<std::string>{"Work"});
  table->OpenTable(&cursor);
  for (int32_t v = 0; v < 10; ++v) InsertValue(table, &cursor, v);
  db.Commit(session, false);
  EXPECT_EQ(table->GetRecordCount(session), 10);
  // A temporary table: rows are only inserted.
  cursor.SetPosition(true, false);
  ASSERT_EQ(table->GetRecordBuffer(&cursor, grmNext), grrOK);
  // The edit buffer holds the unchanged row, and the update is refused even so.
  cursor.EditRecordBuffer() = cursor.CurrentRecordBuffer();
  EXPECT_EQ(CodeOf([&] { table->UpdateRecord(&cursor); }), memory_error::kTemporaryRowChange);
  // The same cursor drops the table, and the database then no longer knows it.
  table->DeleteTable(&cursor, false);
  EXPECT_FALSE(db.TableExists("Work"));
}

}  // namespace
}  // namespace engine
