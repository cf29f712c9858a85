// TableData: one table as every cursor of the process shares it.
//
// The object is made the first time a cursor of the process names the table and stays in its
// database's list; its managers (fields, indexes, constraints, records) exist only while at least
// one cursor has the table open: the first open builds them from the database, the last close
// frees them. Lock/Unlock of a table are its database's critical section, so all tables of a
// database are serialised within the process.
//
// DiskTableData (disk_table_data.h) is the disk kind; MemoryTableData and TemporaryTableData
// (local_table_data.h) never touch a database file. Callers reach every kind through this class.
//
// Ownership: owns its managers; its database outlives it; cursors are listed, not owned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/get_record_mode.h"
#include "engine/btree/scan_conditions.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/storage/base_constraint_manager.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/base_index_manager.h"
#include "engine/storage/base_record_manager.h"
#include "engine/storage/database_data.h"
#include "engine/storage/lock_type.h"
#include "engine/storage/table_cursor.h"

namespace engine {

class BlobStore;
struct BlobRowWork;
class RowIterator;

class TableData : public ConstraintTable, public IndexRecordSource, public IndexTableRows {
 public:
  TableData(DatabaseData* database_data, std::string table_name)
      : database_data_(database_data), table_name_(std::move(table_name)) {}
  ~TableData() override = default;
  TableData(const TableData&) = delete;
  TableData& operator=(const TableData&) = delete;

  // ---- virtual operations ----
  virtual void ApplyChanges(int32_t session_id, bool in_transaction) = 0;
  virtual void CancelChanges(int32_t session_id, bool in_transaction) = 0;
  virtual void CreateTable(TableCursor* cursor, const FieldDefs& field_defs,
                           const ConstraintDefs& constraint_defs, const IndexDefs& index_defs) = 0;
  virtual void DeleteTable(TableCursor* cursor, bool design_mode) = 0;
  virtual void EmptyTable(TableCursor* cursor) = 0;
  virtual void RenameTable(const std::string& new_table_name, TableCursor* cursor) = 0;
  virtual void OpenTable(TableCursor* cursor) = 0;
  virtual void CloseTable(TableCursor* cursor) = 0;
  virtual void RenameField(const std::string& field_name, const std::string& new_field_name) = 0;
  // Returns the new index's identifier.
  virtual int32_t AddIndex(const IndexDef& index_def, TableCursor* cursor) = 0;
  virtual void DeleteIndex(int32_t index_id, TableCursor* cursor) = 0;
  virtual int64_t GetRecordCount(int32_t session_id) = 0;
  // Creates the table inside the cursor's running transaction, so that its rows can go in before
  // anyone sees it, and lists it with them in one commit (CommitCreatedTable; on failure the
  // caller rolls the session back). Disk tables only wait for the commit to list the table; the
  // other kinds are listed at once (CreateTable) and commit with their session.
  virtual void CreateTableInTransaction(TableCursor* cursor, const FieldDefs& field_defs,
                                        const ConstraintDefs& constraint_defs,
                                        const IndexDefs& index_defs) {
    CreateTable(cursor, field_defs, constraint_defs, index_defs);
  }
  virtual void CommitCreatedTable(TableCursor* cursor, bool do_flush_buffers) {
    database_data_->Commit(cursor->SessionID(), do_flush_buffers);
  }
  // The table's object identifier in its database file; -1 for tables without one.
  virtual int32_t TableID() const { return -1; }
  virtual void Rollback(int32_t session_id) = 0;

  // The session's last auto-increment value of the field.
  int64_t LastAutoincValue(int field_no, const SessionSequenceValues* session);

