// Disk table data: creating, opening, changing and dropping tables through the table-data
// objects, and what each change leaves in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/database_table_lock_manager.h"
#include "support/exceptions.h"
#include "support/table_data_env.h"

namespace engine {
namespace {

using testing::DatabaseState;
using testing::DefineIndex;
using testing::DefineItems;
using testing::ExpectEngineException;
using testing::TableDataEnv;
using testing::TableDefinition;

#define EXPECT_CHECK_CLEAN(env)                           \
  do {                                                    \
    std::string findings;                                 \
    EXPECT_TRUE((env).CheckClean(&findings)) << findings; \
  } while (0)

class TableDataTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Connect(); }

  // Creates "Items" and inserts Values 1..rows.
  void CreateItems(int rows, bool with_memo = false) {
    TableDefinition def;
    DefineItems(&def, with_memo);
    env.Create("Items", def);
    auto cursor = env.OpenCursor("Items");
    for (int i = 1; i <= rows; ++i) TableDataEnv::Insert(Items(), cursor.get(), i);
    Items()->CloseTable(cursor.get());
  }
  DiskTableData* Items() { return env.Table("Items"); }
  std::vector<int32_t> ReadValues(const std::string& name = "Items") {
    auto cursor = env.OpenCursor(name);
    DiskTableData* table = env.Table(name);
    std::vector<int32_t> values = TableDataEnv::Values(table, cursor.get());
    table->CloseTable(cursor.get());
    return values;
  }

  TableDataEnv env;
};

TEST_F(TableDataTest, CreatedTableKeepsItsRowsAcrossReconnect) {
  CreateItems(30, /*with_memo=*/true);
  env.Reconnect();
  EXPECT_EQ(env.db->GetTablesList(), std::vector<std::string>{"Items"});
  std::vector<int32_t> values = ReadValues();
  std::sort(values.begin(), values.end());
  std::vector<int32_t> expected(30);
  for (int i = 0; i < 30; ++i) expected[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(values, expected);
  auto cursor = env.OpenCursor("Items");
  EXPECT_EQ(Items()->GetRecordCount(env.session), 30);
  // Definitions came back from the metadata stream with their identifiers.
  EXPECT_EQ(Items()->FieldManager()->FieldCount(), 4);
  EXPECT_GT(Items()->FieldManager()->FieldDefs().GetDef(0)->ObjectID(), 0);
  ASSERT_EQ(Items()->IndexManager()->IndexDefs().Count(), 1);
  EXPECT_GE(Items()->IndexManager()->IndexDefs().GetIndexDef(0)->RootPageNo(), 0);
  Items()->CloseTable(cursor.get());
  EXPECT_FALSE(Items()->Active());
  EXPECT_CHECK_CLEAN(env);
}

TEST_F(TableDataTest, CreateRefusesNoFieldsAnExistingNameAndATooLargeRow) {
  TableDefinition none;
  TableCursor cursor(env.session, "Empty");
  ExpectEngineException(
      [&] {
        env.Table("Empty")->CreateTable(&cursor, none.fields, none.constraints, none.indexes);
      },
      kErrNoFieldsSpecified, "Error creating table - no fields were specified");

  CreateItems(0);
  TableDefinition again;
  DefineItems(&again);
  TableCursor second(env.session, "ITEMS");
  env.db->FreeTableData("Items");
  ExpectEngineException(
      [&] {
        env.Table("ITEMS")->CreateTable(&second, again.fields, again.constraints, again.indexes);
      },
      kErrTableExists, "Cannot create table. Table 'ITEMS' already exists");

  // A row that does not fit a 1024-byte page: nothing reaches the table list or the maps.
  env.Reconnect();
  const DatabaseState before = env.State();
  TableDefinition big;
  big.fields.AddCreated()->SetName("Wide");
  big.fields.GetDef(0)->SetFieldDefDataType(aftString, 2000);
  TableCursor big_cursor(env.session, "Big");
  EXPECT_EQ(testing::CodeOf([&] {
              env.Table("Big")->CreateTable(&big_cursor, big.fields, big.constraints, big.indexes);
            }),
            kErrRecordTooLarge);
  env.Reconnect();
  EXPECT_EQ(env.State(), before);
  EXPECT_CHECK_CLEAN(env);
}

// Names no table may have are refused by create and rename before anything is done: the file
// is as it was, and an existing table keeps its name. (A tab in a name broke every
// tab-separated table listing; an empty or blank name cannot be told apart in one.)
TEST_F(TableDataTest, CreateAndRenameRefuseNamesNoTableMayHave) {
  CreateItems(3);
  env.Reconnect();
  struct Case {
    std::string name;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"", kErrInvalidTableName, "Invalid table name '': a table name must not be empty"},
      {" ", kErrInvalidTableName, "Invalid table name ' ': a table name must not be blank"},
      {"   ", kErrInvalidTableName, "Invalid table name '   ': a table name must not be blank"},
      {"a\tb", kErrInvalidTableName,
       "Invalid table name 'a\\tb': a table name must not hold control characters (character 9 "
       "at position 2)"},
      {"two\nlines", kErrInvalidTableName,
       "Invalid table name 'two\\nlines': a table name must not hold control characters "
       "(character 10 at position 4)"},
      {std::string("x\x01", 2), kErrInvalidTableName,
       "Invalid table name 'x\\x01': a table name must not hold control characters (character 1 "
       "at position 2)"},
      {"del\x7f", kErrInvalidTableName,
       "Invalid table name 'del\\x7F': a table name must not hold control characters (character "
       "127 at position 4)"},
      {std::string(256, 'N'), kErrTableNameTooLong,
       "Table name '" + std::string(256, 'N') + "' is too long"},
  };
  const DatabaseState before = env.State();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TableDefinition def;
    DefineItems(&def);
    TableCursor creator(env.session, c.name);
    ExpectEngineException(
        [&] {
          env.Table(c.name)->CreateTable(&creator, def.fields, def.constraints, def.indexes);
        },
        c.code, c.message);
    env.db->FreeTableData(c.name);
    TableCursor renamer(env.session, "Items");
    ExpectEngineException([&] { Items()->RenameTable(c.name, &renamer); }, c.code, c.message);
    env.Reconnect();
    EXPECT_EQ(env.State(), before);
  }
  EXPECT_EQ(env.db->GetTablesList(), std::vector<std::string>{"Items"});
  // The longest name, and blanks inside or around one, are names.
  const std::string longest(255, 'L');
  TableCursor renamer(env.session, "Items");
  Items()->RenameTable(longest, &renamer);
  TableCursor again(env.session, longest);
  env.Table(longest)->RenameTable(" Mine and yours ", &again);
  EXPECT_EQ(env.db->GetTablesList(), std::vector<std::string>{" Mine and yours "});
  EXPECT_EQ(ReadValues(" Mine and yours ").size(), 3u);
  EXPECT_CHECK_CLEAN(env);
}

