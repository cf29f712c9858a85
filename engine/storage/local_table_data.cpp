#include "engine/storage/local_table_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

LocalTableData::~LocalTableData() { FreeStores(); }

void LocalTableData::CheckCursor(const TableCursor* cursor) const {
  if (cursor == nullptr) throw EngineException(table_error::kNilCursor, "Pointer is nil");
}

void LocalTableData::MakeManagers() {
  field_manager_ = std::make_unique<BaseFieldManager>();
  index_manager_ = std::make_unique<BaseIndexManager>(page_manager_.get(), page_manager_.get(),
                                                      field_manager_.get(), this, this);
  constraint_manager_ = std::make_unique<BaseConstraintManager>(this);
}

void LocalTableData::FreeStores() noexcept {
  active_ = false;
  if (index_manager_ != nullptr) {
    try {
      index_manager_->DropAllIndexes(kSystemSessionID);
    } catch (const EngineException&) {
      // The page store goes below with every page in it.
    }
  }
  if (record_manager_ != nullptr) {
    try {
      record_manager_->Empty(kSystemSessionID);
    } catch (const EngineException&) {
    }
  }
  if (blob_manager_ != nullptr) {
    try {
      blob_manager_->Clear();
    } catch (const EngineException&) {
    }
  }
  constraint_manager_.reset();
  index_manager_.reset();
  blob_manager_.reset();
  record_manager_.reset();
  field_manager_.reset();
  page_manager_.reset();
}

void LocalTableData::ApplyQuietly(int32_t session_id) noexcept {
  try {
    page_manager_->ApplyChanges(session_id);
  } catch (const EngineException&) {
    // Only reached while the operation's own failure propagates.
  }
}

// ---- create, drop, open, close ----

void LocalTableData::CreateTable(TableCursor* cursor, const FieldDefs& field_defs,
                                 const ConstraintDefs& constraint_defs,
                                 const IndexDefs& index_defs) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  if (field_defs.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  if (active_ || !cursor_list_.empty()) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {table_name_});
  }
  table_name_ = cursor->TableName();
  disable_temp_files_ = cursor->DisableTempFiles();
  auto new_id = [&] { return database_->GetNewObjectId(); };
  try {
    page_manager_ = MakePageManager(cursor);
    MakeManagers();
    FieldDefs& fields = field_manager_->FieldDefs();
    fields.Assign(field_defs);
    for (int i = 0; i < fields.Count(); ++i) fields.GetDef(i)->SetObjectID(new_id());
    field_manager_->RecalcFieldOffsets();
    field_manager_->InitLastAutoIncValues();
    index_manager_->CreateIndexDefs(index_defs, new_id);
    constraint_manager_->CreateConstraintDefs(constraint_defs, new_id);
    record_manager_ = MakeRecordManager(field_manager_->GetMemoryRecordBufferSize());
    blob_manager_ = MakeBlobManager();
    index_manager_->CreateIndexesByIndexDefs(cursor->SessionID());
    if (!cursor->InTransaction()) page_manager_->ApplyChanges(cursor->SessionID());
  } catch (...) {
    FreeStores();
    throw;
  }
  active_ = true;
}

void LocalTableData::DeleteTable(TableCursor* cursor, bool design_mode) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor && !design_mode) {
      throw EngineException(table_error::kDeleteOpenTable,
                            "Cannot delete table '%s'. Table is open by another dataset",
                            {table_name_});
    }
  }
  if (!active_) {
    throw EngineException(kErrTableDoesNotExist, "Table '%s' does not exist.", {table_name_});
  }
  cursor_list_.clear();
  cursor->SetHoldsTableLock(false);
  exclusive_ = false;
  FreeStores();
}

void LocalTableData::OpenTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  if (!active_) {
    throw EngineException(kErrTableDoesNotExist, "Table '%s' does not exist.", {table_name_});
  }
  if (HasCursor(cursor)) return;
  if (!cursor_list_.empty() && cursor->Exclusive() && !exclusive_) {
    throw EngineException(table_error::kOpenByOtherCursors,
                          "Cannot access table '%s' in exclusive mode. Table is open by other "
                          "cursors",
                          {table_name_});
  }
  if (cursor_list_.empty()) exclusive_ = cursor->Exclusive();
  cursor_list_.push_back(cursor);
}

