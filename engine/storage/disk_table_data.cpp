/*
 * Manages one on-disk table: creating it (committed at once through the system session, or held
 * inside a transaction), opening and closing it for cursors, dropping, emptying and renaming it,
 * renaming fields, adding and deleting indexes, settling a session's changes, and forwarding lock
 * and row calls. The table's state lives in three transacted files (locks, metadata,
 * most-updated). MakeManagers builds the field, record, blob, temporary-page, index and constraint
 * managers over those files, and FreeManagers tears them down when the last cursor closes. The
 * metadata stream is written and read in one fixed order: fields, indexes, constraints, records,
 * blobs. Most operations take the database lock, bracket their work with the page cache, reload
 * the most-updated state in multi-user mode, and then either apply the session's page changes or
 * cancel them on failure. Inside a transaction, applying is left to the commit.
 */
#include "engine/storage/disk_table_data.h"

#include <algorithm>

#include "engine/metadata/meta_names.h"
#include "engine/metadata/meta_stream.h"
#include "engine/pager/table_list_file.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/btree_record_page_directory.h"
#include "engine/storage/database_table_lock_manager.h"
#include "engine/types/stream.h"

namespace engine {

namespace {

// Holds the database's tables lock (counted within the process) for a scope.
class TablesLock {
 public:
  // Locking in the constructor and unlocking in the destructor releases the tables lock on every
  // exit from the scope, including throws; copying is deleted so the unlock runs once per lock.
  explicit TablesLock(DiskDatabaseData* file) : file_(file) { file_->LockTables(); }
  ~TablesLock() {
    try {
      file_->UnlockTables();
    } catch (const EngineException&) {
      // The system drops the byte with the file handle; the operation's own outcome stands.
    }
  }
  TablesLock(const TablesLock&) = delete;
  TablesLock& operator=(const TablesLock&) = delete;

 private:
  // Not owned; the database file must outlive the guard, since the destructor calls through it.
  DiskDatabaseData* file_;
};

// Brackets work on one table for the page cache's currency tracking.
class WorkWithTable {
 public:
  // Begins the cache's tracking at construction and ends it at destruction, so returns and throws
  // both end the work. The ids are copied, so the end call matches the begin even if table_id_
  // changes meanwhile.
  WorkWithTable(DiskPageManager* pm, int32_t session_id, int32_t table_id)
      : cache_(pm->TablePagesCacheManager()), session_id_(session_id), table_id_(table_id) {
    cache_->BeginWorkWithTable(session_id_, table_id_);
  }
  ~WorkWithTable() { cache_->EndWorkWithTable(session_id_, table_id_); }
  WorkWithTable(const WorkWithTable&) = delete;
  WorkWithTable& operator=(const WorkWithTable&) = delete;

