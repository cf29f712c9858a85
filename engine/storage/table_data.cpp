/*
 * Implements TableData's reads and its three row changes. Reads run inside a ReadScope, which
 * holds the table lock, checks the table is active and enters a read for the session. Insert,
 * update and delete take the database lock and check the table is active. They then enter a row
 * change, which a guard leaves again. They first run the checks that can refuse a row, then the
 * BLOB work, the record manager, the indexes and FinishRowChange. Any exception goes to
 * FailRowChange, which either undoes the change or lets it stand, and then rethrows. The member
 * buffers posted_row_ and stored_row_ are reused by each change.
 */
#include "engine/storage/table_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/blob_store.h"
#include "engine/storage/row_iterator.h"
#include "engine/types/field_types.h"

namespace engine {

// If CheckActive or EnterRead throws, the destructor never runs for this half-built object. The
// lock is therefore released here before rethrowing.
TableData::ReadScope::ReadScope(TableData* table, int32_t session_id)
    : table_(table), session_id_(session_id) {
  table_->Lock();
  try {
    table_->CheckActive();
    entered_ = table_->EnterRead(session_id_);
  } catch (...) {
    table_->Unlock();
    throw;
  }
}

// LeaveRead is called only when EnterRead succeeded, and the lock is always released.
TableData::ReadScope::~ReadScope() {
  if (entered_) table_->LeaveRead(session_id_);
  table_->Unlock();
}

void TableData::CheckActive() const {
  if (!active_) throw EngineException(table_error::kTableNotOpen, "Nil pointer occured");
}

bool TableData::HasCursor(const TableCursor* cursor) const {
  return std::find(cursor_list_.begin(), cursor_list_.end(), cursor) != cursor_list_.end();
}

// Removes the first match only; a cursor that is not listed is ignored.
void TableData::RemoveCursor(const TableCursor* cursor) {
  auto it = std::find(cursor_list_.begin(), cursor_list_.end(), cursor);
  if (it != cursor_list_.end()) cursor_list_.erase(it);
}

void TableData::CheckCursor(const TableCursor* cursor) {
  if (cursor == nullptr) throw EngineException(table_error::kNilCursor, "Pointer is nil");
}

// The row methods read these cached values instead of asking the field manager on every call.
void TableData::CacheLayout() {
  has_blobs_ = field_manager_->BlobFieldsPresent();
  memory_record_size_ = static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize());
}

// The session's sequence values may be null; they are passed through as they are.
void TableData::HandOutAutoincs(TableCursor* cursor, uint8_t* row) {
  field_manager_->ApplyAutoincsToRecordBuffer(cursor->SequenceValues(), row);
}

// ---- reading ----

bool TableData::ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                                   std::vector<uint8_t>* record_buffer) {
  // The buffer is resized to the memory record size and zeroed before the read. The result is true
  // only for grrOK.
  record_buffer->assign(memory_record_size_, 0);
  NavigationInfo info;
  info.get_record_mode = grmCurrent;
  info.record_id = record_id;
  info.record_buffer = record_buffer->data();
  RecordManager()->GetRecordBuffer(session_id, &info);
  return info.get_record_result == grrOK;
}

void TableData::ForEachRow(
    int32_t session_id,
    const std::function<void(const PageItemID& record_id, const uint8_t* record_buffer)>& visit) {
  const std::unique_ptr<RowIterator> it = NewRowIteratorInScope(session_id);
  // The status is checked after the loop, so an error that ends the walk raises an exception
  // instead of looking like the last row.
  for (it->SeekToFirst(); it->Valid(); it->Next()) visit(it->RecordID(), it->Record());
  if (!it->status().ok()) throw EngineException(it->status().code(), it->status().message());
}

int64_t TableData::RowCountHint() const { return RecordManager()->RecordCount(); }

GetRecordResult TableData::GetRecordBuffer(TableCursor* cursor, GetRecordMode mode) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  // A scope that did not enter the read yields grrError without touching the cursor.
  if (!scope.ok()) return grrError;
  return GetRecordBufferInScope(cursor, mode);
}

