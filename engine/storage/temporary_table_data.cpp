/*
 * Supplies the temporary table's row, index and BLOB stores to LocalTableData through its factory
 * overrides, and refuses row changes. MakePageManager stores the creating cursor's
 * disable-temp-files setting in disable_temp_files_. MakeRecordManager and MakeBlobManager only
 * read that stored flag, so they depend on MakePageManager having run first. The table's options
 * are passed on to each store.
 */
#include "engine/storage/temporary_table_data.h"

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

TemporaryTableData::~TemporaryTableData() = default;

std::unique_ptr<engine::PageManager> TemporaryTableData::MakePageManager(TableCursor* cursor) {
  disable_temp_files_ = cursor->DisableTempFiles();
  Env* env = database_->GetEnv();
  // A fixed free-memory figure from the options wins; without one the page manager uses the Env's
  // figure.
  if (options_.free_memory.has_value()) {
    return std::make_unique<TemporaryPageManager>(env, disable_temp_files_, *options_.free_memory);
  }
  return std::make_unique<TemporaryPageManager>(env, disable_temp_files_);
}

std::unique_ptr<BaseRecordManager> TemporaryTableData::MakeRecordManager(int32_t record_size) {
  TemporaryRecordManagerOptions options;
  // Copies the table options field by field into the record manager's own options, along with the
  // flag stored by MakePageManager.
  options.records_per_page = options_.records_per_page;
  options.alloc_records_by = options_.alloc_records_by;
  options.disable_temp_files = disable_temp_files_;
  options.free_memory = options_.free_memory;
  return std::make_unique<TemporaryRecordManager>(database_->GetEnv(), record_size, options);
}

std::unique_ptr<LocalBlobManager> TemporaryTableData::MakeBlobManager() {
  return std::make_unique<TemporaryBlobManager>(field_manager_.get(), database_->GetEnv(),
                                                disable_temp_files_, options_.blob_memory_limit);
}

bool TemporaryTableData::RemoveAddedRecord(int32_t, const PageItemID& record_id) {
  // This is the undo of an insert. Only the last row can be taken back: with 5 rows only page_no 4
  // is accepted, and any other identifier returns false with nothing changed.
  TemporaryRecordManager* rows = TemporaryRecords();
  // Rows are only appended: the row just added is the last one.
  if (record_id.page_no != rows->RecordCount() - 1) return false;
  return rows->RemoveLastRecord();
}

void TemporaryTableData::UpdateRecord(TableCursor* cursor) {
  // The cursor and activity checks run before the refusal, so an invalid cursor or inactive table
  // reports its own error. The database lock is released as the exception unwinds.
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  throw EngineException(memory_error::kTemporaryRowChange, "Cannot update record");
}

void TemporaryTableData::DeleteRecord(TableCursor* cursor) {
  CheckCursor(cursor);
  DatabaseLockGuard lock(database_);
  CheckActive();
  throw EngineException(memory_error::kTemporaryRowChange, "Cannot delete record");
}

// The temporary database's table factory lives with the table kind it makes, so that the
// database object does not depend on it.
std::unique_ptr<TableData> TemporaryDatabaseData::CreateTableData(const std::string& table_name) {
  // Each table made here gets the default TemporaryTableOptions.
  return std::make_unique<TemporaryTableData>(this, table_name);
}

}  // namespace engine
