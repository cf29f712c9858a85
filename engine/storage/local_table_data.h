// LocalTableData: what in-memory tables (MemoryTableData) and temporary tables
// (TemporaryTableData) share. Neither touches a database file: the definitions, the rows, the
// BLOB values and the index pages live in the table's own stores, made when the table is created
// and kept, whatever cursors come and go, until it is dropped or the object goes.
//
//   MemoryTableData     a MemoryPageManager for its indexes, a MemoryRecordManager for its rows,
//                       BLOB values in memory blocks (MemoryBlobManager); temporary files are
//                       always disabled. Rows are inserted, updated and deleted.
//   TemporaryTableData  a TemporaryPageManager for its indexes, a TemporaryRecordManager for its
//                       rows, BLOB values in a temporary BLOB stream (TemporaryBlobManager); each
//                       spills to a "DBT" temporary file beyond its memory share unless
//                       temporary files are disabled, and every such file is deleted when the
//                       table is dropped or the object goes. Rows are only inserted.
//
// Row changes run through TableData's pipeline (table_data.h) and the page store's changes are
// applied (see kLocalApplyEvery) unless the cursor is in batch-update mode. The stores cannot roll
// back a change already made (see MemoryPageManager), so a row change that fails part-way puts the
// row back where that is possible, takes back the BLOB values it stored and rebuilds every index
// from the rows; the page changes are applied, never cancelled (cancelling would hand out again
// pages the indexes still use).
//
// Ownership: owns its stores and managers; its database outlives it; cursors are listed, not
// owned. Callers need not hold the critical section: every operation takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/local_blob_manager.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/table_data.h"

namespace engine {

// Row changes leave the page store's changes with the session until this many pages are dirty
// (or a page was removed); commits, cancels, rollbacks and definition changes apply at once.
inline constexpr int32_t kLocalApplyEvery = 32;

class LocalTableData : public TableData {
 public:
  LocalTableData(LocalDatabaseData* database, std::string table_name)
      : TableData(database, std::move(table_name)), database_(database) {}
  ~LocalTableData() override;

  void ApplyChanges(int32_t session_id, bool in_transaction) override;
  // Applies as well: see the header.
  void CancelChanges(int32_t session_id, bool in_transaction) override;
  void CreateTable(TableCursor* cursor, const FieldDefs& field_defs,
                   const ConstraintDefs& constraint_defs, const IndexDefs& index_defs) override;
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

  bool Exclusive() const override { return exclusive_; }
  BlobStore* Blobs() const override { return blob_manager_.get(); }
  engine::PageManager* PageManager() const { return page_manager_.get(); }
  LocalBlobManager* BlobManager() const { return blob_manager_.get(); }
  // Rebuilds the temporary indexes whose stamp differs from the table's state (row changes do not
  // reach them; reads rebuild them first).
  void RebuildTemporaryIndexes(int32_t session_id) override;
  Index* UseIndex(int32_t session_id, int32_t index_id) override;

 protected:
  bool EnterRead(int32_t session_id) override;
  void LeaveRead(int32_t) noexcept override {}
  void EnterRowChange(int32_t) override {}
  void LeaveRowChange(int32_t) noexcept override {}
  void FinishRowChange(TableCursor* cursor, BlobRowWork* blobs) override;
  bool UndoRowChange(int32_t session_id, const RowChange& change) noexcept override;

  // The page store for the indexes (made before the definitions are installed).
  virtual std::unique_ptr<engine::PageManager> MakePageManager(TableCursor* cursor) = 0;
  // The row and BLOB stores for rows of `record_size` bytes (made after the definitions).
  virtual std::unique_ptr<BaseRecordManager> MakeRecordManager(int32_t record_size) = 0;
  virtual std::unique_ptr<LocalBlobManager> MakeBlobManager() = 0;
  // Takes back a row just added whose index entries failed; false when it cannot.
  virtual bool RemoveAddedRecord(int32_t session_id, const PageItemID& record_id) {
    return record_manager_->DeleteRecord(session_id, record_id);
  }

  // Makes the field, index and constraint managers over the page store.
  void MakeManagers();
  // Empties the rows and BLOBs, drops the indexes and frees every store (the table no longer
  // exists). Never raises.
  void FreeStores() noexcept;
  // Rebuilds every index from the rows after a row change failed part-way.
  void RebuildIndexesQuietly(int32_t session_id) noexcept;
  void SynchronizeTemporaryIndexes(int32_t session_id);
  void ApplyQuietly(int32_t session_id) noexcept;
  // The apply after a row change (see kLocalApplyEvery).
  void ApplyRowChanges(int32_t session_id);

  LocalDatabaseData* database_;
  std::unique_ptr<engine::PageManager> page_manager_;
  std::unique_ptr<BaseRecordManager> record_manager_;
  std::unique_ptr<LocalBlobManager> blob_manager_;
  bool exclusive_ = false;
};

}  // namespace engine