TEST_F(TableDataTest, DropRenameEmptyAndIndexChangesLeaveTheFileClean) {
  CreateItems(40, /*with_memo=*/true);
  TableDefinition other;
  DefineItems(&other);
  env.Create("Other", other);

  TableCursor renamer(env.session, "Other");
  env.Table("Other")->RenameTable("Renamed", &renamer);
  EXPECT_EQ(env.db->GetTablesList(), (std::vector<std::string>{"Items", "Renamed"}));
  EXPECT_EQ(env.db->File().TablesLockCount(), 0);
  EXPECT_CHECK_CLEAN(env);

  TableCursor emptier(env.session, "Items");
  Items()->EmptyTable(&emptier);
  EXPECT_TRUE(ReadValues().empty());
  EXPECT_CHECK_CLEAN(env);

  {
    auto cursor = env.OpenCursor("Items");
    for (int i = 1; i <= 25; ++i) TableDataEnv::Insert(Items(), cursor.get(), 100 - i);
    IndexDef by_name;
    DefineIndex(&by_name, "ByName", "Name", /*unique=*/true, /*primary=*/false);
    const int32_t id = Items()->AddIndex(by_name, cursor.get());
    EXPECT_EQ(Items()->IndexManager()->IndexDefs().Count(), 2);
    // A unique index brings its constraint.
    EXPECT_EQ(Items()->ConstraintManager()->ConstraintDefs().Count(), 1);
    Items()->CloseTable(cursor.get());
    EXPECT_CHECK_CLEAN(env);
    cursor = env.OpenCursor("Items");
    Items()->DeleteIndex(id, cursor.get());
    EXPECT_EQ(Items()->ConstraintManager()->ConstraintDefs().Count(), 0);
    Items()->CloseTable(cursor.get());
    EXPECT_CHECK_CLEAN(env);
  }

  Items()->RenameField("Value", "Amount");
  ExpectEngineException([&] { Items()->RenameField("Nothing", "X"); }, table_error::kFieldNotFound,
                        "Field 'Nothing' not found");
  ExpectEngineException([&] { Items()->RenameField("Amount", "Name"); }, table_error::kFieldExists,
                        "Cannot rename field 'Amount'. Field 'Name' already exists");
  env.Reconnect();
  {
    auto cursor = env.OpenCursor("Items");
    EXPECT_NE(Items()->FieldManager()->FieldDefs().GetFieldDefByName("Amount"), nullptr);
    EXPECT_EQ(Items()->IndexManager()->IndexDefs().GetIndexDef(0)->GetIndexColumn(0)->FieldName(),
              "Amount");
    EXPECT_EQ(TableDataEnv::Values(Items(), cursor.get()).size(), 25u);
    Items()->CloseTable(cursor.get());
  }

  TableCursor dropper(env.session, "Items");
  Items()->DeleteTable(&dropper, false);
  TableCursor dropper2(env.session, "Renamed");
  env.Table("Renamed")->DeleteTable(&dropper2, false);
  EXPECT_TRUE(env.db->GetTablesList().empty());
  EXPECT_EQ(env.db->File().TablesLockCount(), 0);
  EXPECT_CHECK_CLEAN(env);
  // Every page the tables had went back to the maps.
  env.Reconnect();
  TableDataEnv fresh;
  fresh.Connect();
  EXPECT_EQ(env.State().used_pages, fresh.State().used_pages);
}