 private:
  // Fetched once from the page manager; not owned.
  DiskTablePagesCacheManager* cache_;
  int32_t session_id_;
  int32_t table_id_;
};

// Cancels the session's page changes on the way out unless dismissed.
void CancelQuietly(engine::PageManager* pm, int32_t session_id) {
  // Only EngineException is swallowed. Callers run this inside a catch-all just before rethrowing,
  // so a failed cancel does not replace the exception already propagating.
  try {
    pm->CancelChanges(session_id);
  } catch (const EngineException&) {
    // Only reached while the operation's own failure propagates.
  }
}

// True only when the session has page info and at least one dirty, removed or added page. A
// session with no info counts as having nothing pending.
bool HasPendingChanges(engine::PageManager* pm, int32_t session_id) {
  const SessionPageInfo* info = pm->FindSessionInfo(session_id);
  return info != nullptr &&
         (info->dirty_pages.ItemCount() > 0 || !info->removed_page_numbers.empty() ||
          !info->added_page_numbers.empty());
}

}  // namespace

// database_ keeps the disk-typed pointer for the calls that only a disk database offers (table
// lock manager, environment, renaming its table-data entry).
DiskTableData::DiskTableData(DiskDatabase* database, std::string table_name)
    : TableData(database, std::move(table_name)), database_(database) {}

DiskTableData::~DiskTableData() {
  try {
    // Passing false drops the locks object and the locks file too; a destructor must not throw, so
    // engine errors end here.
    FreeManagers(/*keep_held_locks=*/false);
  } catch (const EngineException&) {
    // Freeing the object discards what is left.
  }
}

void DiskTableData::MakeManagers() {
  // Construction order follows the pointers handed over: the field manager goes to the record,
  // blob and index managers, and the temporary page manager goes to the index manager. The record
  // manager also takes the most-updated file, so the files must exist before this call.
  DiskPageManager* pm = PageManager();
  field_manager_ = std::make_unique<BaseFieldManager>();
  field_manager_->SetMultiUser(MultiUser());
  record_manager_ = std::make_unique<DiskRecordManager>(
      pm, table_id_, table_most_updated_file_.get(), field_manager_.get(),
      std::make_unique<BTreeRecordPageDirectory>(pm));
  blob_manager_ =
      std::make_unique<DiskBlobManager>(pm, this, field_manager_.get(), table_id_);
  temporary_page_manager_ =
      std::make_unique<TemporaryPageManager>(database_->GetEnv(), disable_temp_files_);
  index_manager_ = std::make_unique<BaseIndexManager>(pm, temporary_page_manager_.get(),
                                                      field_manager_.get(), this, this);
  constraint_manager_ = std::make_unique<BaseConstraintManager>(this);
  // A locks object kept by FreeManagers(true) is reused here, so locks held past a close still go
  // through it. LoadFromFile and BuildNewTable reset it whenever the locks file is replaced, so a
  // reused object refers to the current file.
  if (locks_ == nullptr) {
    locks_ = std::make_unique<DiskTableLocks>(database_->TableLockManager(),
                                              table_locks_file_.get(), MultiUser(), table_name_);
  }
}

// Scans every session slot of the database's lock manager for an item on this table's lock-file
// start page. The result is false when the lock file is missing or closed, or when there is no
// manager.
bool DiskTableData::LocksStillHeld() {
  if (table_locks_file_ == nullptr || !table_locks_file_->IsOpened()) return false;
  DatabaseTableLockManager* manager = database_->TableLockManager();
  if (manager == nullptr) return false;
  const int32_t page = table_locks_file_->StartPageNo();
  for (int32_t s = 0; s < manager->MaxSessionCount(); ++s) {
    for (const TableLockItem& item : manager->SessionLocks(s)) {
      if (item.locks_file_page_no == page) return true;
    }
  }
  return false;
}

void DiskTableData::FreeManagers(bool keep_held_locks) {
  // Cleared first, so the table reads as inactive even if a reset below throws.
  active_ = false;
  // A lock a session keeps past the close (ltXIRW until its transaction ends) is released through
  // this table's lock file at commit or rollback: the file object stays until then.
  const bool keep_locks = keep_held_locks && LocksStillHeld();
  if (!keep_locks) locks_.reset();
  // Each manager is reset before whatever it holds a pointer to: indexes before the temporary
  // store, and records and blobs before fields. The files go last, since the record manager refers
  // to the most-updated file.
  constraint_manager_.reset();
  // The temporary indexes go with their store (and its page file).
  index_manager_.reset();
  temporary_page_manager_.reset();
  // Record buffers of closed cursors may still link cache entries, which go with the table
  // (the manager's destruction does not complain about them).
  blob_manager_.reset();
  record_manager_.reset();
  field_manager_.reset();
  if (!keep_locks) table_locks_file_.reset();
  table_metadata_file_.reset();
  table_most_updated_file_.reset();
}

void DiskTableData::WriteMetadata(int32_t session_id) {
  // The order of these saves must match the loads in LoadFromFile. A table without blobs writes -1
  // in the blob section's place, and LoadFromFile reads that section only when HasBlobs() holds.
  MemoryStream stream;
  field_manager_->SaveMetadata(stream);
  index_manager_->SaveMetadata(stream);
  constraint_manager_->SaveMetadata(stream);
  record_manager_->SaveMetadata(stream);
  if (HasBlobs()) {
    blob_manager_->SaveMetadata(stream);
  } else {
    meta_stream::WriteInt32(stream, -1, kErrBlobPageIndexRootSave);
  }
  // The whole stream replaces the metadata file's content inside the session's change set, so it
  // is committed or cancelled with the session's other pages.
  table_metadata_file_->WriteFile(session_id, stream.Bytes(), acaZLIB, 1);
}

void DiskTableData::LoadMostUpdated(int32_t session_id) {
  // Reads the record counters and state as the most-updated file holds them for this session,
  // keeps the state in last_used_table_state_, and tells the page cache which state was loaded.
  // Callers wrap this in a cache bracket.
  record_manager_->ReadMostUpdatedFile(session_id);
  last_used_table_state_ = record_manager_->TableState();
  PageManager()->TablePagesCacheManager()->SetIsMostUpdatedLoaded(session_id, table_id_,
                                                                  last_used_table_state_);
}

void DiskTableData::DeleteTransactedFile(InternalDBTransactedAccessFile* file, int32_t session_id) {
  // Each page of the file's chain is removed inside the session's change set, so cancelling the
  // session brings them back; the file object is only closed, not freed.
  for (int32_t page_no : file->ChainPages(session_id)) {
    PageManager()->RemovePage(session_id, page_no);
  }
  file->CloseFile();
}

// ---- create ----

void DiskTableData::BuildNewTable(int32_t session_id, const FieldDefs& field_defs,
                                  const ConstraintDefs& constraint_defs,
                                  const IndexDefs& index_defs) {
  DiskDatabaseData& file = File();
  DiskPageManager* pm = PageManager();
  // Hands out fresh object ids from the database file for fields, indexes and constraints.
  auto new_id = [&] { return file.GetNewObjectId(); };
  // Dropped so that MakeManagers builds a locks object over the new locks file rather than reusing
  // one bound to an earlier file.
  locks_.reset();
  table_locks_file_ = std::make_unique<TableLocksFile>(pm, &pm->File(), table_id_);
  table_metadata_file_ = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMetaData);
  table_most_updated_file_ =
      std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMostUpdated);
  // The locks file gets one slot per possible session of the database.
  table_locks_file_->CreateFile(session_id, file.MaxSessionCount());
  table_metadata_file_->CreateFile(session_id);
  table_most_updated_file_->CreateFile(session_id);
  MakeManagers();

  FieldDefs& fields = field_manager_->FieldDefs();
  fields.Assign(field_defs);
  // Every field gets a new object id, whatever ids the passed definitions carried.
  for (int i = 0; i < fields.Count(); ++i) fields.GetDef(i)->SetObjectID(new_id());
  field_manager_->RecalcFieldOffsets();
  field_manager_->InitLastAutoIncValues();
  CacheLayout();
  index_manager_->CreateIndexDefs(index_defs, new_id);
  constraint_manager_->CreateConstraintDefs(constraint_defs, new_id);

  // The record manager's buffer sizes are known only once all fields and their offsets are set.
  record_manager_->Init(field_manager_->GetMemoryRecordBufferSize(),
                        field_manager_->GetDiskRecordBufferSize());
  WriteMostUpdated(session_id);
  record_manager_->CreateRecordPageIndex(session_id);
  if (HasBlobs()) blob_manager_->CreateBlobPageIndex(session_id);
  index_manager_->CreateIndexesByIndexDefs(session_id);
  // Written last, after every manager has built its structures in this session.
  WriteMetadata(session_id);
}