void LocalTableData::CloseTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  RemoveCursor(cursor);
  if (cursor_list_.empty()) exclusive_ = false;
  // The rows stay: they live as long as the table, not as its cursors. Entries the cursor's
  // buffer links go with the close.
  std::vector<uint8_t>& buffer = cursor->CurrentRecordBuffer();
  if (active_ &&
      buffer.size() == static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize())) {
    blob_manager_->ClearBlobsInRecordBuffer(buffer.data(), true);
  }
}

void LocalTableData::EmptyTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor) {
      throw EngineException(table_error::kOpenByOtherCursors,
                            "Cannot access table '%s' in exclusive mode. Table is open by other "
                            "cursors",
                            {table_name_});
    }
  }
  const int32_t session_id = cursor->SessionID();
  field_manager_->InitLastAutoIncValues();
  try {
    index_manager_->EmptyAllIndexes(session_id);
  } catch (...) {
    RebuildIndexesQuietly(session_id);
    throw;
  }
  record_manager_->Empty(session_id);
  blob_manager_->Clear();
  ApplyChanges(session_id, cursor->InTransaction());
}

void LocalTableData::RenameTable(const std::string& new_table_name, TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor) {
      throw EngineException(table_error::kRenameOpenTable,
                            "Cannot rename table '%s'. Table is open by another dataset",
                            {table_name_});
    }
  }
  CheckActive();
  if (DatabaseData::TableKey(new_table_name) != DatabaseData::TableKey(table_name_) &&
      database_->TableExists(new_table_name)) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {new_table_name});
  }
  if (HasCursor(cursor)) CloseTable(cursor);
  database_->RenameTableData(table_name_, new_table_name);
}

// ---- definitions ----

void LocalTableData::RenameField(const std::string& field_name, const std::string& new_field_name) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  FieldDefs& fields = field_manager_->FieldDefs();
  FieldDef* field = static_cast<FieldDef*>(fields.GetDefByName(field_name));
  if (field == nullptr) {
    throw EngineException(table_error::kFieldNotFound, "Field '%s' not found", {field_name});
  }
  const MetaObjectDef* taken = fields.GetDefByName(new_field_name);
  if (taken != nullptr && taken != field) {
    throw EngineException(table_error::kFieldExists,
                          "Cannot rename field '%s'. Field '%s' already exists",
                          {field_name, new_field_name});
  }
  const std::string old_name = field->Name();
  field->SetName(new_field_name);
  index_manager_->RenameField(old_name, new_field_name);
  constraint_manager_->RenameField(old_name, new_field_name);
}

int32_t LocalTableData::AddIndex(const IndexDef& index_def, TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  if (index_def.Temporary()) {
    std::vector<std::string> names, directions, cases;
    for (int c = 0; c < index_def.ColumnCount(); ++c) {
      const IndexColumn* column = index_def.GetIndexColumn(c);
      names.push_back(column->FieldName());
      directions.push_back(column->Descending() ? "DESC" : "ASC");
      cases.push_back(column->CaseInsensitive() ? "NO_CASE" : "CASE");
    }
    const int32_t id = index_manager_->CreateTemporaryIndex(
        session_id, database_->GetEnv(), names, cases, directions, record_manager_->TableState());
    ApplyQuietly(session_id);
    return id;
  }
  const int32_t index_id = database_->GetNewObjectId();
  try {
    index_manager_->CreateIndex(session_id, index_def, index_id);
    IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(index_id);
    if (!cursor->Temporary()) {
      constraint_manager_->AddConstraintFromIndex(*def, database_->GetNewObjectId());
    }
  } catch (...) {
    constraint_manager_->DeleteConstraintForIndexID(index_id);
    const int n = index_manager_->IndexDefs().GetDefNumberByObjectId(index_id);
    if (n >= 0) {
      try {
        index_manager_->DropIndex(session_id, index_id);
      } catch (const EngineException&) {
        index_manager_->CloseIndex(index_id);
        const int left = index_manager_->IndexDefs().GetDefNumberByObjectId(index_id);
        if (left >= 0) index_manager_->IndexDefs().Delete(left);
      }
    }
    // Pages a failed build took are not handed out again while a tree may still name them:
    // applied, not cancelled (the store cannot take changes back).
    ApplyQuietly(session_id);
    throw;
  }
  ApplyChanges(session_id, cursor->InTransaction());
  return index_id;
}