TEST_F(TableDataTest, OpenRefusesAMissingTableAndExclusiveBesideOtherCursors) {
  ExpectEngineException([&] { env.OpenCursor("Nope"); }, kErrTableDoesNotExist,
                        "Table 'Nope' does not exist.");
  EXPECT_FALSE(env.Table("Nope")->Active());
  EXPECT_TRUE(env.Table("Nope")->CursorList().empty());
  CreateItems(3);
  auto shared = env.OpenCursor("Items");
  ExpectEngineException([&] { env.OpenCursor("Items", /*exclusive=*/true); },
                        table_error::kOpenByOtherCursors,
                        "Cannot access table 'Items' in exclusive mode. Table is open by other "
                        "cursors");
  TableCursor dropper(env.session, "Items");
  ExpectEngineException([&] { Items()->DeleteTable(&dropper, false); },
                        table_error::kDeleteOpenTable,
                        "Cannot delete table 'Items'. Table is open by another dataset");
  ExpectEngineException([&] { Items()->RenameTable("X", &dropper); }, table_error::kRenameOpenTable,
                        "Cannot rename table 'Items'. Table is open by another dataset");
  Items()->CloseTable(shared.get());
}

// Row operations keep indexes and counters in step; a delete moves the cursor to the neighbour,
// and deleting the last row leaves it at the first position.
TEST_F(TableDataTest, UpdateAndDeleteKeepIndexesAndCursorRight) {
  CreateItems(5);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  cursor->SetPosition(true, false);
  ASSERT_EQ(t->GetRecordBuffer(cursor.get(), grmNext), grrOK);
  std::vector<uint8_t> changed = cursor->CurrentRecordBuffer();
  TableDataEnv::SetInt32(t, changed, 1, 500);
  cursor->EditRecordBuffer() = changed;
  t->UpdateRecord(cursor.get());
  EXPECT_EQ(t->GetRecordCount(env.session), 5);
  for (int i = 0; i < 5; ++i) {
    cursor->SetPosition(true, false);
    ASSERT_EQ(t->GetRecordBuffer(cursor.get(), grmNext), grrOK);
    t->DeleteRecord(cursor.get());
  }
  EXPECT_EQ(t->GetRecordCount(env.session), 0);
  EXPECT_TRUE(cursor->FirstPosition());
  t->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
}

// An index added over existing rows (loaded from its sorted entries) holds the rows in the
// order of the same index grown row by row, leaves the file clean, and takes later row changes
// as the grown one does.
TEST_F(TableDataTest, AnIndexAddedOverManyRowsMatchesOneGrownRowByRow) {
  CreateItems(0);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  IndexDef grown_def;
  DefineIndex(&grown_def, "Grown", "Name", false, false);
  const int32_t grown = t->AddIndex(grown_def, cursor.get());
  // Every Value twice, so that the name index holds equal keys.
  for (int i = 0; i < 1200; ++i) TableDataEnv::Insert(t, cursor.get(), (i * 7919) % 600);
  IndexDef loaded_def;
  DefineIndex(&loaded_def, "Loaded", "Name", false, false);
  const int32_t loaded = t->AddIndex(loaded_def, cursor.get());
  const std::vector<int32_t> order = TableDataEnv::IndexValues(t, env.session, grown);
  ASSERT_EQ(order.size(), 1200u);
  EXPECT_EQ(order, TableDataEnv::IndexValues(t, env.session, loaded));
  t->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);

  cursor = env.OpenCursor("Items");
  t = Items();
  cursor->SetPosition(true, false);
  for (int k = 0; t->GetRecordBuffer(cursor.get(), grmNext) == grrOK; ++k) {
    if (k % 3 == 0) t->DeleteRecord(cursor.get());
  }
  for (int i = 0; i < 300; ++i) TableDataEnv::Insert(t, cursor.get(), 1000 + (i * 37) % 150);
  const std::vector<int32_t> changed = TableDataEnv::IndexValues(t, env.session, grown);
  EXPECT_EQ(static_cast<int64_t>(changed.size()), t->GetRecordCount(env.session));
  EXPECT_EQ(changed, TableDataEnv::IndexValues(t, env.session, loaded));
  t->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
}

