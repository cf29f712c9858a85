/*
 * Implements the table-level operations that in-memory and temporary tables share, each under the
 * database's critical section. CreateTable builds the stores in a fixed order: page store, then
 * managers and definitions, then row and BLOB stores, then indexes. Only after all of that
 * succeeds does it set active_. FreeStores tears them down in reverse and clears active_. Open
 * cursors are kept in cursor_list_ and decide whether exclusive opens, drops, empties and renames
 * may go ahead. Definition changes apply the page store's changes at once; row changes go through
 * ApplyRowChanges, and a failed row change is undone by restoring the row and rebuilding the
 * indexes from the rows.
 */
#include "engine/storage/local_table_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

// Frees the stores even when the table was never dropped, so a live table's rows, BLOBs and pages
// go with the object.
LocalTableData::~LocalTableData() { FreeStores(); }

// The index manager keeps raw pointers to page_manager_ and field_manager_, so the page store must
// exist before this runs; CreateTable makes it first.
void LocalTableData::MakeManagers() {
  field_manager_ = std::make_unique<BaseFieldManager>();
  index_manager_ = std::make_unique<BaseIndexManager>(page_manager_.get(), page_manager_.get(),
                                                      field_manager_.get(), this, this);
  constraint_manager_ = std::make_unique<BaseConstraintManager>(this);
}

// active_ is cleared first, so the table counts as gone even if a cleanup step below fails.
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
  // Managers that hold raw pointers into the page and field managers are reset before those
  // managers, and the page store goes last.
  constraint_manager_.reset();
  index_manager_.reset();
  blob_manager_.reset();
  record_manager_.reset();
  field_manager_.reset();
  page_manager_.reset();
}

// Used after a failure and for temporary indexes, where an apply error must not replace the
// outcome already reached.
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
  // The cursor is checked before the lock is taken; every later step runs under the database lock.
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // A table with zero fields is refused before any store is made.
  if (field_defs.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  // The name is taken while the table is still active or while cursors are still listed on it,
  // even if it has been dropped.
  if (active_ || !cursor_list_.empty()) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {table_name_});
  }
  table_name_ = cursor->TableName();
  disable_temp_files_ = cursor->DisableTempFiles();
  // Fields, indexes and constraints all draw ids from the database's one counter, each call taking
  // the next id. With 3 fields, the fields get three ids before any index def gets one.
  auto new_id = [&] { return database_->GetNewObjectId(); };
  try {
    // The page store comes first because MakeManagers builds over it. The record store comes after
    // RecalcFieldOffsets because its row size comes from the field layout.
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
    CacheLayout();
    index_manager_->CreateIndexesByIndexDefs(cursor->SessionID());
    // Inside a transaction the apply is left to the commit; outside one, the new pages are applied
    // here.
    if (!cursor->InTransaction()) page_manager_->ApplyChanges(cursor->SessionID());
  } catch (...) {
    // Any failure frees whatever was built. active_ stays false, so the table still does not
    // exist.
    FreeStores();
    throw;
  }
  active_ = true;
}

void LocalTableData::DeleteTable(TableCursor* cursor, bool design_mode) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // Another listed cursor blocks the drop unless design_mode is set; the cursor check comes before
  // the existence check.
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
  // Every cursor's registration is dropped, including other cursors allowed in design mode.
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
  // Opening an already listed cursor a second time is a no-op.
  if (HasCursor(cursor)) return;
  // An exclusive request is refused while other cursors are open, unless the table is already held
  // exclusively. Only the first cursor's mode sets exclusive_.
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
  // The exclusive flag lasts only while at least one cursor is listed.
  if (cursor_list_.empty()) exclusive_ = false;
  // The rows stay: they live as long as the table, not as its cursors. Entries the cursor's
  // buffer links go with the close.
  std::vector<uint8_t>& buffer = cursor->CurrentRecordBuffer();
  // The size check means the buffer holds a row of this table's layout before its BLOB links are
  // read. It is skipped once the table is dropped.
  if (active_ && buffer.size() == memory_record_size_) {
    blob_manager_->ClearBlobsInRecordBuffer(buffer.data(), true);
  }
}