// ---- row changes ----

void TableData::MarkInBitmap(TableCursor* cursor, const PageItemID& record_id, bool in_view) {
  RecordBitmap* bitmap = cursor->Bitmap();
  // A cursor without a bitmap, or with an inactive one, is left unchanged.
  if (bitmap == nullptr || !bitmap->Active()) return;
  if (in_view) {
    bitmap->ShowRecord(record_id);
  } else {
    bitmap->HideRecord(record_id);
  }
}

// Tries the next row first and then the prior one. A scratch buffer is used so the cursor's own
// buffers stay as they were. The record manager updates info.record_id to the row it found.
bool TableData::FindNeighbour(int32_t session_id, const PageItemID& record_id,
                              PageItemID* neighbour) {
  std::vector<uint8_t> scratch(memory_record_size_, 0);
  for (const GetRecordMode mode : {grmNext, grmPrior}) {
    NavigationInfo info;
    info.record_id = record_id;
    info.record_buffer = scratch.data();
    info.get_record_mode = mode;
    RecordManager()->GetRecordBuffer(session_id, &info);
    if (info.get_record_result == grrOK) {
      *neighbour = info.record_id;
      return true;
    }
  }
  return false;
}

// Must be called from inside a catch block: each path ends in a bare throw that rethrows the
// exception being handled. When UndoRowChange succeeds, the BLOB work is abandoned. Otherwise the
// change stays and its BLOB work is committed.
void TableData::FailRowChange(TableCursor* cursor, const RowChange& change, BlobRowWork* blobs,
                              std::vector<uint8_t>* edit_buffer) {
  const int32_t session_id = cursor->SessionID();
  if (UndoRowChange(session_id, change)) {
    if (has_blobs_) Blobs()->AbandonRowWork(session_id, blobs);
    // Restores the caller's edit buffer to the copy taken before the change. This discards
    // auto-increment values written into it.
    if (edit_buffer != nullptr) *edit_buffer = posted_row_;
    throw;
  }
  // The change stands: it is finished as far as it goes, and the cursor moves as after success.
  if (has_blobs_) {
    try {
      Blobs()->CommitRowWork(session_id, blobs);
    } catch (const EngineException&) {
      // The row change's own failure propagates; a value left over is unreferenced.
    }
    Blobs()->ReleaseRowWork(blobs);
  }
  if (change.kind == RowChange::kDelete) {
    if (RecordBitmap* bitmap = cursor->Bitmap(); bitmap != nullptr && bitmap->Active()) {
      bitmap->HideRecord(change.record_id);
    }
  } else if (change.row_changed) {
    cursor->SetRecordID(change.record_id);
    cursor->SetPosition(false, false);
  }
  throw;
}

void TableData::InsertRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_data_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  std::vector<uint8_t>& row = cursor->EditRecordBuffer();
  if (row.size() < memory_record_size_) {
    throw EngineException(table_error::kNilCursor, "Pointer is nil");
  }
  EnterRowChange(session_id);
  ScopeGuard leave([&] { LeaveRowChange(session_id); });
  // The copy is taken before HandOutAutoincs writes into the row, so FailRowChange can restore it.
  posted_row_ = row;
  BlobRowWork blobs;
  RowChange change{RowChange::kInsert, PageItemID{}};
  bool in_view = true;
  try {
    HandOutAutoincs(cursor, row.data());
    // A duplicate key is refused before anything is written.
    CheckUniqueIndexes(session_id, row.data(), nullptr);
    // Decided before anything changes: the view test may evaluate expressions that raise.
    if (cursor->Bitmap() != nullptr && cursor->Bitmap()->Active()) {
      in_view = IsRecordInView(cursor, row.data());
    }
    if (has_blobs_) Blobs()->WriteBlobs(session_id, row.data(), &blobs);
    // On success AddRecord fills change.record_id; until then it is the empty ID.
    if (!RecordManager()->AddRecord(session_id, row.data(), &change.record_id)) {
      throw EngineException(table_error::kInsertRecord, "Cannot insert record");
    }
    // row_changed and finishing tell UndoRowChange and FailRowChange how far the change got.
    change.row_changed = true;
    index_manager_->InsertRecord(session_id, change.record_id, row.data());
    change.finishing = true;
    FinishRowChange(cursor, &blobs);
  } catch (...) {
    FailRowChange(cursor, change, &blobs, &row);
  }
  if (has_blobs_) Blobs()->ReleaseRowWork(&blobs);
  // Success leaves the cursor on the new row. The row is shown in or hidden from the bitmap
  // according to the view test made before the write.
  MarkInBitmap(cursor, change.record_id, in_view);
  cursor->SetRecordID(change.record_id);
  cursor->SetPosition(false, false);
}