TEST_F(TableDataTest, ConstraintViolationsRaiseTheirMessages) {
  TableDefinition def;
  DefineItems(&def);
  DefineIndex(def.indexes.AddCreated(), "PkId", "Id", true, true);
  ConstraintDefPrimary* pk = def.constraints.AddPK();
  pk->SetName("PK_ITEMS");
  pk->SetIndexName("PkId");
  pk->Columns().push_back({"Id", -1});
  ConstraintDefNotNull* nn = def.constraints.AddNotNull();
  nn->SetName("NN_NAME");
  nn->SetNames("Name", "", "");
  ConstraintDefCheck* check = def.constraints.AddCheck();
  check->SetName("CK_VALUE");
  check->SetNames("Value", "", "");
  check->MutableMinValue().SetAsInteger(0);
  check->MutableMaxValue().SetAsInteger(1000);
  env.Create("Items", def);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  TableDataEnv::Insert(t, cursor.get(), 10);
  BaseConstraintManager* c = t->ConstraintManager();

  auto row = [&](int32_t id, int32_t value, bool with_name) {
    std::vector<uint8_t> r = TableDataEnv::NewRow(t);
    TableDataEnv::SetInt32(t, r, 0, id);
    TableDataEnv::SetInt32(t, r, 1, value);
    if (with_name) TableDataEnv::SetString(t, r, 2, "x");
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate key", row(1, 5, true), table_error::kPrimaryKeyViolated,
       "Primary Key constraint 'PK_ITEMS' violated. Duplicate found."},
      {"null", row(2, 5, false), table_error::kNotNullViolated,
       "Constraint 'NN_NAME' violated. Value in field 'Name' cannot be null"},
      {"below", row(3, -1, true), table_error::kCheckLowerViolated,
       "Constraint 'CK_VALUE' violated. Value in field 'Value' cannot be lower than '0'"},
      {"above", row(4, 1001, true), table_error::kCheckGreaterViolated,
       "Constraint 'CK_VALUE' violated. Value in field 'Value' cannot be greater than '1000'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectEngineException(
        [&] { c->CheckConstraints(env.session, k.row.data(), true, true, {}, true, nullptr); },
        k.code, k.message);
    EXPECT_FALSE(c->CheckConstraints(env.session, k.row.data(), true, false, {}, true, nullptr));
  }
  EXPECT_TRUE(
      c->CheckConstraints(env.session, row(2, 1000, true).data(), true, true, {}, true, nullptr));
  // Without the uniqueness test a duplicate key passes.
  EXPECT_TRUE(
      c->CheckConstraints(env.session, row(1, 5, true).data(), false, true, {}, true, nullptr));
  // A unique index added later: "Constraint unique ..."
  IndexDef by_name;
  DefineIndex(&by_name, "ByName", "Name", true, false);
  t->AddIndex(by_name, cursor.get());
  const std::string unique_name = c->ConstraintDefs().GetDef(3)->Name();
  std::vector<uint8_t> dup = row(7, 5, true);
  TableDataEnv::SetString(t, dup, 2, "row 10");
  ExpectEngineException(
      [&] { c->CheckConstraints(env.session, dup.data(), true, true, {}, true, nullptr); },
      table_error::kUniqueViolated,
      "Constraint unique '" + unique_name + "' violated. Duplicate found.");
  t->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
}

