// DiskTableData: a table of a disk database.
//
// In the file a table is one row of the table list plus three internal files:
//   metadata      transacted, zlib-compressed (page type 8): the definitions stream
//   most-updated  transacted (page type 9): auto-increment counters, TableState, row count
//   locks         direct (page type 7): lock bytes and locked-row identifiers per session
// The metadata stream is, in this order (stored in files: do not change): the field definitions,
// the index definitions, the constraint definitions, the record page index root (Int32), the
// BLOB page index root (Int32; -1 when the table has no BLOB field).
//
// Protocol (each rule is kept by the operation that names it):
//  1. Create, drop, rename and open take the tables lock, so the table list changes atomically
//     between processes; drop and rename open their table while holding it (the lock is counted
//     within the process, and FIsChangingTableList tells open not to ask again).
//  2. Create is all or nothing: every page it takes belongs to the system session, which is
//     committed once the table list holds the table; any earlier failure cancels the session
//     (page numbers already allocated return to the maps). Drop does the same: its removals are
//     committed with the table list change, or cancelled.
//  3. A commit that fails after writing part of the session's pages keeps the unwritten rest in
//     the session (the page layer's rule); the next commit of that session completes it.
//  4. Every multi-user read and write reloads the most-updated file in its session first, under
//     the table lock the reader (ltS) or writer (ltRW / ltXIRW, taken by the cursor) holds, and
//     brackets the work with the page cache's BeginWorkWithTable / EndWorkWithTable. InsertRecord
//     hands out the row's auto-increment values itself, after that reload: NULL auto-increment
//     fields take the next values, and values already in the row (given by the caller, or taken
//     earlier by a cursor) raise the counters to them, so the reload never takes the counters
//     back. Two processes inserting therefore never hand out the same value. A failed insert
//     sets the fields it filled to NULL again.
//  5. Row changes run through TableData's pipeline (table_data.h), whose failure rule this kind
//     keeps by leaving partial changes in the session for the caller's cancel; the replaced
//     BLOB values' pages are freed in the same change set as the row, before the most-updated
//     file is written and the changes applied.
//  6. Cancelling a session's changes also reloads the counters (they live in memory as well).
//  7. Emptying a table or changing its indexes inside a transaction keeps ltXIRW until the
//     transaction ends, so the commit's lock conversion covers the table.
//
// Ownership: owns its internal-file objects, its managers and its lock adapter while open. The
// database object outlives it. Callers need not hold the critical section: every operation takes
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/storage/disk_blob_manager.h"
#include "engine/storage/disk_record_manager.h"
#include "engine/storage/disk_table_locks.h"
#include "engine/storage/table_data.h"
#include "engine/storage/table_locks_file.h"
#include "engine/storage/temporary_page_manager.h"

namespace engine {

class DiskTableData final : public TableData {
 public:
  DiskTableData(DiskDatabase* database, std::string table_name);
  ~DiskTableData() override;

  void ApplyChanges(int32_t session_id, bool in_transaction) override;
  void CancelChanges(int32_t session_id, bool in_transaction) override;
  void CreateTable(TableCursor* cursor, const FieldDefs& field_defs,
                   const ConstraintDefs& constraint_defs, const IndexDefs& index_defs) override;
  // Creates the table in the cursor's running transaction (REQUIRES: cursor->InTransaction()):
  // its files, definitions and indexes go to the session's pages and the table is left open for
  // the cursor (exclusively: no one else can reach a table the list does not hold) so that rows
  // can go in in the same transaction. The table list gets the table only in
  // CommitCreatedTable, with everything else in one commit; until then no other session or
  // process sees it, and the session's Rollback (DiskDatabase::Rollback) takes it all back,
  // closing the table for its cursor. "Cannot create table. Table '%s' already exists" when the
  // name is listed now. A failure leaves the pages taken so far in the session for that
  // rollback.
  void CreateTableInTransaction(TableCursor* cursor, const FieldDefs& field_defs,
                                const ConstraintDefs& constraint_defs,
                                const IndexDefs& index_defs) override;
  // Lists the table created by CreateTableInTransaction and commits the cursor's session with
  // it: one commit holds the table, its rows and its indexes. A name listed meanwhile by another
  // creation fails the commit with "Cannot create table. Table '%s' already exists" before
  // anything is written. On failure the caller rolls the session back.
  void CommitCreatedTable(TableCursor* cursor, bool do_flush_buffers) override;
  void DeleteTable(TableCursor* cursor, bool design_mode) override;
  void EmptyTable(TableCursor* cursor) override;
  void RenameTable(const std::string& new_table_name, TableCursor* cursor) override;
  void OpenTable(TableCursor* cursor) override;
  void CloseTable(TableCursor* cursor) override;
  void RenameField(const std::string& field_name, const std::string& new_field_name) override;
  int32_t AddIndex(const IndexDef& index_def, TableCursor* cursor) override;
  void DeleteIndex(int32_t index_id, TableCursor* cursor) override;
  int64_t GetRecordCount(int32_t session_id) override;
  using TableData::GetRecordCount;  // the rows of a cursor's view
  void Rollback(int32_t session_id) override;
  BaseRecordManager* RecordManager() const override { return record_manager_.get(); }