void DiskTableData::CreateTable(TableCursor* cursor, const FieldDefs& field_defs,
                                const ConstraintDefs& constraint_defs,
                                const IndexDefs& index_defs) {
  // The name check comes first: a refused name leaves the file as it was.
  CheckCursor(cursor);
  // Before anything is taken or written: a refused name leaves the file as it was.
  CheckTableName(cursor->TableName());
  DatabaseLockGuard lock(database_);
  if (field_defs.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  // This object already holding a table, or any cursor, counts as the table existing, before the
  // file's list is even consulted.
  if (active_ || !cursor_list_.empty()) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {table_name_});
  }
  table_name_ = cursor->TableName();
  disable_temp_files_ = cursor->DisableTempFiles();
  DiskDatabaseData& file = File();
  DiskPageManager* pm = PageManager();
  // Held from the list check through AddTable, so the existence check and the addition happen
  // under one tables lock.
  TablesLock tables(&file);
  if (file.TableExists(table_name_)) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {table_name_});
  }
  table_id_ = file.GetNewObjectId();
  try {
    BuildNewTable(kSystemSessionID, field_defs, constraint_defs, index_defs);
  } catch (...) {
    // All pages built so far belong to the system session, so cancelling it discards the partial
    // table before the managers are freed.
    CancelQuietly(pm, kSystemSessionID);
    FreeManagers();
    throw;
  }
  // The start pages are read before FreeManagers drops the file objects; the new table is left
  // closed.
  const int32_t locks_page = table_locks_file_->StartPageNo();
  const int32_t most_updated_page = table_most_updated_file_->StartPageNo();
  const int32_t metadata_page = table_metadata_file_->StartPageNo();
  FreeManagers();
  // Adds the row, saves the list and commits the system session with everything above. A
  // failure before the commit wrote anything cancels the session; one inside the commit keeps
  // the unwritten rest for the next commit (the list change's own rule).
  try {
    file.AddTable(table_id_, table_name_, locks_page, most_updated_page, metadata_page);
  } catch (...) {
    // Without pending pages the whole creation was dropped, so the id is cleared. With pages
    // pending, the id stays, because the next commit still writes the table under it.
    if (!HasPendingChanges(pm, kSystemSessionID)) table_id_ = -1;
    throw;
  }
}

void DiskTableData::CreateTableInTransaction(TableCursor* cursor, const FieldDefs& field_defs,
                                             const ConstraintDefs& constraint_defs,
                                             const IndexDefs& index_defs) {
  // Unlike CreateTable, this takes no tables lock, writes into the cursor's own session and leaves
  // the table open for that cursor, exclusively, until CommitCreatedTable or Rollback.
  CheckCursor(cursor);
  // Before anything is allocated or numbered: a refused name leaves the file as it was.
  CheckTableName(cursor->TableName());
  DatabaseLockGuard lock(database_);
  // A cursor outside a transaction is refused with the nil-cursor error.
  if (!cursor->InTransaction()) {
    throw EngineException(table_error::kNilCursor, "Pointer is nil");
  }
  if (field_defs.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  if (active_ || !cursor_list_.empty() || File().TableExists(cursor->TableName())) {
    throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists",
                          {cursor->TableName()});
  }
  table_name_ = cursor->TableName();
  disable_temp_files_ = cursor->DisableTempFiles();
  table_id_ = File().GetNewObjectId();
  try {
    BuildNewTable(cursor->SessionID(), field_defs, constraint_defs, index_defs);
  } catch (...) {
    // The pages stay in the session for the caller's rollback.
    FreeManagers();
    table_id_ = -1;
    throw;
  }
  // created_in_session_ marks the table as built but not listed; CommitCreatedTable and Rollback
  // test it.
  active_ = true;
  exclusive_ = true;
  created_in_session_ = cursor->SessionID();
  cursor_list_.push_back(cursor);
}

void DiskTableData::CommitCreatedTable(TableCursor* cursor, bool do_flush_buffers) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // Only the creating session may commit, and only while the table is still open; a negative
  // created_in_session_ means nothing awaits a commit.
  if (created_in_session_ < 0 || created_in_session_ != cursor->SessionID() || !active_) {
    throw EngineException(table_error::kTableNotOpen, "Nil pointer occured");
  }
  const int32_t session_id = cursor->SessionID();
  // Lists the table with its three start pages and commits the session in one call.
  File().CommitTableInSession(session_id, do_flush_buffers, table_id_, table_name_,
                              table_locks_file_->StartPageNo(),
                              table_most_updated_file_->StartPageNo(),
                              table_metadata_file_->StartPageNo());
  // Cleared before the temporary changes are applied, so a later Rollback treats the table as
  // listed.
  created_in_session_ = -1;
  ApplyTemporaryChanges(session_id);
}