void TableData::UpdateRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_data_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  std::vector<uint8_t>& new_row = cursor->EditRecordBuffer();
  if (new_row.size() < memory_record_size_) {
    throw EngineException(table_error::kNilCursor, "Pointer is nil");
  }
  EnterRowChange(session_id);
  ScopeGuard leave([&] { LeaveRowChange(session_id); });
  // The cursor's current record ID names the row to update.
  RowChange change{RowChange::kUpdate, cursor->RecordID()};
  // The row as stored (the cursor's copy may be stale): a deleted or unknown row is refused
  // before anything changes.
  if (!ReadRecordForIndex(session_id, change.record_id, &stored_row_)) {
    throw EngineException(table_error::kUpdateRecord, "Cannot update record");
  }
  change.old_row = stored_row_.data();
  posted_row_ = new_row;
  BlobRowWork blobs;
  bool in_view = true;
  try {
    CheckUniqueIndexes(session_id, new_row.data(), stored_row_.data());
    if (cursor->Bitmap() != nullptr && cursor->Bitmap()->Active()) {
      in_view = IsRecordInView(cursor, new_row.data());
    }
    // The index manager is called twice around the record write: with true before it and false
    // after it.
    index_manager_->UpdateRecord(session_id, change.record_id, stored_row_.data(), new_row.data(),
                                 true);
    if (has_blobs_) {
      // The stored row is passed as well, so the BLOB store sees the old values alongside the new
      // ones.
      Blobs()->WriteBlobs(session_id, new_row.data(), &blobs, stored_row_.data());
    }
    if (!RecordManager()->UpdateRecord(session_id, new_row.data(), change.record_id)) {
      throw EngineException(table_error::kUpdateRecord, "Cannot update record");
    }
    change.row_changed = true;
    index_manager_->UpdateRecord(session_id, change.record_id, stored_row_.data(), new_row.data(),
                                 false);
    change.finishing = true;
    FinishRowChange(cursor, &blobs);
  } catch (...) {
    FailRowChange(cursor, change, &blobs, &new_row);
  }
  if (has_blobs_) Blobs()->ReleaseRowWork(&blobs);
  MarkInBitmap(cursor, change.record_id, in_view);
}

void TableData::DeleteRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_data_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  EnterRowChange(session_id);
  ScopeGuard leave([&] { LeaveRowChange(session_id); });
  RowChange change{RowChange::kDelete, cursor->RecordID()};
  // The row as stored (the cursor's copy may be stale), then its neighbour.
  if (!ReadRecordForIndex(session_id, change.record_id, &stored_row_)) {
    throw EngineException(table_error::kDeleteRecord, "Cannot delete record");
  }
  change.old_row = stored_row_.data();
  // The row's values, to clear its references without touching the stored copy.
  std::vector<uint8_t> row = stored_row_;
  PageItemID neighbour;
  // The neighbour is looked up before the row is removed.
  const bool has_neighbour = FindNeighbour(session_id, change.record_id, &neighbour);
  RecordBitmap* bitmap = cursor->Bitmap();
  const bool bitmap_current = bitmap != nullptr && bitmap->Active() && !bitmap->Outdated();
  BlobRowWork blobs;
  try {
    if (has_blobs_) Blobs()->DeleteBlobs(session_id, row.data(), &blobs);
    index_manager_->DeleteRecord(session_id, change.record_id, stored_row_.data());
    if (!RecordManager()->DeleteRecord(session_id, change.record_id)) {
      throw EngineException(table_error::kDeleteRecord, "Cannot delete record");
    }
    change.row_changed = true;
    change.finishing = true;
    FinishRowChange(cursor, &blobs);
  } catch (...) {
    FailRowChange(cursor, change, &blobs, nullptr);
  }
  // Reached only on success, because FailRowChange always rethrows.
  if (bitmap != nullptr && bitmap->Active()) {
    bitmap->HideRecord(change.record_id);
    if (bitmap_current) bitmap->SetTableState(RecordManager()->TableState());
  }
  // The cursor moves to the next row, else to the prior one. When neither exists it stands before
  // the first row with an empty ID.
  if (has_neighbour) {
    cursor->SetRecordID(neighbour);
    cursor->SetPosition(false, false);
  } else {
    cursor->SetRecordID(PageItemID{});
    cursor->SetPosition(true, false);
  }
}

