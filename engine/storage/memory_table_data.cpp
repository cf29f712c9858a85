/*
 * Makes an in-memory table. It supplies the memory page, row and blob managers that the shared
 * table code builds on, and it saves and loads the whole table through one stream. The stream
 * holds a size-prefixed section of field, index and constraint definitions, then a size-prefixed
 * section of auto-increment counters, then the page store, the rows and the blobs. LoadFromStream
 * builds every manager aside in that same order and checks it. Only after all checks pass does it
 * free the old stores and swap the new ones in. The database's table factory is defined here too.
 */
#include "engine/storage/memory_table_data.h"

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

[[noreturn]] void InvalidTableStream(const char* what) {
  throw EngineException(memory_error::kInvalidTableStream, "Invalid memory table stream: %s",
                        {what});
}

// Section layout: an Int64 little-endian byte count, then the bytes.
void WriteSection(Stream& stream, const std::vector<uint8_t>& bytes) {
  uint8_t size[8];
  StoreLE<int64_t>(size, static_cast<int64_t>(bytes.size()));
  WriteBufferChecked(stream, size, sizeof size, memory_error::kStoreStreamWrite);
  WriteBufferChecked(stream, bytes.data(), static_cast<int64_t>(bytes.size()),
                     memory_error::kStoreStreamWrite);
}

std::vector<uint8_t> ReadSection(Stream& stream) {
  uint8_t size_bytes[8];
  ReadBufferChecked(stream, size_bytes, sizeof size_bytes, memory_error::kStoreStreamRead);
  const int64_t size = LoadLE<int64_t>(size_bytes);
  // The section size is checked against the bytes left in the stream before the vector is
  // allocated.
  const int64_t available = stream.Size() - stream.Position();
  if (size < 0 || size > available) {
    throw EngineException(memory_error::kStoreStreamRead,
                          "Cannot read from stream. Position = %d, Stream size = %d, Block size "
                          "= %d, Bytes Read = %d",
                          {stream.Position(), stream.Size(), size, available});
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  ReadBufferChecked(stream, bytes.data(), size, memory_error::kStoreStreamRead);
  return bytes;
}

}  // namespace

MemoryTableData::MemoryTableData(LocalDatabaseData* database, std::string table_name,
                                 int32_t alloc_records_by)
    : LocalTableData(database, std::move(table_name)),
      alloc_records_by_(alloc_records_by < 1 ? 1 : alloc_records_by) {
  disable_temp_files_ = true;
}

MemoryTableData::~MemoryTableData() = default;

std::unique_ptr<engine::PageManager> MemoryTableData::MakePageManager(TableCursor*) {
  disable_temp_files_ = true;
  // A new MemoryPageManager each time, with disable_temp_files_ set again whichever constructor
  // path came first.
  return std::make_unique<MemoryPageManager>();
}

std::unique_ptr<BaseRecordManager> MemoryTableData::MakeRecordManager(int32_t record_size) {
  return std::make_unique<MemoryRecordManager>(record_size, alloc_records_by_);
}

std::unique_ptr<LocalBlobManager> MemoryTableData::MakeBlobManager() {
  return std::make_unique<MemoryBlobManager>(field_manager_.get());
}

void MemoryTableData::SaveToStream(Stream& stream) {
  DatabaseLockGuard lock(database_);
  // Definitions, counters, pages, rows and blobs are written in exactly the order LoadFromStream
  // reads them.
  CheckActive();
  MemoryStream definitions;
  field_manager_->SaveMetadata(definitions);
  index_manager_->SaveMetadata(definitions);
  constraint_manager_->SaveMetadata(definitions);
  // All three kinds of definitions share one section, so the loader can check that every byte of
  // it was consumed.
  WriteSection(stream, definitions.Bytes());
  std::vector<uint8_t> counters;
  field_manager_->SaveMostUpdated(&counters);
  WriteSection(stream, counters);
  page_manager_->SaveToStream(stream);
  MemoryRecords()->SaveToStream(stream);
  MemoryBlobs()->SaveToStream(stream);
}

void MemoryTableData::LoadFromStream(Stream& stream) {
  DatabaseLockGuard lock(database_);
  // Everything is built aside and checked before the table changes.
  MemoryStream definitions(ReadSection(stream));
  auto fields = std::make_unique<BaseFieldManager>();
  fields->LoadMetadata(definitions);
  if (fields->FieldCount() == 0) InvalidTableStream("no fields");
  auto pages = std::make_unique<MemoryPageManager>();
  auto indexes =
      std::make_unique<BaseIndexManager>(pages.get(), pages.get(), fields.get(), this, this);
  indexes->LoadMetadata(definitions);
  auto constraints = std::make_unique<BaseConstraintManager>(this);
  constraints->LoadMetadata(definitions);
  // Bytes left over after constraints mean the definitions did not match the section size.
  if (definitions.Position() != definitions.Size()) InvalidTableStream("definitions size");

  const std::vector<uint8_t> counters = ReadSection(stream);
  size_t offset = 0;
  fields->LoadMostUpdated(counters.data(), counters.size(), &offset);
  // The counters section must be consumed exactly and hold one value per field.
  if (offset != counters.size() ||
      fields->LastAutoIncValues().size() != static_cast<size_t>(fields->FieldCount())) {
    InvalidTableStream("auto-increment counters");
  }

  pages->LoadFromStream(stream);
  auto rows =
      std::make_unique<MemoryRecordManager>(fields->GetMemoryRecordBufferSize(), alloc_records_by_);
  rows->LoadFromStream(stream);
  auto blobs = std::make_unique<MemoryBlobManager>(fields.get());
  blobs->LoadFromStream(stream);

  // Each index must be non-temporary, with its root in a page allocated in the loaded store,
  // before OpenAllIndexes reads it.
  for (int i = 0; i < indexes->IndexDefs().Count(); ++i) {
    const IndexDef* def = indexes->IndexDefs().GetIndexDef(i);
    if (def->Temporary() || !pages->IsPageAllocated(def->RootPageNo())) {
      InvalidTableStream("index root not in the page store");
    }
  }
  indexes->OpenAllIndexes();

  // The new table replaces the old one; cursors keep their places only by row identifier.
  FreeStores();
  page_manager_ = std::move(pages);
  field_manager_ = std::move(fields);
  index_manager_ = std::move(indexes);
  constraint_manager_ = std::move(constraints);
  // The record count is taken before the move, since rows is null afterwards.
  loaded_record_count_ = rows->RecordCount();
  record_manager_ = std::move(rows);
  blob_manager_ = std::move(blobs);
  CacheLayout();
  active_ = true;
}

// The in-memory database's table factory lives with the table kind it makes, so that the
// database object does not depend on it.
std::unique_ptr<TableData> MemoryDatabaseData::CreateTableData(const std::string& table_name) {
  // Each table of an in-memory database is a MemoryTableData.
  return std::make_unique<MemoryTableData>(this, table_name);
}

MemoryTableData* MemoryDatabaseData::FindOrCreateMemoryTableData(const std::string& table_name) {
  // Every table object of this database comes from CreateTableData above.
  return static_cast<MemoryTableData*>(FindOrCreateTableData(table_name));
}

}  // namespace engine