void LocalTableData::DeleteIndex(int32_t index_id, TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  const IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(index_id);
  if (def == nullptr) {
    throw EngineException(table_error::kIndexIDNotFound, "Index #%d not found", {index_id});
  }
  if (!def->Temporary()) constraint_manager_->DeleteConstraintForIndexID(index_id);
  index_manager_->DropIndex(session_id, index_id);
  ApplyChanges(session_id, cursor->InTransaction());
}

// ---- changes of the session ----

void LocalTableData::ApplyChanges(int32_t session_id, bool /*in_transaction*/) {
  DatabaseLockGuard lock(database_);
  // Changes are in the store as soon as they are made; a transaction cannot hold them back.
  if (page_manager_ != nullptr) page_manager_->ApplyChanges(session_id);
}

void LocalTableData::ApplyRowChanges(int32_t session_id) {
  // The store holds a change as soon as it is made, and each apply walks the whole page cache:
  // row changes apply once some pages have gathered (or pages were removed, to free them).
  const SessionPageInfo* info = page_manager_->FindSessionInfo(session_id);
  if (info == nullptr) return;
  if (info->dirty_pages.ItemCount() < kLocalApplyEvery && info->removed_page_numbers.empty()) {
    return;
  }
  page_manager_->ApplyChanges(session_id);
}

void LocalTableData::CancelChanges(int32_t session_id, bool in_transaction) {
  ApplyChanges(session_id, in_transaction);
}

void LocalTableData::Rollback(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  if (!active_) return;
  ApplyChanges(session_id, false);
  SynchronizeTemporaryIndexes(session_id);
}

void LocalTableData::RebuildTemporaryIndexes(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  if (!active_) return;
  SynchronizeTemporaryIndexes(session_id);
}

Index* LocalTableData::UseIndex(int32_t session_id, int32_t index_id) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  Index* index = index_manager_->OpenIndex(index_id);
  if (index->Def()->Temporary()) SynchronizeTemporaryIndexes(session_id);
  return index;
}

bool LocalTableData::EnterRead(int32_t session_id) {
  SynchronizeTemporaryIndexes(session_id);
  return true;
}

void LocalTableData::SynchronizeTemporaryIndexes(int32_t session_id) {
  bool changed = false;
  index_manager_->SynchronizeTemporaryIndexes(session_id, record_manager_->TableState(), &changed);
  if (changed) page_manager_->ApplyChanges(session_id);
}

void LocalTableData::RebuildIndexesQuietly(int32_t session_id) noexcept {
  try {
    // Temporary indexes are rebuilt from their stamp before their next use.
    const IndexDefs& defs = index_manager_->IndexDefs();
    for (int i = 0; i < defs.Count(); ++i) {
      const IndexDef* def = defs.GetIndexDef(i);
      if (!def->Temporary()) index_manager_->EmptyIndex(session_id, def->ObjectID());
    }
    ForEachRow(session_id, [&](const PageItemID& record_id, const uint8_t* record_buffer) {
      index_manager_->InsertRecord(session_id, record_id, record_buffer);
    });
  } catch (const EngineException&) {
    // Only reached while the row change's own failure propagates.
  }
  ApplyQuietly(session_id);
}

// ---- rows ----

bool LocalTableData::ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                                        std::vector<uint8_t>* record_buffer) {
  record_buffer->assign(static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize()), 0);
  NavigationInfo info;
  info.get_record_mode = grmCurrent;
  info.record_id = record_id;
  info.record_buffer = record_buffer->data();
  record_manager_->GetRecordBuffer(session_id, &info);
  return info.get_record_result == grrOK;
}

void LocalTableData::ForEachRow(
    int32_t session_id,
    const std::function<void(const PageItemID& record_id, const uint8_t* record_buffer)>& visit) {
  std::vector<uint8_t> buffer(static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize()), 0);
  NavigationInfo info;
  info.first_position = true;
  info.get_record_mode = grmNext;
  info.record_buffer = buffer.data();
  for (;;) {
    record_manager_->GetRecordBuffer(session_id, &info);
    if (info.get_record_result != grrOK) break;
    visit(info.record_id, buffer.data());
  }
}