// A unique or primary index refuses a key it already holds at the moment of the insert or update,
// whoever makes it: with the key-violation error of its constraint (the index's own name when it
// has none), and with nothing of the row written: the row count, the table's state and the rows
// stay as they were, inside a transaction too, and the file checks clean after the commit.
TEST_F(TableDataTest, UniqueIndexesRefuseADuplicateKeyAtInsertAndUpdate) {
  TableDefinition def;
  DefineItems(&def, false, /*unique_value=*/true);
  DefineIndex(def.indexes.AddCreated(), "PkId", "Id", true, true);
  ConstraintDefPrimary* pk = def.constraints.AddPK();
  pk->SetName("PK_ITEMS");
  pk->SetIndexName("PkId");
  pk->Columns().push_back({"Id", -1});
  env.Create("Items", def);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  for (int v = 1; v <= 3; ++v) TableDataEnv::Insert(t, cursor.get(), v * 10);

  auto row = [&](int32_t id, int32_t value) {
    std::vector<uint8_t> r = TableDataEnv::NewRow(t);
    if (id != 0) TableDataEnv::SetInt32(t, r, 0, id);
    TableDataEnv::SetInt32(t, r, 1, value);
    TableDataEnv::SetString(t, r, 2, "new");
    return r;
  };
  struct Case {
    const char* name;
    bool in_transaction;
    bool update;  // the row with Value 30 is changed to `row`
    std::vector<uint8_t> row;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"insert: Value taken", false, false, row(0, 20), table_error::kUniqueViolated,
       "Constraint unique 'ByValue' violated. Duplicate found."},
      {"insert: Id taken", false, false, row(2, 99), table_error::kPrimaryKeyViolated,
       "Primary Key constraint 'PK_ITEMS' violated. Duplicate found."},
      {"insert in a transaction", true, false, row(0, 10), table_error::kUniqueViolated,
       "Constraint unique 'ByValue' violated. Duplicate found."},
      {"update onto a taken Value", false, true, row(3, 10), table_error::kUniqueViolated,
       "Constraint unique 'ByValue' violated. Duplicate found."},
      {"update onto a taken Id", true, true, row(1, 30), table_error::kPrimaryKeyViolated,
       "Primary Key constraint 'PK_ITEMS' violated. Duplicate found."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cursor->SetInTransaction(k.in_transaction);
    const int32_t state = t->RecordManager()->TableState();
    const int64_t count = t->GetRecordCount(env.session);
    if (k.update) {
      cursor->SetPosition(true, false);
      while (t->GetRecordBuffer(cursor.get(), grmNext) == grrOK &&
             TableDataEnv::GetInt32(t, cursor->CurrentRecordBuffer(), 1) != 30) {
      }
      ASSERT_EQ(TableDataEnv::GetInt32(t, cursor->CurrentRecordBuffer(), 1), 30);
      cursor->EditRecordBuffer() = k.row;
      ExpectEngineException([&] { t->UpdateRecord(cursor.get()); }, k.code, k.message);
    } else {
      cursor->EditRecordBuffer() = k.row;
      ExpectEngineException([&] { t->InsertRecord(cursor.get()); }, k.code, k.message);
    }
    EXPECT_EQ(t->RecordManager()->TableState(), state) << "nothing of the change was made";
    EXPECT_EQ(t->GetRecordCount(env.session), count);
    if (k.in_transaction) env.db->Commit(env.session, true);
    EXPECT_EQ(TableDataEnv::Values(t, cursor.get()), (std::vector<int32_t>{10, 20, 30}));
  }
  cursor->SetInTransaction(false);
  // A free key still goes in, and an update that keeps its own key is no duplicate.
  TableDataEnv::Insert(t, cursor.get(), 40);
  cursor->SetPosition(true, false);
  ASSERT_EQ(t->GetRecordBuffer(cursor.get(), grmNext), grrOK);
  cursor->EditRecordBuffer() = cursor->CurrentRecordBuffer();
  TableDataEnv::SetString(t, cursor->EditRecordBuffer(), 2, "renamed");
  t->UpdateRecord(cursor.get());
  t->CloseTable(cursor.get());
  EXPECT_EQ(ReadValues(), (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_CHECK_CLEAN(env);
}

// A unique index added over rows that already repeat a key is refused as the insert of the second
// row would be, and leaves the table as it was: no index, no constraint, a clean file.
TEST_F(TableDataTest, AUniqueIndexOverRowsRepeatingAKeyIsRefused) {
  CreateItems(3);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  TableDataEnv::Insert(t, cursor.get(), 2);
  const int indexes = t->IndexManager()->IndexDefs().Count();
  const int constraints = t->ConstraintManager()->ConstraintDefs().Count();
  IndexDef unique_value;
  DefineIndex(&unique_value, "UniqueValue", "Value", true, false);
  try {
    t->AddIndex(unique_value, cursor.get());
    ADD_FAILURE() << "the index was added";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), table_error::kUniqueViolated) << e.what();
    EXPECT_NE(std::string(e.what()).find("violated. Duplicate found."), std::string::npos);
  }
  EXPECT_EQ(t->IndexManager()->IndexDefs().Count(), indexes);
  EXPECT_EQ(t->ConstraintManager()->ConstraintDefs().Count(), constraints);
  // Without the repeated key it goes in.
  IndexDef unique_id;
  DefineIndex(&unique_id, "UniqueId", "Id", true, false);
  t->AddIndex(unique_id, cursor.get());
  t->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
}

// The check finds a key held twice by a unique index (entries made past the table data, as damage
// would leave them), and says which index.
TEST_F(TableDataTest, CheckReportsADuplicateKeyInAUniqueIndex) {
  TableDefinition def;
  DefineItems(&def, false, /*unique_value=*/true);
  env.Create("Items", def);
  auto cursor = env.OpenCursor("Items");
  DiskTableData* t = Items();
  TableDataEnv::Insert(t, cursor.get(), 1);
  TableDataEnv::Insert(t, cursor.get(), 2);
  EXPECT_CHECK_CLEAN(env);
  // The entry of the row with Value 2 is replaced by one with Value 1.
  cursor->SetPosition(false, true);
  ASSERT_EQ(t->GetRecordBuffer(cursor.get(), grmPrior), grrOK);
  std::vector<uint8_t> second = cursor->CurrentRecordBuffer();
  ASSERT_EQ(TableDataEnv::GetInt32(t, second, 1), 2);
  const PageItemID id = cursor->RecordID();
  Index* by_value = t->IndexManager()->OpenIndex(t->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID());
  by_value->DeleteRecord(env.session, id, second.data());
  std::vector<uint8_t> as_first = second;
  TableDataEnv::SetInt32(t, as_first, 1, 1);
  by_value->InsertRecord(env.session, id, as_first.data());
  env.db->GetPageManager()->ApplyChanges(env.session);
  t->CloseTable(cursor.get());
  std::string findings;
  EXPECT_FALSE(env.CheckClean(&findings));
  EXPECT_NE(findings.find("20966 duplicate key: table 'Items' index 'ByValue': 1 rows repeat the "
                          "key of the row before them in a unique index"),
            std::string::npos)
      << findings;
}

// Inside a transaction rows wait for the database's commit; a rollback drops them and brings the
// table's counters back.
TEST_F(TableDataTest, TransactionCommitKeepsAndRollbackDropsTheRows) {
  CreateItems(3);
  auto cursor = env.OpenCursor("Items");
  cursor->SetInTransaction(true);
  TableDataEnv::Insert(Items(), cursor.get(), 4);
  TableDataEnv::Insert(Items(), cursor.get(), 5);
  EXPECT_EQ(Items()->GetRecordCount(env.session), 5);
  env.db->Rollback(env.session);
  EXPECT_EQ(Items()->GetRecordCount(env.session), 3);
  EXPECT_EQ(Items()->FieldManager()->LastAutoIncValues()[0], 3);
  TableDataEnv::Insert(Items(), cursor.get(), 6);
  env.db->Commit(env.session, true);
  Items()->CloseTable(cursor.get());
  env.Reconnect();
  std::vector<int32_t> values = ReadValues();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int32_t>{1, 2, 3, 6}));
  EXPECT_CHECK_CLEAN(env);
}

