// The row pipeline every table kind shares: where an update takes the old keys from, what a read
// does with the BLOB entries of the row read before, who hands out auto-increment values, and
// what a failed insert leaves in the cursor's edit buffer. Each case runs on a disk table and an
// in-memory table of the same shape, through the table-data face only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/blob_store.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/table_data.h"
#include "support/local_table_env.h"
#include "support/table_data_env.h"

namespace engine {
namespace {

using testing::GetInt32;
using testing::IndexValues;
using testing::kDataField;
using testing::kIdField;
using testing::kValueField;
using testing::MakeShape;
using testing::NewRow;
using testing::Pattern;
using testing::PostValue;
using testing::ReadValue;
using testing::ScanValues;
using testing::SetInt32;
using testing::TableDataEnv;

struct Kind {
  const char* name;
  bool disk;
};

class RowPipelineTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    DatabaseData* db = nullptr;
    if (GetParam().disk) {
      disk_.Connect();
      session_ = disk_.session;
      db = disk_.db.get();
    } else {
      session_ = memory_db_.ConnectSession(false, false);
      db = &memory_db_;
    }
    table_ = db->FindOrCreateTableData("Items");
    const auto shape = MakeShape();
    TableCursor creator(session_, "Items");
    table_->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
    cursor_ = std::make_unique<TableCursor>(session_, "Items");
    table_->OpenTable(cursor_.get());
  }
  void TearDown() override { table_->CloseTable(cursor_.get()); }

  Env* env() { return GetParam().disk ? disk_.mem.get() : mem_.get(); }
  int32_t IndexID() { return table_->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID(); }
  // Inserts a row with Value = value (Id left NULL for the insert to fill).
  void Insert(int32_t value, const std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> row = NewRow(table_);
    SetInt32(table_, row, kValueField, value);
    if (data != nullptr) PostValue(table_, row, kDataField, *data, env());
    cursor_->EditRecordBuffer() = row;
    table_->InsertRecord(cursor_.get());
  }
  // Stands the cursor on the row with Value = value.
  void Seek(int32_t value) {
    cursor_->SetPosition(true, false);
    while (table_->GetRecordBuffer(cursor_.get(), grmNext) == grrOK) {
      if (GetInt32(table_, cursor_->CurrentRecordBuffer(), kValueField) == value) return;
    }
    FAIL() << "no row " << value;
  }