GetRecordResult LocalTableData::GetRecordBuffer(TableCursor* cursor, GetRecordMode mode) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  const int32_t session_id = cursor->SessionID();
  std::vector<uint8_t>& buffer = cursor->CurrentRecordBuffer();
  // Entries the buffer links belong to the row read before.
  if (buffer.size() == static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize())) {
    blob_manager_->ClearBlobsInRecordBuffer(buffer.data(), true);
  }
  buffer.assign(static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize()), 0);
  NavigationInfo info;
  info.get_record_mode = mode;
  info.record_id = cursor->RecordID();
  info.first_position = cursor->FirstPosition();
  info.last_position = cursor->LastPosition();
  info.record_buffer = buffer.data();
  record_manager_->GetRecordBuffer(session_id, &info);
  switch (info.get_record_result) {
    case grrOK:
      cursor->SetRecordID(info.record_id);
      cursor->SetPosition(false, false);
      break;
    case grrBOF:
      cursor->SetPosition(true, false);
      break;
    case grrEOF:
      cursor->SetPosition(false, true);
      break;
    case grrError:
      break;
  }
  return info.get_record_result;
}

void LocalTableData::InsertRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  std::vector<uint8_t>& row = cursor->EditRecordBuffer();
  if (row.size() < static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize())) {
    throw EngineException(table_error::kNilCursor, "Pointer is nil");
  }
  // A duplicate key is refused before anything is stored.
  CheckUniqueIndexes(session_id, row.data(), nullptr);
  // The row as posted, to give it back to the cursor if the insert fails after the BLOBs.
  const std::vector<uint8_t> posted = row;
  std::vector<std::pair<int, DiskBlobCache>> posted_values;
  const FieldDefs& defs = field_manager_->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    if (!IsBlobDataType(defs.GetDef(i)->BaseFieldType())) continue;
    if (const DiskBlobCache* entry = blob_manager_->LinkedEntry(row.data(), i)) {
      posted_values.emplace_back(i, *entry);
    }
  }
  blob_manager_->WriteBlobs(row.data());
  // Puts the posted values back into the cursor's buffer and releases what was stored.
  auto undo_blobs = [&] {
    // Only the values this insert stored: a value number the row came with stays.
    for (const auto& [field_no, entry] : posted_values) {
      const int32_t stored = blob_manager_->GetValueNo(row.data(), field_no);
      if (LocalBlobManager::HasStoredValue(stored) &&
          stored != blob_manager_->GetValueNo(posted.data(), field_no)) {
        blob_manager_->RemoveValue(stored);
      }
    }
    row = posted;
    for (const auto& [field_no, entry] : posted_values) {
      std::vector<uint8_t> data = entry.blob_data;
      PartialTemporaryBlobDescriptor info{entry.num_blocks, entry.uncompressed_size,
                                          static_cast<int64_t>(data.size())};
      blob_manager_->SetDirectBlobInfoFromRecordBuffer(row.data(), data, info, field_no);
      if (DiskBlobCache* e = blob_manager_->LinkedEntry(row.data(), field_no)) {
        e->modified = entry.modified;
      }
    }
  };
  // Decided before anything changes: the view test may evaluate expressions that raise.
  RecordBitmap* bitmap = cursor->Bitmap();
  const bool in_view =
      bitmap != nullptr && bitmap->Active() ? cursor->IsRecordInView(row.data()) : true;
  PageItemID record_id;
  if (!record_manager_->AddRecord(session_id, row.data(), &record_id)) {
    undo_blobs();
    throw EngineException(table_error::kInsertRecord, "Cannot insert record");
  }
  try {
    index_manager_->InsertRecord(session_id, record_id, row.data());
  } catch (...) {
    if (RemoveAddedRecord(session_id, record_id)) undo_blobs();
    RebuildIndexesQuietly(session_id);
    throw;
  }
  if (bitmap != nullptr && bitmap->Active()) {
    if (in_view) {
      bitmap->ShowRecord(record_id);
    } else {
      bitmap->HideRecord(record_id);
    }
  }
  cursor->SetRecordID(record_id);
  cursor->SetPosition(false, false);
  if (!cursor->BatchUpdate()) ApplyRowChanges(session_id);
}

