// TableData: one table as every cursor of the process shares it.
//
// The object is made the first time a cursor of the process names the table and stays in its
// database's list; its managers (fields, indexes, constraints, records) exist only while at least
// one cursor has the table open: the first open builds them from the database, the last close
// frees them. Lock/Unlock of a table are its database's critical section, so all tables of a
// database are serialised within the process.
//
// DiskTableData (disk_table_data.h) is the disk kind.
//
// Ownership: owns its managers; its database outlives it; cursors are listed, not owned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/get_record_mode.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/storage/base_constraint_manager.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/base_index_manager.h"
#include "engine/storage/base_record_manager.h"
#include "engine/storage/database_data.h"
#include "engine/storage/table_cursor.h"

namespace engine {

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
  // Reads the row the mode asks for into the cursor's current record buffer and moves the cursor
  // there.
  virtual GetRecordResult GetRecordBuffer(TableCursor* cursor, GetRecordMode mode) = 0;
  virtual void InsertRecord(TableCursor* cursor) = 0;
  virtual void DeleteRecord(TableCursor* cursor) = 0;
  virtual void UpdateRecord(TableCursor* cursor) = 0;
  virtual int64_t GetRecordCount(int32_t session_id) = 0;
  virtual void Rollback(int32_t session_id) = 0;

  // The session's last auto-increment value of the field.
  int64_t LastAutoincValue(int field_no, const SessionSequenceValues* session);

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
  // ---- what each kind does around a read (see ReadScope) ----
  // Called with the critical section held; false when the read may not go on. LeaveRead undoes
  // what a successful EnterRead did.
  virtual bool EnterRead(int32_t session_id) = 0;
  virtual void LeaveRead(int32_t session_id) noexcept = 0;

  // "Nil pointer occured" unless the table is open.
  void CheckActive() const;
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
};

}  // namespace engine
