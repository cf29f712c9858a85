/*
 * Drives one table's record storage directly, without the table-data layer. Create() makes the
 * database through a DiskPageManager and lets the caller's callback define the fields. It then
 * builds the most-updated file, the record page directory and the DiskRecordManager, and commits.
 * BuildManagers() serves both Create() and Reopen(), and Reopen() rebuilds the managers from the
 * saved metadata bytes and the remembered most-updated start page. Rows are memory buffers from
 * NewRow(), filled by SetInt32 and inserted or scanned under the fixed session kSession.
 */
#include "support/test_table.h"

#include <stdexcept>
#include <string>

#include "engine/platform/coding.h"
#include "engine/types/stream.h"

namespace engine::testing {

FieldDef* AddField(FieldDefs& defs, const std::string& name, AdvancedFieldType type, int32_t size) {
  FieldDef* def = defs.AddCreated();
  def->SetName(name);
  def->SetFieldDefDataType(type, size);
  // The object ID is the count after the add: the first field gets 1, the second 2.
  def->SetObjectID(defs.Count());
  return def;
}

TestTable::TestTable(std::function<void(FieldDefs&)> define_fields, uint16_t size,
                     Directory kind)
    : page_size(size), define(std::move(define_fields)), directory_kind(kind) {}

// The record manager and the most-updated file both hold pm.get(), so they are reset before the
// page manager.
TestTable::~TestTable() {
  records.reset();
  most_updated.reset();
  pm.reset();
}

void TestTable::BuildManagers() {
  most_updated = std::make_unique<InternalDBTransactedAccessFile>(pm.get(), ptTableMostUpdated);
  std::unique_ptr<RecordPageDirectory> made;
  // directory_double is set only for the double kind and nulled for the B+-tree, so no pointer
  // from an earlier build survives a Reopen().
  if (directory_kind == Directory::kDouble) {
    auto double_directory = std::make_unique<RecordPageDirectoryDouble>(pm.get());
    directory_double = double_directory.get();
    made = std::move(double_directory);
  } else {
    made = std::make_unique<BTreeRecordPageDirectory>(pm.get());
    directory_double = nullptr;
  }
  // The raw pointer is taken before ownership moves into the record manager, and stays valid only
  // while `records` lives.
  directory = made.get();
  records = std::make_unique<DiskRecordManager>(pm.get(), kTableID, most_updated.get(),
                                                fields.get(), std::move(made));
}

void TestTable::Create() {
  pm = std::make_unique<DiskPageManager>(&faults);
  pm->CreateAndOpenDatabase(path, Password{}, 8, page_size);
  fields = std::make_unique<BaseFieldManager>();
  define(fields->FieldDefs());
  // Offsets must be computed before the buffer sizes passed to Init below are read.
  fields->RecalcFieldOffsets();
  fields->InitLastAutoIncValues();
  BuildManagers();
  records->Init(fields->GetMemoryRecordBufferSize(), fields->GetDiskRecordBufferSize());
  // The start page is kept because Reopen() needs it to open this file again.
  most_updated_start = most_updated->CreateFile(kSession);
  records->WriteMostUpdatedFile(kSession);
  records->CreateRecordPageIndex(kSession);
  // Metadata is captured before the commit: field definitions first, then the record manager's
  // part.
  SaveMetadata();
  Commit();
}

void TestTable::SaveMetadata() {
  MemoryStream stream;
  fields->SaveMetadata(stream);
  records->SaveMetadata(stream);
  metadata = stream.Bytes();
}

// The managers holding the old page manager go before the file closes, so `while_closed` may then
// change the file freely.
void TestTable::Reopen(const std::function<void()>& while_closed) {
  records.reset();
  most_updated.reset();
  pm->CloseDatabase();
  if (while_closed) while_closed();
  pm = std::make_unique<DiskPageManager>(&faults);
  bool multi_user = false, repair = false, read_only = false;
  pm->OpenDatabase(path, Password{}, &multi_user, /*exclusive=*/false, &repair, &read_only);
  repair_needed = repair;
  fields = std::make_unique<BaseFieldManager>();
  // The stream is read in the order SaveMetadata wrote it. The fields come first, and the record
  // manager reads its part only after Init.
  MemoryStream stream(metadata);
  fields->LoadMetadata(stream);
  BuildManagers();
  most_updated->OpenFile(most_updated_start);
  records->Init(fields->GetMemoryRecordBufferSize(), fields->GetDiskRecordBufferSize());
  records->LoadMetadata(stream);
  records->ReadMostUpdatedFile(kSession);
}

// Dropping the session's pages leaves the counters in memory stale, so they are read back from the
// most-updated file.
void TestTable::Rollback() {
  pm->CancelChanges(kSession);
  records->ReadMostUpdatedFile(kSession);
}

std::vector<uint8_t> TestTable::NewRow() const {
  std::vector<uint8_t> row(static_cast<size_t>(fields->GetMemoryRecordBufferSize()), 0);
  for (int i = 0; i < fields->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
  return row;
}

void TestTable::SetInt32(std::vector<uint8_t>& row, int field_no, int32_t value) const {
  StoreLE<int32_t>(row.data() + fields->FieldDefs().GetDef(field_no)->MemoryOffset(), value);
  SetRecordFieldNull(row.data(), field_no, false);
}

int32_t TestTable::GetInt32(const std::vector<uint8_t>& row, int field_no) const {
  return LoadLE<int32_t>(row.data() + fields->FieldDefs().GetDef(field_no)->MemoryOffset());
}

PageItemID TestTable::Insert(std::vector<uint8_t> row) {
  // Auto-increments are applied to the local copy before the add.
  fields->ApplyAutoincsToRecordBuffer(nullptr, row.data());
  PageItemID id;
  // A false return becomes an exception, so tests need not check it.
  if (!records->AddRecord(kSession, row.data(), &id)) throw std::runtime_error("add failed");
  return id;
}

PageItemID TestTable::InsertValue(int32_t value, int value_field) {
  std::vector<uint8_t> row = NewRow();
  SetInt32(row, value_field, value);
  return Insert(std::move(row));
}

std::vector<std::pair<PageItemID, std::vector<uint8_t>>> TestTable::ScanAll(bool backward) {
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> rows;
  std::vector<uint8_t> buffer = NewRow();
  NavigationInfo info;
  // Backward starts at the last position and steps with grmPrior; forward starts at the first and
  // steps with grmNext.
  if (backward) {
    info.last_position = true;
    info.get_record_mode = grmPrior;
  } else {
    info.first_position = true;
    info.get_record_mode = grmNext;
  }
  info.record_buffer = buffer.data();
  // One buffer is reused, and each emplace_back copies it, so earlier rows stay intact. The loop
  // stops at the first result other than grrOK.
  for (;;) {
    records->GetRecordBuffer(kSession, &info);
    if (info.get_record_result != grrOK) break;
    rows.emplace_back(info.record_id, buffer);
  }
  return rows;
}

std::vector<std::pair<PageItemID, std::vector<uint8_t>>> TestTable::Scan() {
  return ScanAll(false);
}

std::vector<std::pair<PageItemID, std::vector<uint8_t>>> TestTable::ScanBackward() {
  return ScanAll(true);
}

}  // namespace engine::testing