  // ---- reading and changing rows: one pipeline for every kind ----
  //
  // Reads run inside a ReadScope. Row changes run under the critical section, between the kind's
  // EnterRowChange and LeaveRowChange (disk tables: the page cache's work with the table and, in
  // multi-user mode, the counters' reload and the temporary indexes brought up to date), in this
  // order:
  //   insert  NULL auto-increment fields take the next values (values already in the row raise
  //           the counters), unique keys are checked, the cursor's view is tested, the BLOBs are
  //           stored, the row is added, every index gets it;
  //   update  the stored row is read ("Cannot update record" when it is gone), unique keys are
  //           checked, the view is tested, the indexes remove the old keys, the BLOBs are
  //           stored, the row is written, the indexes get the new keys;
  //   delete  the stored row is read ("Cannot delete record" when it is gone) and its neighbour
  //           found (the next row, else the prior one), its BLOB references cleared, the indexes
  //           remove it, the row is deleted;
  // then the kind finishes the change (FinishRowChange: the replaced BLOB values are freed, disk
  // tables write the most-updated file, and unless the cursor is in batch-update mode the
  // session's changes are applied), the cursor's bitmap shows or hides the row, and the cursor
  // stands on the row (insert, update) or its neighbour (delete; first position without one).
  //
  // A row change that raises leaves:
  //   - the cursor's edit buffer as it was posted (auto-increment fields NULL again, every BLOB
  //     field linking its posted value), its position and its bitmap unchanged, so that the same
  //     row can be posted again;
  //   - disk tables: the pages changed so far in the session's change set, with the new BLOB
  //     values; the caller cancels them (CancelChanges, or Rollback inside a transaction) before
  //     the session goes on. Nothing reached the file unless the failure came from the apply
  //     itself, whose commit then rolled back from its journal.
  //   - local tables: the rows, the BLOB values and the index entries as before (a row added is
  //     taken back, an overwritten row written back, every index rebuilt from the rows), except
  //     when the change itself was complete and only what follows it failed (freeing replaced
  //     values or applying the page store, whose pages then stay with the session for the next
  //     apply), or a row deleted or added cannot be taken back: then the change stands (an
  //     inserted or updated row becomes the cursor's row) and the error still reaches the caller.
  // A refused change (a duplicate key, a row that is gone) has changed nothing at all.

  // Reads the row the mode asks for into the cursor's current record buffer and moves the cursor
  // there (grrError when the shared table lock could not be had). Cache entries the buffer linked
  // (BLOB values of the row read before) are released first.
  GetRecordResult GetRecordBuffer(TableCursor* cursor, GetRecordMode mode);
  //
  // On a restricted view (TableCursor::ViewRestricted) only the rows of the view are met, in the
  // order of the cursor's index (physical order without one); with DISTINCT a step lands on the
  // first row of the next (grmNext) or prior (grmPrior) group of equal leading keys. Moving past
  // an end answers grrEOF (grmNext) or grrBOF (grmPrior) and leaves the cursor where it was; from
  // an end the move starts over at that end (next from the first position, prior from the last).
  // grmCurrent on a row that is no longer in the view answers grrError and keeps the position.

  // ---- the cursor's view (record_view.h); each takes the table's read scope ----
  // Whether the row passes the view's range, filter expression, SQL filter, record callback and
  // the cursor's own test, in that order. DISTINCT is not part of it. REQUIRES: the table is
  // open and the caller holds the critical section.
  bool IsRecordInView(TableCursor* cursor, const uint8_t* record_buffer);
  // The number of rows in the view. A restricted view counts through the cursor's bitmap, which
  // is built (or rebuilt when the table changed since) and kept for the next counts, record
  // numbers and steps.
  int64_t GetRecordCount(TableCursor* cursor);
  // Puts the cursor on the rec_no-th row of the view (1-based): a number past the count lands
  // on the last row, one below 1 on the first; a view without rows leaves the cursor as it was.
  void SetRecNo(TableCursor* cursor, int64_t rec_no);
  // The 1-based number of the cursor's row in the view; -1 at an end, on an empty view or when
  // the row is not in the view.
  int64_t GetRecNo(TableCursor* cursor);
  // The first row of the view, in the cursor's order, on which `search_expression` holds: the
  // cursor stands on it and has read it. Nothing found: false, the cursor as it was. DISTINCT
  // takes no part. 10272 "Nil pointer occured" without an expression.
  bool Locate(TableCursor* cursor, ViewCondition* search_expression);
  // The first row of the view, in the cursor's order, whose key on the current index stands in
  // `search_condition` to the view's key buffer (key_field_count leading columns): the cursor
  // stands on it without reading it. Nothing found: false, the cursor as it was. 20258 without
  // a current index.
  bool FindKey(TableCursor* cursor, SearchCondition search_condition);
  // The plan a walk of the view from its first row runs, in words, one line each: a full scan
  // (in physical or index order) or the range's index with its start and end conditions, then
  // what is tested per row.
  std::string ExplainView(TableCursor* cursor);