// ---- open and close ----

void DiskTableData::LoadFromFile(const TableListItem& item, int32_t session_id) {
  DiskPageManager* pm = PageManager();
  // Set first, since the locks file takes the table id.
  table_id_ = item.table_id;
  // The locks file is reopened only when it is missing or starts at another page; otherwise it is
  // kept together with locks_.
  if (table_locks_file_ == nullptr || table_locks_file_->StartPageNo() != item.locks_file_page_no) {
    locks_.reset();
    table_locks_file_ = std::make_unique<TableLocksFile>(pm, &pm->File(), table_id_);
    table_locks_file_->OpenFile(item.locks_file_page_no);
  }
  table_metadata_file_ = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMetaData);
  table_most_updated_file_ =
      std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMostUpdated);
  table_metadata_file_->OpenFile(item.metadata_file_page_no);
  table_most_updated_file_->OpenFile(item.most_updated_file_page_no);
  MakeManagers();

  // Loads in the same order WriteMetadata saves. The record manager is initialised with the field
  // sizes before its own metadata is read.
  MemoryStream stream(table_metadata_file_->ReadFile(session_id));
  field_manager_->LoadMetadata(stream);
  CacheLayout();
  index_manager_->LoadMetadata(stream);
  constraint_manager_->LoadMetadata(stream);
  record_manager_->Init(field_manager_->GetMemoryRecordBufferSize(),
                        field_manager_->GetDiskRecordBufferSize());
  record_manager_->LoadMetadata(stream);
  if (HasBlobs()) blob_manager_->LoadMetadata(stream);
  index_manager_->OpenAllIndexes();
  // Held until the end of this method, including the repair below.
  WorkWithTable work(pm, session_id, table_id_);
  if (!is_repairing_) {
    LoadMostUpdated(session_id);
    return;
  }
  // In repair mode a failure to load the counters or to validate the record page index triggers a
  // rebuild instead of an error.
  bool valid = true;
  try {
    LoadMostUpdated(session_id);
    record_manager_->ValidateRecordPageIndex(session_id);
  } catch (const EngineException&) {
    valid = false;
  }
  if (valid) return;
  // Rebuilding is refused when one disk record fills a page: with a page data size of 4000, a
  // 4000-byte record is refused while a 3999-byte one is rebuilt.
  if (record_manager_->DiskRecordBufferSize() >= pm->PageDataSize()) {
    throw EngineException(table_error::kRepairLargeTable,
                          "Cannot repair page index for large table. Table name: \"%s\"",
                          {table_name_});
  }
  // The rebuild, header reset and rewrites are applied as one change set; any failure cancels all
  // of them.
  try {
    record_manager_->RebuildRecordPageIndex(session_id);
    table_most_updated_file_->ReinitializeHeader(session_id);
    WriteMetadata(session_id);
    WriteMostUpdated(session_id);
    pm->ApplyChanges(session_id);
  } catch (...) {
    CancelQuietly(pm, session_id);
    throw;
  }
}

void DiskTableData::OpenTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // An exclusive open is refused only when the table is already open non-exclusively. Joining an
  // exclusive open, or a plain open of an exclusive table, is left to the locks.
  if (!cursor_list_.empty() && cursor->Exclusive() && !exclusive_) {
    throw EngineException(table_error::kOpenByOtherCursors,
                          "Cannot access table '%s' in exclusive mode. Table is open by other "
                          "cursors",
                          {table_name_});
  }
  // Only the first cursor loads the table; later cursors share the loaded managers, and exclusive_
  // follows the first cursor's mode.
  const bool first = cursor_list_.empty();
  if (first) {
    std::unique_ptr<TablesLock> tables;
    // DeleteTable and RenameTable set this flag while they already hold the tables lock, so it is
    // not taken a second time.
    if (!is_changing_table_list_) tables = std::make_unique<TablesLock>(&File());
    try {
      const TableListItem item = File().OpenTable(table_name_);
      disable_temp_files_ = cursor->DisableTempFiles();
      LoadFromFile(item, cursor->SessionID());
    } catch (...) {
      FreeManagers();
      throw;
    }
    active_ = true;
    exclusive_ = cursor->Exclusive();
  }
  // Listed before locking, so the failure path below can remove it.
  cursor_list_.push_back(cursor);
  try {
    locks_->LockForOpen(cursor->SessionID(), cursor->Exclusive());
  } catch (...) {
    // Without its lock the cursor does not have the table open: left listed, the table would
    // look open for ever (and an exclusive open would keep failing).
    RemoveCursor(cursor);
    if (cursor_list_.empty()) FreeManagers();
    throw;
  }
  // Set only once the lock is held; CloseTable releases the lock only for cursors marked this way.
  cursor->SetHoldsTableLock(true);
}

void DiskTableData::CloseTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // A cursor this table does not list is ignored.
  if (!HasCursor(cursor)) return;
  if (cursor->HoldsTableLock() && locks_ != nullptr) {
    try {
      locks_->UnlockAfterClose(cursor->SessionID(), cursor->Exclusive());
    } catch (const EngineException&) {
      // The lock byte belongs to this process's handle; the system drops it with the handle.
    }
  }
  cursor->SetHoldsTableLock(false);
  RemoveCursor(cursor);
  // The last cursor out frees the managers and lets the next opener choose the mode again.
  if (cursor_list_.empty()) {
    FreeManagers();
    exclusive_ = false;
  }
}