void LocalTableData::EmptyTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  // Emptying needs the calling cursor to be the only one open.
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor) {
      throw EngineException(table_error::kOpenByOtherCursors,
                            "Cannot access table '%s' in exclusive mode. Table is open by other "
                            "cursors",
                            {table_name_});
    }
  }
  const int32_t session_id = cursor->SessionID();
  // Auto-increment counters restart, as for a new table.
  field_manager_->InitLastAutoIncValues();
  try {
    // Indexes are emptied before the rows. If that fails the rows are still intact, so every index
    // is rebuilt from them before the error goes on.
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
  // Renaming to a name with the same key as the current one skips the existence check, which would
  // otherwise find this very table.
  if (DatabaseData::TableKey(new_table_name) != DatabaseData::TableKey(table_name_) &&
      database_->TableExists(new_table_name)) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {new_table_name});
  }
  // The caller's cursor is closed before the database moves the table's entry to the new name.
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
  // Renaming a field to its own name passes, because the def found is the field itself.
  if (taken != nullptr && taken != field) {
    throw EngineException(table_error::kFieldExists,
                          "Cannot rename field '%s'. Field '%s' already exists",
                          {field_name, new_field_name});
  }
  // The old name is copied before SetName because the index and constraint managers look the field
  // up by it.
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
  // A temporary index gets its id from the index manager, not from the database counter, and each
  // column's order and case are passed as the strings "ASC"/"DESC" and "CASE"/"NO_CASE". It is
  // built over the current table state.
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
  // A persistent index takes one database id, and its constraint takes another unless the cursor
  // is temporary.
  const int32_t index_id = database_->GetNewObjectId();
  try {
    index_manager_->CreateIndex(session_id, index_def, index_id);
    IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(index_id);
    if (!cursor->Temporary()) {
      constraint_manager_->AddConstraintFromIndex(*def, database_->GetNewObjectId());
    }
  } catch (...) {
    // The constraint is removed first, then the index def if it was registered: a negative def
    // number means CreateIndex never added it.
    constraint_manager_->DeleteConstraintForIndexID(index_id);
    const int n = index_manager_->IndexDefs().GetDefNumberByObjectId(index_id);
    if (n >= 0) {
      try {
        index_manager_->DropIndex(session_id, index_id);
      } catch (const EngineException&) {
        // If dropping the half-built index fails, the index is closed and its def removed
        // directly, so no def is left naming missing pages.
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
  // Only non-temporary indexes have a constraint made from them, so only they need one deleted.
  if (!def->Temporary()) constraint_manager_->DeleteConstraintForIndexID(index_id);
  index_manager_->DropIndex(session_id, index_id);
  ApplyChanges(session_id, cursor->InTransaction());
}

// ---- changes of the session ----

void LocalTableData::ApplyChanges(int32_t session_id, bool /*in_transaction*/) {
  // page_manager_ is null after a drop or a failed create, and then there is nothing to apply.
  DatabaseLockGuard lock(database_);
  // Changes are in the store as soon as they are made; a transaction cannot hold them back.
  if (page_manager_ != nullptr) page_manager_->ApplyChanges(session_id);
}

void LocalTableData::ApplyRowChanges(int32_t session_id) {
  // The store holds a change as soon as it is made, and each apply walks the whole page cache:
  // row changes apply once some pages have gathered (or pages were removed, to free them).
  const SessionPageInfo* info = page_manager_->FindSessionInfo(session_id);
  // A session with no info in the store has no pending page changes.
  if (info == nullptr) return;
  // With 31 dirty pages and no removed pages the changes wait; at 32 dirty pages, or at the first
  // removed page, they are applied.
  if (info->dirty_pages.ItemCount() < kLocalApplyEvery && info->removed_page_numbers.empty()) {
    return;
  }
  page_manager_->ApplyChanges(session_id);
}

void LocalTableData::CancelChanges(int32_t session_id, bool in_transaction) {
  // Cancelling applies, like the rollback below.
  ApplyChanges(session_id, in_transaction);
}

void LocalTableData::Rollback(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  // A dropped table has no stores left to apply or sync.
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
  // A temporary index is brought up to date before the caller gets it; persistent indexes already
  // follow every row change.
  if (index->Def()->Temporary()) SynchronizeTemporaryIndexes(session_id);
  return index;
}

bool LocalTableData::EnterRead(int32_t session_id) {
  // Reads never wait here: the temporary indexes are synced and the read always proceeds.
  SynchronizeTemporaryIndexes(session_id);
  return true;
}

void LocalTableData::SynchronizeTemporaryIndexes(int32_t session_id) {
  bool changed = false;
  index_manager_->SynchronizeTemporaryIndexes(session_id, record_manager_->TableState(), &changed);
  // The store is applied only when a temporary index was actually rebuilt.
  if (changed) page_manager_->ApplyChanges(session_id);
}

void LocalTableData::RebuildIndexesQuietly(int32_t session_id) noexcept {
  try {
    // Temporary indexes are rebuilt from their stamp before their next use.
    const IndexDefs& defs = index_manager_->IndexDefs();
    for (int i = 0; i < defs.Count(); ++i) {
      const IndexDef* def = defs.GetIndexDef(i);
      // Temporary indexes are skipped; the rest are emptied, then every row is inserted again.
      if (!def->Temporary()) index_manager_->EmptyIndex(session_id, def->ObjectID());
    }
    ForEachRow(session_id, [&](const PageItemID& record_id, const uint8_t* record_buffer) {
      index_manager_->InsertRecord(session_id, record_id, record_buffer);
    });
  } catch (const EngineException&) {
    // Only reached while the row change's own failure propagates.
  }
  // Applied even when the rebuild failed, so the pages the indexes now use stay allocated.
  ApplyQuietly(session_id);
}

// ---- the row pipeline's hooks ----

void LocalTableData::FinishRowChange(TableCursor* cursor, BlobRowWork* blobs) {
  const int32_t session_id = cursor->SessionID();
  // BLOB work is committed only when the table has BLOB fields.
  if (HasBlobs()) blob_manager_->CommitRowWork(session_id, blobs);
  // In batch-update mode the apply is left to a later call.
  if (!cursor->BatchUpdate()) ApplyRowChanges(session_id);
}

bool LocalTableData::UndoRowChange(int32_t session_id, const RowChange& change) noexcept {
  // Only the apply after a complete change failed: rows, values and indexes agree.
  if (change.finishing) return false;
  // A change that never touched the row counts as undone; only the indexes need rebuilding.
  bool undone = true;
  if (change.row_changed) {
    try {
      // An added row is removed and an updated row gets its old values back. Any other kind of
      // change cannot be put back and reports false.
      if (change.kind == RowChange::kInsert) {
        undone = RemoveAddedRecord(session_id, change.record_id);
      } else if (change.kind == RowChange::kUpdate) {
        undone = record_manager_->UpdateRecord(session_id, change.old_row, change.record_id);
      } else {
        undone = false;
      }
    } catch (const EngineException&) {
      undone = false;
    }
  }
  // The indexes are rebuilt from the rows whether or not the row could be restored.
  RebuildIndexesQuietly(session_id);
  return undone;
}

// The session is ignored: the count is of all rows in the table.
int64_t LocalTableData::GetRecordCount(int32_t /*session_id*/) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return record_manager_->RecordCount();
}

}  // namespace engine