  // Inserts the cursor's edit buffer; NULL auto-increment fields get their values here and the
  // cursor's buffer shows them afterwards.
  virtual void InsertRecord(TableCursor* cursor);
  // Writes the cursor's edit buffer over the row the cursor stands on.
  virtual void UpdateRecord(TableCursor* cursor);
  virtual void DeleteRecord(TableCursor* cursor);

  // The table's BLOB values and the record-buffer side of BLOB fields. Valid while the table is
  // open; callers hold the critical section (Lock/Unlock).
  virtual BlobStore* Blobs() const = 0;

  // ---- locks (disk tables in multi-user mode; the other kinds grant them at once) ----
  virtual bool LockTable(int32_t /*session_id*/, LockType /*type*/, bool /*allow_xirw_after_sirw*/,
                         uint32_t /*delay_ms*/, int /*try_count*/) {
    return true;
  }
  virtual bool UnlockTable(int32_t /*session_id*/, LockType /*type*/, bool /*ignore_if_no_lock*/) {
    return true;
  }
  virtual bool LockRecord(int32_t /*session_id*/, const PageItemID& /*record_id*/,
                          uint32_t /*delay_ms*/, int /*try_count*/) {
    return true;
  }
  virtual bool UnlockRecord(int32_t /*session_id*/) { return true; }
  virtual bool IsRecordLocked(int32_t /*session_id*/, const PageItemID& /*record_id*/) {
    return false;
  }
  // Reads the counters (auto-increment values, change counter, row count) as the session sees
  // them; only disk tables keep them outside the process.
  virtual void LoadMostUpdated(int32_t /*session_id*/) {}
  // Rebuilds the temporary indexes whose stamp differs from the table's state.
  virtual void RebuildTemporaryIndexes(int32_t session_id) = 0;
  virtual bool Exclusive() const = 0;

  // ---- IndexRecordSource, IndexTableRows ----
  bool ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                          std::vector<uint8_t>* record_buffer) override;
  void ForEachRow(int32_t session_id,
                  const std::function<void(const PageItemID& record_id,
                                           const uint8_t* record_buffer)>& visit) override;
  int64_t RowCountHint() const override;

  // ---- walking rows ----
  // A new iterator over the table's rows as the session sees them: in physical order
  // (`index_id` -1) or in the order of the index (a temporary one is first brought up to the
  // table's state). See row_iterator.h. The table must be open and stay open while the iterator
  // lives.
  std::unique_ptr<RowIterator> NewRowIterator(int32_t session_id, int32_t index_id = -1);

  // Holds the table for one read of the session: the critical section, and for disk tables in
  // multi-user mode the shared table lock (ltS), the page cache's work with the table and the
  // reload of the most-updated file; temporary indexes are brought up to the table's state.
  // ok() is false when the shared lock could not be had (the read then reports grrError).
  // Scopes of one session do not nest.
  class ReadScope {
   public:
    ReadScope(TableData* table, int32_t session_id);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    bool ok() const { return entered_; }

   private:
    TableData* table_;
    int32_t session_id_;
    bool entered_ = false;
  };

  // The open index, for reading in its order ("Index #%d not found" when there is none); a
  // temporary index is first brought up to the table's state as the session sees it. The caller
  // reads inside a ReadScope.
  virtual Index* UseIndex(int32_t session_id, int32_t index_id) = 0;

  // ---- ConstraintTable ----
  const std::string& ConstraintTableName() const override { return table_name_; }
  BaseFieldManager* ConstraintFieldManager() override { return field_manager_.get(); }
  const IndexDefs& ConstraintIndexDefs() override { return index_manager_->IndexDefs(); }
  bool IsUniqueConstraintFailed(int32_t session_id, int32_t index_id,
                                const uint8_t* new_record_buffer, const PageItemID& record_id,
                                bool inserting, const uint8_t* old_record_buffer) override;

