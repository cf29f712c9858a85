// MemoryTableData: a table of the in-memory database (see local_table_data.h for what it shares
// with temporary tables).
//
// Its indexes live in a MemoryPageManager, its rows in a MemoryRecordManager and its BLOB values
// in memory blocks linked from the record (MemoryBlobManager: a 12-byte prefix, Int32 NumBlocks
// and Int64 UncompressedSize, then the stored compressed-stream bytes; an empty value sets the
// field NULL). Temporary files are always disabled. Rows are inserted, updated and deleted; an
// update or delete of a row that is deleted or unknown is refused ("Cannot update record" /
// "Cannot delete record") before anything changes.
//
// Stream form of a whole table (SaveToStream / LoadFromStream), all integers little-endian:
//   Int64 definitions size N, then N bytes: the field, index and constraint definitions in their
//     persisted form (temporary indexes are not saved)
//   Int64 counters size M, then M bytes: the auto-increment counters (Int32 count = the field
//     count, then one Int64 per field)
//   the page store (MemoryPageManager's form)
//   the rows (MemoryRecordManager's form)
//   the BLOB values (MemoryBlobManager's form)
// Loading builds a complete new table from the stream, checks every count and size against the
// stream and the parts against each other (the rows' size against the definitions, every
// index's root against the page store), and only then replaces the table; a stream that does
// not fit raises and leaves the table as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/storage/local_table_data.h"
#include "engine/storage/memory_page_manager.h"
#include "engine/storage/memory_record_manager.h"

namespace engine {

class MemoryTableData final : public LocalTableData {
 public:
  MemoryTableData(LocalDatabaseData* database, std::string table_name,
                  int32_t alloc_records_by = kDefaultAllocRecordsBy);
  ~MemoryTableData() override;

  // REQUIRES: the table exists ("Nil pointer occured" otherwise).
  void SaveToStream(Stream& stream);
  // The table need not exist before; it exists afterwards.
  void LoadFromStream(Stream& stream);

  MemoryPageManager* MemoryPages() const {
    return static_cast<MemoryPageManager*>(page_manager_.get());
  }
  MemoryRecordManager* MemoryRecords() const {
    return static_cast<MemoryRecordManager*>(record_manager_.get());
  }
  MemoryBlobManager* MemoryBlobs() const {
    return static_cast<MemoryBlobManager*>(blob_manager_.get());
  }
  // Rows of the stream loaded last (0 before any load).
  int64_t LoadedRecordCount() const { return loaded_record_count_; }
  int32_t AllocRecordsBy() const { return alloc_records_by_; }

 protected:
  std::unique_ptr<engine::PageManager> MakePageManager(TableCursor* cursor) override;
  std::unique_ptr<BaseRecordManager> MakeRecordManager(int32_t record_size) override;
  std::unique_ptr<LocalBlobManager> MakeBlobManager() override;

 private:
  int64_t loaded_record_count_ = 0;
  int32_t alloc_records_by_;
};

}  // namespace engine