// Opened for repair, a table whose record page directory does not add up to its row count gets
// the directory rebuilt and fresh counters written.
TEST_F(TableDataTest, OpenForRepairRebuildsAPageIndexThatDoesNotAddUp) {
  CreateItems(7);
  {
    auto cursor = env.OpenCursor("Items");
    Items()->DiskRecords()->SetCounters(99, Items()->RecordManager()->TableState());
    Items()->DiskRecords()->WriteMostUpdatedFile(env.session);
    env.db->Commit(env.session, true);
    Items()->CloseTable(cursor.get());
  }
  std::string findings;
  EXPECT_FALSE(env.CheckClean(&findings));
  Items()->SetIsRepairing(true);
  auto cursor = env.OpenCursor("Items");
  Items()->SetIsRepairing(false);
  EXPECT_EQ(Items()->GetRecordCount(env.session), 7);
  EXPECT_EQ(TableDataEnv::Values(Items(), cursor.get()).size(), 7u);
  Items()->CloseTable(cursor.get());
  // The old directory's pages are left alone (they may be the damaged part): unreached, nothing
  // else.
  env.CheckClean(&findings);
  std::string rest;
  for (size_t start = 0; start < findings.size();) {
    const size_t end = findings.find('\n', start);
    const std::string line = findings.substr(start, end - start);
    if (line.rfind(std::to_string(kCheckUnreachedUsedPage) + " ", 0) != 0) rest += line + "\n";
    start = end == std::string::npos ? findings.size() : end + 1;
  }
  EXPECT_EQ(rest, "");
}

// An ordering no defined index serves gets a temporary index: built for the session in the
// table's temporary store, never written to the file, rebuilt before its next use once the
// table's state moved.
TEST_F(TableDataTest, TemporaryIndexIsBuiltOnDemandAndRebuiltWhenTheTableChanged) {
  CreateItems(0);
  auto cursor = env.OpenCursor("Items");
  for (int32_t v : {5, 3, 9}) TableDataEnv::Insert(Items(), cursor.get(), v);
  // Value ascending is the defined index.
  const int32_t by_value = Items()->FindOrCreateIndex(cursor.get(), {"Value"}, {"ASC"}, {"CASE"});
  EXPECT_EQ(by_value, Items()->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID());
  const int32_t id = Items()->FindOrCreateIndex(cursor.get(), {"Value"}, {"DESC"}, {"CASE"});
  const IndexDef* def = Items()->IndexManager()->IndexDefs().GetIndexDefByObjectId(id);
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->Temporary());
  EXPECT_EQ(def->Name().rfind("TEMPORARY_INDEX_{", 0), 0u) << def->Name();
  EXPECT_EQ(def->Name().size(), std::string("TEMPORARY_INDEX_").size() + 38);
  EXPECT_EQ(TableDataEnv::IndexValues(Items(), env.session, id), (std::vector<int32_t>{9, 5, 3}));
  // Asked again, the same index serves.
  EXPECT_EQ(Items()->FindOrCreateIndex(cursor.get(), {"Value"}, {"DESC"}, {"CASE"}), id);

  TableDataEnv::Insert(Items(), cursor.get(), 7);
  cursor->SetPosition(true, false);
  ASSERT_EQ(Items()->GetRecordBuffer(cursor.get(), grmNext), grrOK);
  Items()->DeleteRecord(cursor.get());  // the row with Value 5 (first stored)
  EXPECT_EQ(TableDataEnv::IndexValues(Items(), env.session, id),
            (std::vector<int32_t>{9, 7, 3}));
  EXPECT_EQ(def->TableState(), Items()->RecordManager()->TableState());
  Items()->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
  // Never in the metadata: the table opens again with its one defined index.
  env.Reconnect();
  cursor = env.OpenCursor("Items");
  EXPECT_EQ(Items()->IndexManager()->IndexDefs().Count(), 1);
  Items()->CloseTable(cursor.get());
}

// ---- faults the table data used to have ----

// A cancel discards the session's pages and must bring the counters in memory back with them.
TEST_F(TableDataTest, CancelChangesReloadsTheCounters) {
  CreateItems(3);
  auto cursor = env.OpenCursor("Items");
  cursor->SetBatchUpdate(true);
  TableDataEnv::Insert(Items(), cursor.get(), 99);
  EXPECT_EQ(Items()->RecordManager()->RecordCount(), 4);
  Items()->CancelChanges(env.session, false);
  EXPECT_EQ(Items()->RecordManager()->RecordCount(), 3);
  EXPECT_EQ(Items()->FieldManager()->LastAutoIncValues()[0], 3);
  cursor->SetBatchUpdate(false);
  TableDataEnv::Insert(Items(), cursor.get(), 4);
  EXPECT_EQ(Items()->GetRecordCount(env.session), 4);
  Items()->CloseTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
}

