// TemporaryTableData: a work table of the temporary database, such as a materialised query
// result (see local_table_data.h for what it shares with in-memory tables).
//
// Creating it requires fields ("Error creating table - no fields were specified") and makes its
// TemporaryPageManager (the indexes), then installs the definitions, makes its
// TemporaryRecordManager (the rows) and its temporary BLOB stream, builds the defined indexes
// and, outside a transaction, applies the page store's changes. Rows are only inserted: update
// and delete raise ("Cannot update record" / "Cannot delete record") and change nothing. BLOB
// values are appended to the BLOB stream as the 20-byte descriptor followed by the stored bytes.
//
// Each store keeps a tenth of the free memory and spills the rest to a "DBT" temporary file
// unless the creating cursor disabled temporary files. Dropping the table, or destroying the
// object, empties it, drops its indexes, frees its page store and deletes every such file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/storage/local_table_data.h"
#include "engine/storage/temporary_page_manager.h"
#include "engine/storage/temporary_record_manager.h"

namespace engine {

struct TemporaryTableOptions {
  // Rows per page of the row file; 0 chooses (see TemporaryRecordManagerOptions).
  int32_t records_per_page = 0;
  int32_t alloc_records_by = 1000;
  // Free memory in bytes the memory shares are computed from; unset: the Env's figure.
  std::optional<uint64_t> free_memory;
  // Bytes of BLOB values kept in memory before the BLOB stream spills to its file.
  int64_t blob_memory_limit = kTemporaryStreamMemoryLimit;
};

class TemporaryTableData final : public LocalTableData {
 public:
  TemporaryTableData(LocalDatabaseData* database, std::string table_name,
                     const TemporaryTableOptions& options = {})
      : LocalTableData(database, std::move(table_name)), options_(options) {}
  ~TemporaryTableData() override;

  // Not supported: raise and change nothing.
  void UpdateRecord(TableCursor* cursor) override;
  void DeleteRecord(TableCursor* cursor) override;

  TemporaryPageManager* TemporaryPages() const {
    return static_cast<TemporaryPageManager*>(page_manager_.get());
  }
  TemporaryRecordManager* TemporaryRecords() const {
    return static_cast<TemporaryRecordManager*>(record_manager_.get());
  }
  TemporaryBlobManager* TemporaryBlobs() const {
    return static_cast<TemporaryBlobManager*>(blob_manager_.get());
  }
  int32_t RecordsPerPage() const { return options_.records_per_page; }
  int32_t AllocRecordsBy() const { return options_.alloc_records_by; }

 protected:
  std::unique_ptr<engine::PageManager> MakePageManager(TableCursor* cursor) override;
  std::unique_ptr<BaseRecordManager> MakeRecordManager(int32_t record_size) override;
  std::unique_ptr<LocalBlobManager> MakeBlobManager() override;
  bool RemoveAddedRecord(int32_t session_id, const PageItemID& record_id) override;

 private:
  TemporaryTableOptions options_;
};

}  // namespace engine