  TableDataEnv disk_;
  std::unique_ptr<Env> mem_ = NewMemEnv();
  MemoryDatabaseData memory_db_{mem_.get(), "memory-under-test"};
  int32_t session_ = -1;
  TableData* table_ = nullptr;
  std::unique_ptr<TableCursor> cursor_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, RowPipelineTest,
                         ::testing::Values(Kind{"disk", true}, Kind{"memory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RowPipelineTest, AnUpdateTakesTheOldKeysFromTheStoredRowNotTheCursorsCopy) {
  for (int32_t v : {1, 2, 3}) Insert(v);
  Seek(2);
  std::vector<uint8_t> edit = cursor_->CurrentRecordBuffer();
  SetInt32(table_, edit, kValueField, 20);
  cursor_->EditRecordBuffer() = edit;
  // The cursor's copy of the row went stale (another change of the same session, say).
  SetInt32(table_, cursor_->CurrentRecordBuffer(), kValueField, 99);
  table_->UpdateRecord(cursor_.get());
  EXPECT_EQ(IndexValues(table_, IndexID(), session_), (std::vector<int32_t>{1, 3, 20}));
  EXPECT_EQ(ScanValues(table_, cursor_.get()), (std::vector<int32_t>{1, 20, 3}));
  table_->IndexManager()->GetIndex(IndexID())->CheckIntegrity(session_);
}

TEST_P(RowPipelineTest, ReadingAnotherRowReleasesTheBlobEntriesOfTheRowBefore) {
  const std::vector<uint8_t> a = Pattern(3000, 1), b = Pattern(700, 2);
  Insert(1, &a);
  Insert(2, &b);
  cursor_->SetPosition(true, false);
  ASSERT_EQ(table_->GetRecordBuffer(cursor_.get(), grmNext), grrOK);
  EXPECT_EQ(ReadValue(table_, cursor_->CurrentRecordBuffer(), kDataField, env(), session_), a);
  EXPECT_EQ(table_->Blobs()->CacheList().Count(), 1u);
  ASSERT_EQ(table_->GetRecordBuffer(cursor_.get(), grmNext), grrOK);
  EXPECT_EQ(table_->Blobs()->CacheList().Count(), 0u);
  EXPECT_EQ(ReadValue(table_, cursor_->CurrentRecordBuffer(), kDataField, env(), session_), b);
  table_->Blobs()->ClearBlobsInRecordBuffer(cursor_->CurrentRecordBuffer().data(), true);
  EXPECT_NO_THROW(table_->Blobs()->CheckBlobCacheReleased());
}

TEST_P(RowPipelineTest, EveryKindHandsOutAutoIncrementValuesAtInsert) {
  Insert(10);
  EXPECT_EQ(GetInt32(table_, cursor_->EditRecordBuffer(), kIdField), 1);
  Insert(11);
  EXPECT_EQ(GetInt32(table_, cursor_->EditRecordBuffer(), kIdField), 2);
  // A value given raises the counter.
  std::vector<uint8_t> row = NewRow(table_);
  SetInt32(table_, row, kValueField, 12);
  SetInt32(table_, row, kIdField, 40);
  cursor_->EditRecordBuffer() = row;
  table_->InsertRecord(cursor_.get());
  Insert(13);
  EXPECT_EQ(GetInt32(table_, cursor_->EditRecordBuffer(), kIdField), 41);
}

TEST_P(RowPipelineTest, ARefusedInsertGivesThePostedRowBackUnchanged) {
  const auto shape = MakeShape({}, /*unique_value=*/true);
  TableCursor creator(session_, "Unique");
  TableData* table = GetParam().disk ? disk_.db->FindOrCreateTableData("Unique")
                                     : memory_db_.FindOrCreateTableData("Unique");
  table->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
  TableCursor cursor(session_, "Unique");
  table->OpenTable(&cursor);
  const std::vector<uint8_t> value = Pattern(2000, 3);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> row = NewRow(table);
    SetInt32(table, row, kValueField, 5);
    PostValue(table, row, kDataField, value, env());
    const std::vector<uint8_t> posted = row;
    cursor.EditRecordBuffer() = row;
    if (pass == 0) {
      table->InsertRecord(&cursor);
      table->Blobs()->ClearBlobsInRecordBuffer(cursor.EditRecordBuffer().data(), true);
      continue;
    }
    EXPECT_THROW(table->InsertRecord(&cursor), EngineException);
    // Byte for byte as posted: the Id is NULL again and the value still linked.
    EXPECT_EQ(cursor.EditRecordBuffer(), posted);
    EXPECT_EQ(ReadValue(table, cursor.EditRecordBuffer(), kDataField, env(), session_), value);
    table->Blobs()->ClearBlobsInRecordBuffer(cursor.EditRecordBuffer().data(), true);
  }
  EXPECT_EQ(table->GetRecordCount(session_), 1);
  table->CloseTable(&cursor);
}

// A disk insert whose commit fails: the caller cancels the session's changes and posts the same
// edit buffer again; the row then holds the value posted, not a reference into cancelled pages.
TEST(DiskRowPipelineTest, AnInsertWhoseCommitFailedCanBePostedAgainWithItsBlobValue) {
  TableDataEnv env;
  env.Connect();
  const auto shape = MakeShape();
  TableData* table = env.db->FindOrCreateTableData("Items");
  {
    TableCursor creator(env.session, "Items");
    table->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
  }
  TableCursor cursor(env.session, "Items");
  table->OpenTable(&cursor);
  const std::vector<uint8_t> value = Pattern(5000, 4);  // a large value: pages of its own
  // The same insert in batch-update mode counts the syncs of taking its pages (each page taken
  // is made durable in the free-space map); deleting it again frees the pages for the insert
  // under test, whose first sync after as many is its commit's.
  int allocation_syncs = 0;
  {
    std::vector<uint8_t> scratch = NewRow(table);
    SetInt32(table, scratch, kValueField, 1);
    PostValue(table, scratch, kDataField, value, env.mem.get());
    cursor.EditRecordBuffer() = scratch;
    cursor.SetBatchUpdate(true);
    const int before = env.faults.CallCount(FaultOp::kSync);
    table->InsertRecord(&cursor);
    allocation_syncs = env.faults.CallCount(FaultOp::kSync) - before;
    cursor.SetBatchUpdate(false);
    table->ApplyChanges(env.session, false);
    table->DeleteRecord(&cursor);
  }
  std::vector<uint8_t> row = NewRow(table);
  SetInt32(table, row, kValueField, 7);
  PostValue(table, row, kDataField, value, env.mem.get());
  cursor.EditRecordBuffer() = row;
  // The commit fails at its first sync, after the row, its index entry and its value went in.
  env.faults.AddFault(Fault{FaultOp::kSync, "", allocation_syncs, -1});
  EXPECT_THROW(table->InsertRecord(&cursor), EngineException);
  env.faults.ClearFaults();
  table->CancelChanges(env.session, false);
  EXPECT_EQ(table->GetRecordCount(env.session), 0);

  table->InsertRecord(&cursor);
  table->Blobs()->ClearBlobsInRecordBuffer(cursor.EditRecordBuffer().data(), true);
  cursor.SetPosition(true, false);
  ASSERT_EQ(table->GetRecordBuffer(&cursor, grmNext), grrOK);
  EXPECT_EQ(ReadValue(table, cursor.CurrentRecordBuffer(), kDataField, env.mem.get(), env.session),
            value);
  table->Blobs()->ClearBlobsInRecordBuffer(cursor.CurrentRecordBuffer().data(), true);
  table->CloseTable(&cursor);
  std::string findings;
  EXPECT_TRUE(env.CheckClean(&findings)) << findings;
}

}  // namespace
}  // namespace engine