// ---- drop, empty, rename ----

void DiskTableData::DeleteTable(TableCursor* cursor, bool design_mode) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // Outside design mode any other listed cursor refuses the drop. In design mode every listed
  // cursor is closed first, including other sessions' cursors.
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor && !design_mode) {
      throw EngineException(table_error::kDeleteOpenTable,
                            "Cannot delete table '%s'. Table is open by another dataset",
                            {table_name_});
    }
  }
  if (HasCursor(cursor)) CloseTable(cursor);
  while (design_mode && !cursor_list_.empty()) CloseTable(cursor_list_.back());

  DiskPageManager* pm = PageManager();
  // The tables lock and the flag let the OpenTable below skip taking the lock again; the guard
  // clears the flag on every exit.
  TablesLock tables(&File());
  is_changing_table_list_ = true;
  ScopeGuard reset_flag([&] { is_changing_table_list_ = false; });
  // Opening exclusively fails while any other cursor has the table open, so the drop goes ahead
  // only when nobody else has the table.
  TableCursor own(cursor->SessionID(), table_name_);
  own.SetExclusive(true);
  OpenTable(&own);
  const std::string name = table_name_;
  try {
    // The structures are removed in the system session, not in the caller's, and are committed
    // later by RemoveTable.
    index_manager_->DropAllIndexes(kSystemSessionID);
    if (HasBlobs()) blob_manager_->Delete(kSystemSessionID);
    record_manager_->Delete(kSystemSessionID);
    // The own lock is released and the cursor marked as not holding it before the lock file is
    // deleted, so CloseTable does not unlock through the deleted file.
    locks_->UnlockAfterClose(own.SessionID(), true);
    own.SetHoldsTableLock(false);
    table_locks_file_->DeleteFile(kSystemSessionID);
    DeleteTransactedFile(table_metadata_file_.get(), kSystemSessionID);
    DeleteTransactedFile(table_most_updated_file_.get(), kSystemSessionID);
  } catch (...) {
    // Nothing of the drop may reach the file: committed, the freed pages would be handed out
    // again while the table list still names the table.
    CancelQuietly(pm, kSystemSessionID);
    CloseTable(&own);
    throw;
  }
  CloseTable(&own);
  // The list change commits the system session with the removals above (or cancels them when
  // its commit wrote nothing).
  File().RemoveTable(name);
  // The object no longer stands for a listed table.
  table_id_ = -1;
}

void DiskTableData::HoldTransactionLock(TableCursor* cursor) {
  // Does nothing outside a transaction, or when no locks object exists or it is inactive.
  if (!cursor->InTransaction() || locks_ == nullptr || !locks_->Active()) return;
  // Takes ltXIRW for the transaction with the edit policy's delay and try count; running out of
  // tries throws.
  if (!locks_->LockTable(cursor->SessionID(), ltXIRW, true, kEditTableLockPolicy.delay_ms,
                         kEditTableLockPolicy.try_count)) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
}

void DiskTableData::EmptyTable(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  // The own cursor is exclusive and carries the caller's transaction state. If the table is
  // already open non-exclusively, OpenTable refuses this cursor, so emptying needs the table
  // closed or open exclusively.
  TableCursor own(cursor->SessionID(), table_name_);
  own.SetExclusive(true);
  own.SetInTransaction(cursor->InTransaction());
  OpenTable(&own);
  // Declared before the cache bracket, so the cache work ends before the table is closed, and both
  // happen after the changes are applied.
  ScopeGuard close([&] { CloseTable(&own); });
  const int32_t session_id = cursor->SessionID();
  DiskPageManager* pm = PageManager();
  WorkWithTable work(pm, session_id, table_id_);
  try {
    // Inside a transaction ltXIRW is taken before anything changes and kept past the close, so
    // the commit's conversion covers the table.
    HoldTransactionLock(cursor);
    // The auto-increment counters restart together with the emptied records and indexes.
    field_manager_->InitLastAutoIncValues();
    index_manager_->EmptyAllIndexes(session_id);
    if (HasBlobs()) blob_manager_->Empty(session_id);
    record_manager_->Empty(session_id);
    WriteMostUpdated(session_id);
  } catch (...) {
    // Inside a transaction the pages stay for the caller's rollback.
    if (!cursor->InTransaction()) CancelQuietly(pm, session_id);
    throw;
  }
  ApplyChanges(session_id, cursor->InTransaction());
}

void DiskTableData::RenameTable(const std::string& new_table_name, TableCursor* cursor) {
  CheckCursor(cursor);
  CheckTableName(new_table_name);
  DatabaseLockGuard lock(database_);
  // Only the calling cursor may have the table open, and it is closed before the rename.
  for (const TableCursor* open : cursor_list_) {
    if (open != cursor) {
      throw EngineException(table_error::kRenameOpenTable,
                            "Cannot rename table '%s'. Table is open by another dataset",
                            {table_name_});
    }
  }
  if (HasCursor(cursor)) CloseTable(cursor);
  // Taken before the own exclusive open, which then skips taking it through
  // is_changing_table_list_.
  TablesLock tables(&File());
  is_changing_table_list_ = true;
  ScopeGuard reset_flag([&] { is_changing_table_list_ = false; });
  {
    // Opening exclusively proves that no other session has the table open.
    TableCursor own(cursor->SessionID(), table_name_);
    own.SetExclusive(true);
    OpenTable(&own);
    CloseTable(&own);
  }
  const std::string old_name = table_name_;
  // The file's list is renamed first, then the database's entry for this object.
  File().RenameTable(old_name, new_table_name);
  database_->RenameTableData(old_name, new_table_name);
}