TEST(DatabaseDataListTest, DatabasesAreFoundByNameAndFreedWithTheirLastSession) {
  TableDataEnv env;  // makes the file
  DatabaseDataList& list = DatabaseDataList::Instance();
  const size_t before = list.Count();
  DatabaseData* db = list.Add(std::make_unique<DiskDatabase>(env.path, &env.faults));
  EXPECT_EQ(list.Find(env.path), db);
  EXPECT_EQ(list.Find("/elsewhere.abs"), nullptr);
  EXPECT_EQ(testing::CodeOf([&] { list.Add(std::make_unique<DiskDatabase>(env.path)); }),
            db_error::kInUse);
  const int32_t session = db->ConnectSession(false, false);
  EXPECT_FALSE(list.FreeIfNoSessionsConnected(db));
  // Table-data objects are found by name whatever its case.
  TableData* items = db->FindOrCreateTableData("Items");
  EXPECT_EQ(db->FindTableData("ITEMS"), items);
  EXPECT_EQ(db->FindTableData("Other"), nullptr);
  db->DisconnectSession(session);
  EXPECT_TRUE(list.FreeIfNoSessionsConnected(db));
  EXPECT_EQ(list.Count(), before);
}

// The tables lock is counted within a process: an inner holder's release keeps the byte locked
// for the outer one, so a change of the table list nested in another (a drop removing its row)
// neither waits on itself nor lets another handle in early.
TEST(TablesLockTest, NestedHoldersShareOneLockOfTheByte) {
  TableDataEnv env;
  DiskDatabaseData a(env.path, &env.faults), b(env.path, &env.faults);
  a.SetMultiUser(true);
  b.SetMultiUser(true);
  const int32_t sa = a.ConnectSession(true, false);
  const int32_t sb = b.ConnectSession(true, false);
  a.LockTables();
  a.LockTables();  // would wait for itself if it asked the byte again
  EXPECT_EQ(a.TablesLockCount(), 2);
  a.UnlockTables();
  EXPECT_EQ(testing::CodeOf([&] { b.LockTables(); }), db_error::kTablesLocked);
  a.UnlockTables();
  EXPECT_NO_THROW(b.LockTables());
  b.UnlockTables();
  EXPECT_EQ(testing::CodeOf([&] { b.UnlockTables(); }), db_error::kTablesUnlock);
  a.DisconnectSession(sa);
  b.DisconnectSession(sb);
}

// Multi-user: two sessions of this process on one database.
class MultiUserTableDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Connect(/*multi_user=*/true);
    TableDefinition def;
    DefineItems(&def);
    env.Create("Items", def);
    other = env.db->ConnectSession(true, false);
  }
  DiskTableData* Items() { return env.Table("Items"); }
  bool Holds(int32_t session, LockType type) {
    for (const TableLockItem& item : env.db->TableLockManager()->SessionLocks(session)) {
      if (item.type == type) return true;
    }
    return false;
  }

  TableDataEnv env;
  int32_t other = -1;
};

// Record pages a table gave back and another writer took again but has not written are no
// record pages missing from the table's directory: their headers still carry the freed State.
// While that writer lives they are its uncommitted allocations, which the check does not count
// as damage (a dead writer's are given back by the next writer, see the kill tests).
TEST_F(MultiUserTableDataTest, FreedRecordPagesTakenAgainAndNotWrittenAreNoLostRecordPages) {
  auto cursor = env.OpenCursor("Items");
  for (int v = 1; v <= 200; ++v) TableDataEnv::Insert(Items(), cursor.get(), v);
  Items()->CloseTable(cursor.get());
  Items()->EmptyTable(cursor.get());
  EXPECT_CHECK_CLEAN(env);
  // Shared, the maps mark the pages used at once.
  PageManager* pm = env.db->GetPageManager();
  for (int i = 0; i < 12; ++i) (void)pm->AddPage(other, ptTableRecord);
  std::string findings;
  EXPECT_TRUE(env.CheckClean(&findings)) << findings;
  EXPECT_EQ(findings.find(std::to_string(kCheckRecordPageNotIndexed) + " "), std::string::npos)
      << findings;
  pm->CancelChanges(other);
  EXPECT_CHECK_CLEAN(env);
}

// An open whose lock is refused leaves no cursor behind: the table closes with its last real
// cursor and can then be opened exclusively.
TEST_F(MultiUserTableDataTest, RefusedOpenLeavesNoCursor) {
  auto exclusive = env.OpenCursor("Items", /*exclusive=*/true);
  ExpectEngineException([&] { env.OpenCursor("Items", false, other); },
                        lock_error::kOpenTableLocked, "Cannot open table 'Items'. Table is locked");
  EXPECT_EQ(Items()->CursorList().size(), 1u);
  Items()->CloseTable(exclusive.get());
  EXPECT_FALSE(Items()->Active());
  auto again = env.OpenCursor("Items", /*exclusive=*/true, other);
  EXPECT_TRUE(Items()->Exclusive());
  Items()->CloseTable(again.get());
  // The refused open was also the first: the managers it built are gone again.
  auto holder = env.OpenCursor("Items", true);
  Items()->CloseTable(holder.get());
  EXPECT_FALSE(Items()->Active());
}