void LocalTableData::UpdateRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  const size_t size = static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize());
  std::vector<uint8_t>& new_row = cursor->EditRecordBuffer();
  if (new_row.size() < size) throw EngineException(table_error::kNilCursor, "Pointer is nil");
  const PageItemID record_id = cursor->RecordID();
  // The row as stored: a deleted or unknown row is refused before anything changes.
  std::vector<uint8_t> old_row;
  if (!ReadRecordForIndex(session_id, record_id, &old_row)) {
    throw EngineException(table_error::kUpdateRecord, "Cannot update record");
  }
  RecordBitmap* bitmap = cursor->Bitmap();
  const bool in_view =
      bitmap != nullptr && bitmap->Active() ? cursor->IsRecordInView(new_row.data()) : true;
  CheckUniqueIndexes(session_id, new_row.data(), old_row.data());
  try {
    index_manager_->UpdateRecord(session_id, record_id, old_row.data(), new_row.data(), true);
    blob_manager_->WriteBlobs(new_row.data());
    if (!record_manager_->UpdateRecord(session_id, new_row.data(), record_id)) {
      throw EngineException(table_error::kUpdateRecord, "Cannot update record");
    }
    index_manager_->UpdateRecord(session_id, record_id, old_row.data(), new_row.data(), false);
  } catch (...) {
    RebuildIndexesQuietly(session_id);
    throw;
  }
  if (bitmap != nullptr && bitmap->Active()) {
    if (in_view) {
      bitmap->ShowRecord(record_id);
    } else {
      bitmap->HideRecord(record_id);
    }
  }
  if (!cursor->BatchUpdate()) ApplyRowChanges(session_id);
}

void LocalTableData::DeleteRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  const PageItemID record_id = cursor->RecordID();
  std::vector<uint8_t> row;
  if (!ReadRecordForIndex(session_id, record_id, &row)) {
    throw EngineException(table_error::kDeleteRecord, "Cannot delete record");
  }
  std::vector<uint8_t> scratch(row.size(), 0);
  NavigationInfo info;
  info.record_id = record_id;
  info.record_buffer = scratch.data();
  info.get_record_mode = grmNext;
  record_manager_->GetRecordBuffer(session_id, &info);
  bool has_neighbour = info.get_record_result == grrOK;
  PageItemID neighbour = info.record_id;
  if (!has_neighbour) {
    info = NavigationInfo{};
    info.record_id = record_id;
    info.record_buffer = scratch.data();
    info.get_record_mode = grmPrior;
    record_manager_->GetRecordBuffer(session_id, &info);
    has_neighbour = info.get_record_result == grrOK;
    neighbour = info.record_id;
  }
  RecordBitmap* bitmap = cursor->Bitmap();
  const bool bitmap_current = bitmap != nullptr && bitmap->Active() && !bitmap->Outdated();
  try {
    index_manager_->DeleteRecord(session_id, record_id, row.data());
    if (!record_manager_->DeleteRecord(session_id, record_id)) {
      throw EngineException(table_error::kDeleteRecord, "Cannot delete record");
    }
  } catch (...) {
    RebuildIndexesQuietly(session_id);
    throw;
  }
  // The values go once nothing can fail any more.
  blob_manager_->DeleteBlobs(row.data());
  if (!cursor->BatchUpdate()) ApplyRowChanges(session_id);
  if (bitmap != nullptr && bitmap->Active()) {
    bitmap->HideRecord(record_id);
    if (bitmap_current) bitmap->SetTableState(record_manager_->TableState());
  }
  if (has_neighbour) {
    cursor->SetRecordID(neighbour);
    cursor->SetPosition(false, false);
  } else {
    cursor->SetRecordID(PageItemID{});
    cursor->SetPosition(true, false);
  }
}

int64_t LocalTableData::GetRecordCount(int32_t /*session_id*/) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return record_manager_->RecordCount();
}

}  // namespace engine