// ---- definitions ----

void DiskTableData::RenameField(const std::string& field_name, const std::string& new_field_name) {
  DatabaseLockGuard lock(database_);
  // Uses a system-session cursor and opens the table only if it is not already active; the guard
  // closes it only in that case.
  TableCursor own(kSystemSessionID, table_name_);
  const bool open_here = !active_;
  if (open_here) OpenTable(&own);
  ScopeGuard close([&] {
    if (open_here) CloseTable(&own);
  });
  FieldDefs& fields = field_manager_->FieldDefs();
  FieldDef* field = static_cast<FieldDef*>(fields.GetDefByName(field_name));
  if (field == nullptr) {
    throw EngineException(table_error::kFieldNotFound, "Field '%s' not found", {field_name});
  }
  const MetaObjectDef* taken = fields.GetDefByName(new_field_name);
  // A name owned by the same field is allowed, so renaming a field to its own name passes this
  // check.
  if (taken != nullptr && taken != field) {
    throw EngineException(table_error::kFieldExists,
                          "Cannot rename field '%s'. Field '%s' already exists",
                          {field_name, new_field_name});
  }
  const std::string old_name = field->Name();
  // Looks the field up by its current name on each call, so the same lambda with the names swapped
  // undoes the rename in fields, indexes and constraints.
  auto rename = [&](const std::string& from, const std::string& to) {
    static_cast<FieldDef*>(fields.GetDefByName(from))->SetName(to);
    index_manager_->RenameField(from, to);
    constraint_manager_->RenameField(from, to);
  };
  rename(old_name, new_field_name);
  DiskPageManager* pm = PageManager();
  try {
    WriteMetadata(kSystemSessionID);
    // Applied at once in the system session; on failure the pages are cancelled and the names in
    // memory put back.
    pm->ApplyChanges(kSystemSessionID);
  } catch (...) {
    CancelQuietly(pm, kSystemSessionID);
    rename(new_field_name, old_name);
    throw;
  }
}

int32_t DiskTableData::AddIndex(const IndexDef& index_def, TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  DiskPageManager* pm = PageManager();
  WorkWithTable work(pm, session_id, table_id_);
  // In multi-user mode the counters are reloaded first, so the index is built over the current
  // rows.
  if (MultiUser()) LoadMostUpdated(session_id);
  if (index_def.Temporary()) {
    // Built for the session in the temporary store, never written to the metadata.
    std::vector<std::string> names, directions, cases;
    for (int c = 0; c < index_def.ColumnCount(); ++c) {
      const IndexColumn* column = index_def.GetIndexColumn(c);
      names.push_back(column->FieldName());
      directions.push_back(column->Descending() ? "DESC" : "ASC");
      cases.push_back(column->CaseInsensitive() ? "NO_CASE" : "CASE");
    }
    const int32_t id = index_manager_->CreateTemporaryIndex(
        session_id, database_->GetEnv(), names, cases, directions, record_manager_->TableState());
    // A temporary index takes no transaction lock and writes no metadata; its pages are applied to
    // the session at once.
    temporary_page_manager_->ApplyChanges(session_id);
    return id;
  }
  HoldTransactionLock(cursor);
  const int32_t index_id = File().GetNewObjectId();
  try {
    index_manager_->CreateIndex(session_id, index_def, index_id);
    IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(index_id);
    // A temporary cursor gets the index without a matching constraint.
    if (!cursor->Temporary()) {
      constraint_manager_->AddConstraintFromIndex(*def, File().GetNewObjectId());
    }
    // A unique index built over rows that repeat a key is refused, as an insert of the second
    // row would be.
    PageItemID second;
    if ((def->Unique() || def->Primary()) &&
        index_manager_->GetIndex(index_id)->FindDuplicateKey(session_id, &second)) {
      RaiseKeyViolation(*def);
    }
    WriteMetadata(session_id);
  } catch (...) {
    // The failed index's constraint, handle and definition are removed from memory, and outside a
    // transaction its pages are cancelled too.
    constraint_manager_->DeleteConstraintForIndexID(index_id);
    const int n = index_manager_->IndexDefs().GetDefNumberByObjectId(index_id);
    if (n >= 0) {
      index_manager_->CloseIndex(index_id);
      index_manager_->IndexDefs().Delete(n);
    }
    if (!cursor->InTransaction()) CancelQuietly(pm, session_id);
    throw;
  }
  // Outside a transaction the pages are applied now; inside one they wait for the commit.
  ApplyChanges(session_id, cursor->InTransaction());
  return index_id;
}