int64_t TableData::LastAutoincValue(int field_no, const SessionSequenceValues* session) {
  DatabaseLockGuard lock(database_data_);
  CheckActive();
  return field_manager_->GetLastAutoinc(session, field_no);
}

// The record ID is not used. When inserting, or when there is no old row, the insert test decides;
// otherwise the update test with both rows decides.
bool TableData::IsUniqueConstraintFailed(int32_t session_id, int32_t index_id,
                                         const uint8_t* new_record_buffer,
                                         const PageItemID& /*record_id*/, bool inserting,
                                         const uint8_t* old_record_buffer) {
  CheckActive();
  Index* index = index_manager_->OpenIndex(index_id);
  if (inserting || old_record_buffer == nullptr) {
    return !index->CanInsertRecord(session_id, new_record_buffer);
  }
  return !index->CanUpdateRecord(session_id, old_record_buffer, new_record_buffer);
}

void TableData::CheckUniqueIndexes(int32_t session_id, const uint8_t* new_record_buffer,
                                   const uint8_t* old_record_buffer) {
  const engine::IndexDefs& defs = index_manager_->IndexDefs();
  // Temporary indexes, and indexes that are neither unique nor primary, are skipped. A null old
  // row selects the insert test. The first index that refuses the row raises an exception.
  for (int i = 0; i < defs.Count(); ++i) {
    const IndexDef* def = defs.GetIndexDef(i);
    if (def->Temporary() || !(def->Unique() || def->Primary())) continue;
    Index* index = index_manager_->OpenIndex(def->ObjectID());
    const bool allowed =
        old_record_buffer == nullptr
            ? index->CanInsertRecord(session_id, new_record_buffer)
            : index->CanUpdateRecord(session_id, old_record_buffer, new_record_buffer);
    if (!allowed) RaiseKeyViolation(*def);
  }
}

// The first PK or unique constraint backed by this index supplies the name and the kind of
// message. Example: a unique index that backs a PK constraint gives the primary-key message with
// the constraint's name. Without such a constraint, the index's own name and Primary flag are
// used.
void TableData::RaiseKeyViolation(const IndexDef& def) {
  std::string name = def.Name();
  bool primary = def.Primary();
  ConstraintDefs& constraints = constraint_manager_->ConstraintDefs();
  for (int c = 0; c < constraints.Count(); ++c) {
    const ConstraintDef* constraint = constraints.GetDef(c);
    if ((constraint->ConstraintType() == ctPK || constraint->ConstraintType() == ctUnique) &&
        static_cast<const ConstraintDefUnique*>(constraint)->IndexObjectID() == def.ObjectID()) {
      name = constraint->Name();
      primary = constraint->ConstraintType() == ctPK;
      break;
    }
  }
  if (primary) {
    throw EngineException(table_error::kPrimaryKeyViolated,
                          "Primary Key constraint '%s' violated. Duplicate found.", {name});
  }
  throw EngineException(table_error::kUniqueViolated,
                        "Constraint unique '%s' violated. Duplicate found.", {name});
}

}  // namespace engine