  // Reads the counters of the most-updated file as the session sees it.
  void LoadMostUpdated(int32_t session_id) override;
  // Table and record locks for the cursors (Part of the locking protocol: true at once in
  // single-user mode).
  bool LockTable(int32_t session_id, LockType type, bool allow_xirw_after_sirw, uint32_t delay_ms,
                 int try_count) override;
  bool UnlockTable(int32_t session_id, LockType type, bool ignore_if_no_lock) override;
  bool LockRecord(int32_t session_id, const PageItemID& record_id, uint32_t delay_ms,
                  int try_count) override;
  bool UnlockRecord(int32_t session_id) override;
  bool IsRecordLocked(int32_t session_id, const PageItemID& record_id) override;
  void RebuildTemporaryIndexes(int32_t session_id) override;
  // The identifier of an index on the columns for the cursor's ordering or search: a defined one,
  // else a new temporary index ("TEMPORARY_INDEX_" + GUID) built for the cursor's session in the
  // table's temporary store and stamped with the table's state.
  int32_t FindOrCreateIndex(TableCursor* cursor, const std::vector<std::string>& field_names,
                            const std::vector<std::string>& directions,
                            const std::vector<std::string>& cases);
  // The open index, for reading in its order ("Index #%d not found" when there is none); a
  // temporary index is first brought up to the table's state as the session sees it. The caller
  // reads under the table lock it holds (ltS in multi-user mode).
  Index* UseIndex(int32_t session_id, int32_t index_id) override;
  // Commits the temporary page manager's changes of the session (after a database commit).
  void ApplyTemporaryChanges(int32_t session_id);
  // True (and the object may be freed by its database) when no cursor has the table open.
  bool FreeIfNoCursorsConnected() const { return cursor_list_.empty(); }

  int32_t TableID() const override { return table_id_; }
  bool Exclusive() const override { return exclusive_; }
  DiskRecordManager* DiskRecords() const { return record_manager_.get(); }
  DiskBlobManager* BlobManager() const { return blob_manager_.get(); }
  BlobStore* Blobs() const override { return blob_manager_.get(); }

 protected:
  bool EnterRead(int32_t session_id) override;
  void LeaveRead(int32_t session_id) noexcept override;
  void EnterRowChange(int32_t session_id) override;
  void LeaveRowChange(int32_t session_id) noexcept override;
  void FinishRowChange(TableCursor* cursor, BlobRowWork* blobs) override;
  // Nothing is taken back here: the caller cancels the session's page changes.
  bool UndoRowChange(int32_t, const RowChange&) noexcept override { return true; }

 private:
  DiskDatabaseData& File() const { return database_->File(); }
  DiskPageManager* PageManager() const { return database_->GetDiskPageManager(); }
  bool MultiUser() const { return database_->MultiUser(); }
  // Makes the managers over the open internal files (definitions still empty).
  void MakeManagers();
  // Steps of a creation after the name check: the three internal files, the definitions (each
  // with a new object identifier), the counters, the page directories, the indexes and the
  // metadata, all in the session's pages.
  void BuildNewTable(int32_t session_id, const FieldDefs& field_defs,
                     const ConstraintDefs& constraint_defs, const IndexDefs& index_defs);
  // Builds everything of an existing table from the file for the session.
  void LoadFromFile(const TableListItem& item, int32_t session_id);
  // Frees the managers and the internal-file objects (the table is closed). With
  // `keep_held_locks` the lock file and its adapter stay while a session still holds a lock on
  // the table.
  void FreeManagers(bool keep_held_locks = true);
  bool LocksStillHeld();
  void WriteMetadata(int32_t session_id);
  void WriteMostUpdated(int32_t session_id) { record_manager_->WriteMostUpdatedFile(session_id); }
  // Schedules every page of a transacted internal file for removal and closes it.
  void DeleteTransactedFile(InternalDBTransactedAccessFile* file, int32_t session_id);
  void SynchronizeTemporaryIndexes(int32_t session_id);
  // Takes ltXIRW for a change made inside a transaction (kept until the transaction ends).
  void HoldTransactionLock(TableCursor* cursor);

  DiskDatabase* database_;
  int32_t table_id_ = -1;
  std::unique_ptr<TableLocksFile> table_locks_file_;
  std::unique_ptr<InternalDBTransactedAccessFile> table_metadata_file_;
  std::unique_ptr<InternalDBTransactedAccessFile> table_most_updated_file_;
  std::unique_ptr<DiskRecordManager> record_manager_;
  std::unique_ptr<DiskBlobManager> blob_manager_;
  std::unique_ptr<DiskTableLocks> locks_;
  // The store of the table's temporary indexes (memory first, then a "DBT" file), while open.
  std::unique_ptr<TemporaryPageManager> temporary_page_manager_;
  bool exclusive_ = false;
  bool is_changing_table_list_ = false;
  int32_t last_used_table_state_ = -1;
  // The session whose running transaction created the table, not listed yet; -1 otherwise.
  int32_t created_in_session_ = -1;
};

}  // namespace engine