void DiskTableData::DeleteIndex(int32_t index_id, TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  DiskPageManager* pm = PageManager();
  IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(index_id);
  if (def == nullptr) {
    throw EngineException(table_error::kIndexIDNotFound, "Index #%d not found", {index_id});
  }
  const bool temporary = def->Temporary();
  WorkWithTable work(pm, session_id, table_id_);
  // A temporary index is dropped at once, without lock, metadata or apply.
  if (temporary) {
    index_manager_->DropIndex(session_id, index_id);
    return;
  }
  HoldTransactionLock(cursor);
  // Kept to put the definitions back when the change fails.
  MemoryStream saved;
  index_manager_->SaveMetadata(saved);
  constraint_manager_->SaveMetadata(saved);
  try {
    constraint_manager_->DeleteConstraintForIndexID(index_id);
    index_manager_->DropIndex(session_id, index_id);
    WriteMetadata(session_id);
  } catch (...) {
    if (!cursor->InTransaction()) CancelQuietly(pm, session_id);
    saved.Seek(0);
    index_manager_->LoadMetadata(saved);
    constraint_manager_->LoadMetadata(saved);
    index_manager_->OpenAllIndexes();
    throw;
  }
  ApplyChanges(session_id, cursor->InTransaction());
}

// ---- changes of the session ----

void DiskTableData::ApplyChanges(int32_t session_id, bool in_transaction) {
  DatabaseLockGuard lock(database_);
  // Inside a transaction the page changes are left to the commit; temporary-store changes are
  // applied either way.
  if (!in_transaction) PageManager()->ApplyChanges(session_id);
  ApplyTemporaryChanges(session_id);
}

void DiskTableData::ApplyTemporaryChanges(int32_t session_id) {
  // Null while the managers are freed, in which case there is nothing to apply.
  if (temporary_page_manager_ != nullptr) temporary_page_manager_->ApplyChanges(session_id);
}

void DiskTableData::CancelChanges(int32_t session_id, bool in_transaction) {
  DatabaseLockGuard lock(database_);
  if (!in_transaction) PageManager()->CancelChanges(session_id);
  if (temporary_page_manager_ != nullptr) temporary_page_manager_->CancelChanges(session_id);
  // The counters in memory moved with the cancelled changes: read them again from what is left.
  if (active_ && !in_transaction) {
    WorkWithTable work(PageManager(), session_id, table_id_);
    LoadMostUpdated(session_id);
  }
}

void DiskTableData::Rollback(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  // A table created in this session and never listed is discarded along with the session's pages:
  // cursors are dropped, managers freed and the id cleared.
  if (created_in_session_ >= 0 && created_in_session_ == session_id) {
    // The table was never listed: its pages went with the session's, and so does the object's
    // state (its cursors no longer have a table).
    for (TableCursor* cursor : cursor_list_) cursor->SetHoldsTableLock(false);
    cursor_list_.clear();
    FreeManagers(/*keep_held_locks=*/false);
    created_in_session_ = -1;
    exclusive_ = false;
    table_id_ = -1;
    return;
  }
  // For a listed table that is open, the counters are reread, the session's pending
  // temporary-store work is cancelled and then applied, and the temporary indexes are rebuilt
  // against the reread state.
  if (!active_) return;
  WorkWithTable work(PageManager(), session_id, table_id_);
  LoadMostUpdated(session_id);
  if (temporary_page_manager_ != nullptr) {
    temporary_page_manager_->CancelChanges(session_id);
    temporary_page_manager_->ApplyChanges(session_id);
  }
  RebuildTemporaryIndexes(session_id);
}

void DiskTableData::RebuildTemporaryIndexes(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  // A closed table has no temporary indexes to rebuild.
  if (!active_) return;
  SynchronizeTemporaryIndexes(session_id);
}

void DiskTableData::SynchronizeTemporaryIndexes(int32_t session_id) {
  bool changed = false;
  // Rebuilds temporary indexes whose table state no longer matches and reports whether any was
  // rebuilt.
  index_manager_->SynchronizeTemporaryIndexes(session_id, record_manager_->TableState(), &changed);
  if (!changed) return;
  // Each rebuilt index's pages belong to its own session.
  const IndexDefs& defs = index_manager_->IndexDefs();
  // Applies once for each temporary index, so a session owning several is applied several times.
  for (int i = 0; i < defs.Count(); ++i) {
    if (defs.GetIndexDef(i)->Temporary()) {
      temporary_page_manager_->ApplyChanges(defs.GetIndexDef(i)->SessionID());
    }
  }
}

int32_t DiskTableData::FindOrCreateIndex(TableCursor* cursor,
                                         const std::vector<std::string>& field_names,
                                         const std::vector<std::string>& directions,
                                         const std::vector<std::string>& cases) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  const int32_t session_id = cursor->SessionID();
  WorkWithTable work(PageManager(), session_id, table_id_);
  // The index is matched or built against the reloaded state, and the session's temporary pages
  // are applied before the id is returned.
  if (MultiUser()) LoadMostUpdated(session_id);
  const int32_t id =
      index_manager_->FindOrCreateIndex(session_id, database_->GetEnv(), field_names, directions,
                                        cases, record_manager_->TableState());
  // A temporary index is no part of any transaction: its pages are the session's at once.
  temporary_page_manager_->ApplyChanges(session_id);
  return id;
}

Index* DiskTableData::UseIndex(int32_t session_id, int32_t index_id) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  Index* index = index_manager_->OpenIndex(index_id);
  // A temporary index is brought up to the current table state before it is handed out; a
  // persistent one is returned as opened.
  if (index->Def()->Temporary()) {
    WorkWithTable work(PageManager(), session_id, table_id_);
    if (MultiUser()) LoadMostUpdated(session_id);
    SynchronizeTemporaryIndexes(session_id);
  }
  return index;
}