  // Refuses a row change that would give a unique or primary index a key it already holds: for
  // an insert (`old_record_buffer` null) any row with the key, for an update another row's key.
  // Raises the key-violation error of the index's constraint, kPrimaryKeyViolated "Primary Key
  // constraint '%s' violated. Duplicate found." or kUniqueViolated "Constraint unique '%s'
  // violated. Duplicate found." (the
  // index's own name and kind when it has no constraint). Row changes call it before they write
  // anything, under the critical section and the writer's table lock, so no other writer can
  // add the key between this test and the change; a refused change has changed nothing.
  void CheckUniqueIndexes(int32_t session_id, const uint8_t* new_record_buffer,
                          const uint8_t* old_record_buffer);
  // Raises the key-violation error of the unique or primary index `def` (as above).
  [[noreturn]] void RaiseKeyViolation(const IndexDef& def);

  void Lock() { database_data_->Lock(); }
  void Unlock() { database_data_->Unlock(); }

  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  DatabaseData* GetDatabaseData() const { return database_data_; }
  bool Active() const { return active_; }
  const std::vector<TableCursor*>& CursorList() const { return cursor_list_; }
  bool IsRepairing() const { return is_repairing_; }
  void SetIsRepairing(bool v) { is_repairing_ = v; }
  bool DisableTempFiles() const { return disable_temp_files_; }

  // Valid while the table is open (Active).
  BaseFieldManager* FieldManager() const { return field_manager_.get(); }
  BaseIndexManager* IndexManager() const { return index_manager_.get(); }
  BaseConstraintManager* ConstraintManager() const { return constraint_manager_.get(); }
  virtual BaseRecordManager* RecordManager() const = 0;

 protected:
  // What a row change has done so far, for UndoRowChange.
  struct RowChange {
    enum Kind { kInsert, kUpdate, kDelete };
    Kind kind;
    PageItemID record_id;
    // The record manager added, overwrote or deleted the row.
    bool row_changed = false;
    // Everything was done; FinishRowChange failed.
    bool finishing = false;
    // The row as stored before (update, delete).
    const uint8_t* old_row = nullptr;
  };

  // ---- the hooks of the row pipeline (called with the critical section held) ----
  virtual void EnterRowChange(int32_t session_id) = 0;
  virtual void LeaveRowChange(int32_t session_id) noexcept = 0;
  // Frees the replaced BLOB values (BlobStore::CommitRowWork), and writes the counters and
  // applies the session's changes unless the cursor is in batch-update mode, in the kind's order.
  virtual void FinishRowChange(TableCursor* cursor, BlobRowWork* blobs) = 0;
  // After a row change raised: takes back what the kind takes back (see the pipeline's comment
  // above). True when the change is undone, false when it stands.
  virtual bool UndoRowChange(int32_t session_id, const RowChange& change) noexcept = 0;

  // A physical-order iterator for a walk inside an operation that holds the table already (it
  // takes no ReadScope of its own).
  std::unique_ptr<RowIterator> NewRowIteratorInScope(int32_t session_id);

  // ---- what each kind does around a read (see ReadScope) ----
  // Called with the critical section held; false when the read may not go on. LeaveRead undoes
  // what a successful EnterRead did.
  virtual bool EnterRead(int32_t session_id) = 0;
  virtual void LeaveRead(int32_t session_id) noexcept = 0;

  // "Nil pointer occured" unless the table is open.
  void CheckActive() const;
  // "Pointer is nil" for a null cursor.
  static void CheckCursor(const TableCursor* cursor);
  // Takes the BLOB flag and the memory record size from the definitions (once they are
  // installed: the layout does not change while the table is open).
  void CacheLayout();
  bool HasBlobs() const { return has_blobs_; }
  // Gives the row's NULL auto-increment fields their next values and raises the counters to the
  // values already in it.
  void HandOutAutoincs(TableCursor* cursor, uint8_t* row);
  bool HasCursor(const TableCursor* cursor) const;
  void RemoveCursor(const TableCursor* cursor);

  DatabaseData* database_data_;
  std::string table_name_;
  bool is_repairing_ = false;
  bool active_ = false;
  bool disable_temp_files_ = false;
  std::unique_ptr<BaseFieldManager> field_manager_;
  std::unique_ptr<BaseConstraintManager> constraint_manager_;
  std::unique_ptr<BaseIndexManager> index_manager_;
  std::vector<TableCursor*> cursor_list_;
  // Of the definitions while the table is open (CacheLayout).
  bool has_blobs_ = false;
  size_t memory_record_size_ = 0;

