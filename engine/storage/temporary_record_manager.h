// TemporaryRecordManager: the rows of a temporary table (a materialised query result). Rows are
// only appended; update and delete are not supported and return false.
//
// The first MaxCachedRecordCount() rows stay in a memory cache grown AllocRecordsBy() rows at a
// time; MaxCachedRecordCount() is a tenth of the free memory, in rows. Later rows are gathered
// into pages of RecordsPerPage() rows (at least 1) and each full page is written to a temporary
// file (prefix "DBT", created on first need, deleted with the manager or when the table is
// emptied). Page p of the file holds the rows cached + p x RecordsPerPage() onwards, at byte
// offset p x RecordsPerPage() x record size; the page being filled stays in memory. With
// temporary files disabled every row stays in the cache.
//
// A row's identifier is (row number from 0, 0); record numbers are row numbers + 1.
//
// File errors raise EngineException (kErrTemporaryFile) from reads, and make AddRecord return
// false with the rows as before. Callers hold the table's critical section. The Env must outlive
// the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/env.h"
#include "engine/storage/base_record_manager.h"
#include "engine/storage/temporary_stream.h"

namespace engine {

struct TemporaryRecordManagerOptions {
  // Rows per file page; 0 chooses as many as fill 64 KiB (at least 1).
  int32_t records_per_page = 0;
  // Cache growth step in rows (at least 1).
  int32_t alloc_records_by = 1000;
  bool disable_temp_files = false;
  // Free memory in bytes the cache share is computed from; unset: the Env's figure.
  std::optional<uint64_t> free_memory;
};

class TemporaryRecordManager : public BaseRecordManager {
 public:
  // A record size below 1 raises "Invalid record size = 0".
  TemporaryRecordManager(Env* env, int32_t record_buffer_size,
                         const TemporaryRecordManagerOptions& options = {});
  ~TemporaryRecordManager() override;

  // Rows kept in the cache for `free_memory` bytes of free memory and rows of `record_size`
  // bytes: (free_memory div 10) div record_size.
  static int64_t MaxCachedRecordCountFor(uint64_t free_memory, int32_t record_size);

  void Empty(int32_t session_id) override;
  bool AddRecord(int32_t session_id, const uint8_t* record_buffer, PageItemID* record_id) override;
  // Not supported: false, nothing changes.
  bool UpdateRecord(int32_t session_id, const uint8_t* record_buffer,
                    const PageItemID& record_id) override;
  // Not supported: false, nothing changes.
  bool DeleteRecord(int32_t session_id, const PageItemID& record_id) override;
  void GetRecordBuffer(int32_t session_id, NavigationInfo* navigation_info) override;
  int CompareRecordID(const PageItemID& id1, const PageItemID& id2) const override;
  // The exact record number: row number + 1.
  int64_t GetApproximateRecNo(int32_t session_id, const PageItemID& record_id) override;
  int64_t RecordIDToBitNo(const PageItemID& record_id) const override;
  PageItemID BitNoToRecordID(int64_t bit_no) const override;

  // Takes back the row added last, as if it had never been added (row count and change counter
  // as before): the table data's undo of an insert whose index entries failed. False, with the
  // rows unchanged, when there is no row or its file page cannot be read back.
  bool RemoveLastRecord();

  // Copies row `row_no` (0-based) into `buffer`; false when there is no such row.
  bool ReadRecord(int64_t row_no, uint8_t* buffer);

  int32_t RecordsPerPage() const { return records_per_page_; }
  int64_t MaxCachedRecordCount() const { return max_cached_record_count_; }
  int64_t CachedRecordCount() const { return cached_record_count_; }
  int32_t AllocRecordsBy() const { return alloc_records_by_; }
  bool DisableTempFiles() const { return disable_temp_files_; }
  bool HasTempPageFile() const { return temp_page_file_ != nullptr; }
  std::string TempPageFileName() const;

 private:
  // Writes the full page being filled as file page `written_page_count_`.
  void FlushTempPage();
  FileStream& TempPageFile();

  Env* env_;
  int32_t records_per_page_;
  int64_t page_size_;  // records_per_page_ x record size
  int64_t cached_record_count_ = 0;
  std::vector<uint8_t> cache_;
  int64_t allocated_record_count_ = 0;  // rows the cache has room for
  std::vector<uint8_t> temp_page_;      // the page being filled
  int32_t temp_page_record_count_ = 0;
  int64_t written_page_count_ = 0;
  std::unique_ptr<FileStream> temp_page_file_;
  std::vector<uint8_t> read_page_;  // the file page read last
  int64_t read_page_no_ = -1;
  int64_t max_cached_record_count_;
  int32_t alloc_records_by_;
  bool disable_temp_files_;
};

}  // namespace engine