// ---- locks ----

bool DiskTableData::LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw,
                              uint32_t delay_ms, int try_count) {
  // Each lock call takes the database lock, requires an open table and forwards to the locks
  // object.
  DatabaseLockGuard lock(database_);
  CheckActive();
  return locks_->LockTable(session_id, type, allow_xirw_after_sirw, delay_ms, try_count);
}

bool DiskTableData::UnlockTable(int32_t session_id, LockType type, bool ignore_if_no_lock) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return locks_->UnlockTable(session_id, type, ignore_if_no_lock);
}

bool DiskTableData::LockRecord(int32_t session_id, const PageItemID& record_id, uint32_t delay_ms,
                               int try_count) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return locks_->LockRecord(session_id, record_id, delay_ms, try_count);
}

bool DiskTableData::UnlockRecord(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return locks_->UnlockRecord(session_id);
}

bool DiskTableData::IsRecordLocked(int32_t session_id, const PageItemID& record_id) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  return locks_->IsRecordLocked(session_id, record_id);
}

// ---- rows ----

bool DiskTableData::EnterRead(int32_t session_id) {
  // Returns false when the shared lock cannot be had within the read policy's tries. A true result
  // leaves the cache bracket open, and in multi-user mode the ltS lock held; LeaveRead closes
  // both.
  const bool multi_user = MultiUser();
  if (multi_user && !locks_->LockTable(session_id, ltS, false, kReadRowLockPolicy.delay_ms,
                                       kReadRowLockPolicy.try_count)) {
    return false;
  }
  DiskTablePagesCacheManager* cache = PageManager()->TablePagesCacheManager();
  try {
    cache->BeginWorkWithTable(session_id, table_id_);
  } catch (...) {
    // The shared lock is released if the cache bracket cannot begin, so a throw leaves nothing
    // held.
    if (multi_user) locks_->UnlockTable(session_id, ltS, true);
    throw;
  }
  if (multi_user) {
    // The reload and sync run under a guard bound to LeaveRead, which undoes both the cache
    // bracket and the shared lock.
    FailureGuard leave([&] { LeaveRead(session_id); });
    LoadMostUpdated(session_id);
    SynchronizeTemporaryIndexes(session_id);
  }
  return true;
}

void DiskTableData::LeaveRead(int32_t session_id) noexcept {
  try {
    // The cache bracket ends before the shared lock is released, the reverse of EnterRead's order.
    PageManager()->TablePagesCacheManager()->EndWorkWithTable(session_id, table_id_);
  } catch (const EngineException&) {
    // The read itself is done; the cache only forgets which table the session worked with.
  }
  if (MultiUser()) {
    try {
      locks_->UnlockTable(session_id, ltS, true);
    } catch (const EngineException&) {
      // A lock byte that cannot be released goes with the session (its process's locks end with
      // it).
    }
  }
}

// ---- the row pipeline's hooks ----

void DiskTableData::EnterRowChange(int32_t session_id) {
  // Unlike EnterRead, no table lock is taken here; LeaveRowChange only ends the cache bracket.
  PageManager()->TablePagesCacheManager()->BeginWorkWithTable(session_id, table_id_);
  if (MultiUser()) {
    FailureGuard leave([&] { LeaveRowChange(session_id); });
    LoadMostUpdated(session_id);
    SynchronizeTemporaryIndexes(session_id);
  }
}

void DiskTableData::LeaveRowChange(int32_t session_id) noexcept {
  try {
    PageManager()->TablePagesCacheManager()->EndWorkWithTable(session_id, table_id_);
  } catch (const EngineException&) {
    // The change itself is done or failed already; the cache only forgets the table.
  }
}

void DiskTableData::FinishRowChange(TableCursor* cursor, BlobRowWork* blobs) {
  const int32_t session_id = cursor->SessionID();
  // The replaced values' pages go in the same change set as the row.
  if (HasBlobs()) blob_manager_->CommitRowWork(session_id, blobs);
  WriteMostUpdated(session_id);
  // Batch updates leave the apply to the caller; otherwise the row's changes are applied now, or
  // left to the transaction's commit.
  if (!cursor->BatchUpdate()) ApplyChanges(session_id, cursor->InTransaction());
}

int64_t DiskTableData::GetRecordCount(int32_t session_id) {
  DatabaseLockGuard lock(database_);
  CheckActive();
  // In multi-user mode the count is reread from the most-updated file first; otherwise the
  // in-memory count is returned.
  if (MultiUser()) {
    WorkWithTable work(PageManager(), session_id, table_id_);
    LoadMostUpdated(session_id);
  }
  return record_manager_->RecordCount();
}

// The disk database's table factory lives with the table kind it makes, so that the database
// object does not depend on it.
std::unique_ptr<TableData> DiskDatabase::CreateTableData(const std::string& table_name) {
  // Each call makes a new table object bound to this database.
  return std::make_unique<DiskTableData>(this, table_name);
}

DiskTableData* DiskDatabase::FindOrCreateDiskTableData(const std::string& table_name) {
  // Every table object of a disk database comes from CreateTableData above.
  return static_cast<DiskTableData*>(FindOrCreateTableData(table_name));
}

}  // namespace engine