 private:
  // ---- the view's side of reading (table_data_view.cpp); the caller holds the read scope ----
  GetRecordResult GetRecordBufferInScope(TableCursor* cursor, GetRecordMode mode);
  // The first row of the view from the cursor's position (or from the end with `restart`) in
  // the cursor's order that also passes `search_expression` and `key_condition` (either may be
  // null); with `build` every such row is shown in `bitmap` (which then becomes active) and the
  // answer is false. An active, up-to-date bitmap answers by itself.
  bool FindRecordInView(TableCursor* cursor, ViewCondition* search_expression, bool build,
                        RecordBitmap* bitmap, PageItemID* record_id, bool go_forward,
                        bool restart, const ScanSearchCondition* key_condition);
  bool FindRecordInBitmap(TableCursor* cursor, RecordBitmap* bitmap, PageItemID* record_id,
                          bool go_forward, bool restart);
  // The view's restrictions and the search as a condition list, with the index conditions of
  // its expressions, merged; false when they contradict each other.
  bool BuildScanConditions(TableCursor* cursor, ViewCondition* search_expression,
                           const ScanSearchCondition* key_condition, bool go_forward,
                           ScanSearchConditionArray* list);
  // The range a search walks: by rule (an equality on a unique one-column index; a lone
  // condition on the order index) or by the cost in page reads against a full scan. -1: none.
  void ChooseScanConditions(TableCursor* cursor, ScanSearchConditionArray* list, bool go_forward,
                            bool restart, int32_t* start_no, int32_t* end_no);
  // Whether a range of conditions `first` and `second` (-1: none) leaves a test to be made on
  // the rows it yields.
  bool RowsMustBeRead(TableCursor* cursor, ScanSearchConditionArray* list, int32_t first,
                      int32_t second);
  // Every condition but the range's, the record callback and the cursor's own test.
  bool TestRecordConditions(TableCursor* cursor, ScanSearchConditionArray* list, int32_t start_no,
                            int32_t end_no, const PageItemID& id, const uint8_t* row);
  // Whether the first column of the condition's index is NULL in `row`.
  bool KeyIsNull(const ScanSearchCondition& c, const uint8_t* row);
  bool RunScan(TableCursor* cursor, ScanSearchConditionArray* list, int32_t start_no,
               int32_t end_no, bool build, RecordBitmap* bitmap, PageItemID* record_id,
               bool go_forward, bool restart);
  // The first row in the view of the DISTINCT group of `record_id` (going back from it).
  PageItemID FirstOfDistinctGroup(TableCursor* cursor, const PageItemID& record_id);
  // Hides in an index-based bitmap every row whose leading DISTINCT columns equal those of the
  // row shown before it in index order.
  void ApplyDistinctToBitmap(TableCursor* cursor, RecordBitmap* bitmap);
  // The cursor's bitmap, made when it has none.
  RecordBitmap* CursorBitmap(TableCursor* cursor);
  // Rebuilds an outdated active bitmap, and an inactive one on a restricted view.
  void UpdateRecordBitmap(TableCursor* cursor);
  void RebuildRecordBitmap(TableCursor* cursor);
  int64_t GetRecordCountInScope(TableCursor* cursor);
  // The cursor's index (null without one).
  Index* CursorIndex(const TableCursor* cursor);
  // The row's number in an index-based bitmap; false when the index does not hold the row.
  bool BitmapPosition(TableCursor* cursor, Index* index, const PageItemID& record_id,
                      int64_t* bit_no);

  // Finds the row after (else before) `record_id`; false when there is none.
  bool FindNeighbour(int32_t session_id, const PageItemID& record_id, PageItemID* neighbour);
  // Shows or hides the row in the cursor's active bitmap.
  static void MarkInBitmap(TableCursor* cursor, const PageItemID& record_id, bool in_view);
  // The end of a failed row change (see the pipeline's comment); rethrows.
  [[noreturn]] void FailRowChange(TableCursor* cursor, const RowChange& change, BlobRowWork* blobs,
                                  std::vector<uint8_t>* edit_buffer);

  // Scratch buffers of the row pipeline (row changes do not nest).
  std::vector<uint8_t> posted_row_;
  std::vector<uint8_t> stored_row_;
};

}  // namespace engine