// Emptying a table or adding an index inside a transaction keeps ltXIRW until the transaction
// ends, so the commit converts it (ltRW) and another writer cannot slip in between.
TEST_F(MultiUserTableDataTest, ChangesInsideATransactionHoldXIRWUntilCommit) {
  {
    auto cursor = env.OpenCursor("Items");
    for (int i = 1; i <= 4; ++i) TableDataEnv::Insert(Items(), cursor.get(), i);
    Items()->CloseTable(cursor.get());
  }
  TableCursor emptier(env.session, "Items");
  emptier.SetInTransaction(true);
  Items()->EmptyTable(&emptier);
  EXPECT_TRUE(Holds(env.session, ltXIRW));
  // Another session of the process cannot post into the table meanwhile.
  auto writer = env.OpenCursor("Items", false, other);
  EXPECT_FALSE(Items()->LockTable(other, ltRW, false, 1, 2));
  env.db->Commit(env.session, false);
  EXPECT_FALSE(Holds(env.session, ltXIRW));
  EXPECT_TRUE(Items()->LockTable(other, ltRW, false, 1, 2));
  EXPECT_TRUE(Items()->UnlockTable(other, ltRW, false));
  EXPECT_EQ(Items()->GetRecordCount(other), 0);

  auto cursor = env.OpenCursor("Items");
  cursor->SetInTransaction(true);
  IndexDef by_name;
  DefineIndex(&by_name, "ByName", "Name", false, false);
  Items()->AddIndex(by_name, cursor.get());
  EXPECT_TRUE(Holds(env.session, ltXIRW));
  env.db->Commit(env.session, false);
  EXPECT_FALSE(Holds(env.session, ltXIRW));
  Items()->CloseTable(cursor.get());
  Items()->CloseTable(writer.get());
  std::string findings;
  EXPECT_TRUE(env.CheckClean(&findings)) << findings;
}

// The lock manager belongs to the database object: one for all its sessions while any is
// connected, freed after the tables whose lock files it knows when the last session goes, and
// made again for the next connection. A transaction's lock still held when the last session
// disconnects leaves no byte locked for another handle on the file.
TEST_F(MultiUserTableDataTest, TheLockManagerLivesWhileASessionIsConnected) {
  DatabaseTableLockManager* manager = env.db->TableLockManager();
  ASSERT_NE(manager, nullptr);
  {
    auto cursor = env.OpenCursor("Items");
    for (int i = 1; i <= 3; ++i) TableDataEnv::Insert(Items(), cursor.get(), i);
    Items()->CloseTable(cursor.get());
  }
  TableCursor emptier(env.session, "Items");
  emptier.SetInTransaction(true);
  Items()->EmptyTable(&emptier);
  ASSERT_TRUE(Holds(env.session, ltXIRW));
  env.db->DisconnectSession(other);
  EXPECT_EQ(env.db->TableLockManager(), manager);
  env.db->DisconnectSession(env.session);
  EXPECT_EQ(env.db->TableLockManager(), nullptr);
  EXPECT_EQ(env.db->TableDataCount(), 0u);

  DiskDatabase second(env.path, &env.faults);
  second.File().SetMultiUser(true);
  const int32_t s = second.ConnectSession(true, false);
  TableCursor exclusive(s, "Items");
  exclusive.SetExclusive(true);
  TableData* items = second.FindOrCreateTableData("Items");
  ASSERT_NO_THROW(items->OpenTable(&exclusive));
  EXPECT_EQ(items->GetRecordCount(s), 3);  // the emptying went with its session
  items->CloseTable(&exclusive);
  second.DisconnectSession(s);

  env.session = env.db->ConnectSession(true, false);
  ASSERT_NE(env.db->TableLockManager(), nullptr);
  EXPECT_TRUE(env.db->TableLockManager()->SessionLocks(env.session).empty());
  EXPECT_CHECK_CLEAN(env);
}

// Rows another session commits are seen at once: every read and write reloads the counters.
TEST_F(MultiUserTableDataTest, EachSessionSeesTheOthersCommittedRows) {
  auto a = env.OpenCursor("Items");
  auto b = env.OpenCursor("Items", false, other);
  for (int i = 0; i < 10; ++i) {
    TableDataEnv::Insert(Items(), (i % 2 == 0 ? a : b).get(), i);
  }
  EXPECT_EQ(Items()->GetRecordCount(env.session), 10);
  EXPECT_EQ(Items()->GetRecordCount(other), 10);
  EXPECT_EQ(Items()->FieldManager()->LastAutoIncValues()[0], 10);
  EXPECT_EQ(TableDataEnv::Values(Items(), b.get()).size(), 10u);
  Items()->CloseTable(a.get());
  Items()->CloseTable(b.get());
  std::string findings;
  EXPECT_TRUE(env.CheckClean(&findings)) << findings;
}

}  // namespace
}  // namespace engine
