// A table with BLOB fields in a disk database on an in-memory file behind a fault injector, kept
// the way the table data keeps it: a row of the table list, the metadata file (definitions, the
// record page directory's root, the BLOB page index root), the most-updated and lock files, the
// record manager and the BLOB manager. Values are posted through a temporary stream and a
// compressed stream as a cursor edit posts them, and read back the same way.
//
// Fields: 0 "Id" integer, 1 "Data" BLOB, 2 "Text" memo; the BLOB fields' codec, mode and block
// size come from the constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/metadata/compression_algorithm.h"
#include "engine/pager/disk_database_data.h"
#include "engine/pager/internal_file.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/btree/record_index.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/database_check.h"
#include "engine/storage/disk_blob_manager.h"
#include "engine/storage/disk_record_manager.h"

namespace engine::testing {

struct BlobCodec {
  CompressionAlgorithm algorithm = acaNone;
  uint8_t mode = 0;
  int32_t block_size = 4096;
};

class BlobTable : public IndexTableRows {
 public:
  static constexpr int32_t kSession = 0;
  static constexpr int kData = 1;
  static constexpr int kText = 2;

  // The database file is `file` in `base` (default: "/blobs.abs" in the table's own memory Env).
  explicit BlobTable(BlobCodec codec = {}, uint16_t page_size = 1024, Env* base = nullptr,
                     std::string file = "/blobs.abs");
  ~BlobTable();

  // Creates the database and the table and commits; Reopen closes and opens it from the file.
  void Create();
  void Reopen();
  // Disconnects and closes the file (Reopen opens it again).
  void Close();
  // Drops every object without disconnecting or rolling back first, as a process that died
  // leaves the file (with a simulated crash, whatever they still write does not reach it).
  void Abandon();
  void Commit();
  // What the table data does after a failed change: the session's pages are dropped, the
  // counters read again.
  void Rollback();

  std::vector<uint8_t> NewRow() const;
  void SetId(std::vector<uint8_t>& row, int32_t id) const;
  int32_t GetId(const std::vector<uint8_t>& row) const;
  // Posts a value into the row's cache (as a cursor edit does): the field's compressed stream
  // over a temporary stream, its stored bytes handed to the BLOB manager.
  void PostValue(std::vector<uint8_t>& row, int field_no, const std::vector<uint8_t>& value);
  // Reads the field's value through a compressed stream (from the cache or the pages).
  std::vector<uint8_t> ReadValue(std::vector<uint8_t>& row, int field_no);

  // Row changes as the table data makes them: BLOBs first, then the record.
  PageItemID Insert(std::vector<uint8_t>& row);
  void Update(std::vector<uint8_t>& row, const PageItemID& id);
  void Delete(const PageItemID& id);
  // The stored row (no cache entries linked).
  std::vector<uint8_t> Read(const PageItemID& id);
  // Every row in physical order.
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> Scan();
  // The rows as the BLOB manager walks them (Empty, Delete).
  void ForEachRow(int32_t session_id,
                  const std::function<void(const PageItemID& record_id,
                                           const uint8_t* record_buffer)>& visit) override;

  DatabaseCheckReport Check();
  // Pages the free-space maps hold as used.
  int32_t UsedPageCount();

  // Set before Create: the file is opened with no sharing (allocations batched until commits,
  // new pages written early once the session holds kExclusiveSpillPages dirty pages).
  bool exclusive = false;
  // Set before Create or Reopen: the file is opened in multi-user mode (sessions get the slots
  // the sessions file hands out; allocations reach the maps at once and are recorded).
  bool multi_user = false;
  // Set before Create or Reopen: early writes of a large transaction's pages from this many
  // dirty pages on (0: the page manager's default).
  int32_t spill_pages = 0;
  // The session of the connection (kSession unless multi-user).
  int32_t session = kSession;
  static constexpr int32_t kExclusiveSpillPages = 32;
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults;
  const std::string path;
  BlobCodec codec;
  uint16_t page_size;

  std::unique_ptr<DiskDatabaseData> data;
  DiskPageManager* pm = nullptr;
  std::unique_ptr<InternalDBTransactedAccessFile> metadata;
  std::unique_ptr<InternalDBTransactedAccessFile> most_updated;
  std::unique_ptr<BaseFieldManager> fields;
  std::unique_ptr<DiskRecordManager> records;
  std::unique_ptr<DiskBlobManager> blobs;
  int32_t table_id = -1;
  int32_t locks_start = -1;
  int32_t metadata_start = -1;
  int32_t most_updated_start = -1;

 private:
  void Connect();
  void BuildManagers();
  void SaveMetadata();
};

}  // namespace engine::testing
