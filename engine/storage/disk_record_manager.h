// DiskRecordManager: the rows of a disk table, kept in fixed-slot record pages (SmallRecordPage)
// that the table's record page directory lists with their row counts.
//
// Its part of the table's persisted state (stored in files: do not change):
//   metadata stream     Int32 root page number of the record page directory
//   most-updated file   after the field manager's counters: Int32 TableState, Int32 row count
//                       (the low 32 bits; read back with the high half 0)
//
// A record page is trusted for reading (IsPageValid) when the database's header errors are
// suppressed, or the file is older than format 2.99, or the page's State is not above the wrap
// limit, its type is ptTableRecord and its ObjectID is this table. An untrusted page holds no
// rows of this table: reads pass over it and updates and deletes do not touch it.
//
// Row changes go to the session's pages (and page numbers are taken from the free-space maps at
// once). A change that fails leaves the manager's counters as they were; pages it already
// changed stay in the session's dirty list, and the caller cancels the session's changes.
//
// Ownership: owns its record page directory and one scratch stored-record buffer; the page
// manager, the field manager and the most-updated file belong to the table data and outlive the
// manager. Callers hold the table's critical section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/pager/internal_file.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/base_record_manager.h"
#include "engine/storage/record_page_directory.h"
#include "engine/storage/small_record_page.h"

namespace engine {

class Stream;

class DiskRecordManager : public BaseRecordManager {
 public:
  DiskRecordManager(DiskPageManager* page_manager, int32_t table_id,
                    InternalDBTransactedAccessFile* most_updated_file,
                    BaseFieldManager* field_manager,
                    std::unique_ptr<RecordPageDirectory> record_page_index);

  // Takes the record sizes, computes the slots per page (raising "Cannot create table. Record is
  // too large to fit in current database page. ..." when not even one fits), hands that to the
  // directory and resets the row count and TableState to 0.
  void Init(int32_t record_buffer_size, int32_t disk_record_buffer_size);

  // ---- persisted state ----
  void LoadMostUpdated(const uint8_t* buffer, size_t size, size_t* offset);
  void SaveMostUpdated(std::vector<uint8_t>* buffer) const;
  // The whole most-updated file: the field manager's counters, then this manager's part. A file
  // whose content does not hold both raises "Invalid table header data" and changes nothing.
  void ReadMostUpdatedFile(int32_t session_id);
  void WriteMostUpdatedFile(int32_t session_id);
  void LoadMetadata(Stream& stream);
  void SaveMetadata(Stream& stream) const;

  // ---- the directory ----
  void CreateRecordPageIndex(int32_t session_id);
  // Empties the table, then drops the directory.
  void Delete(int32_t session_id);
  // Repair: builds a new directory from a scan of every page of the file and takes the row count
  // from it. A page counts when it is in use in the free-space maps, readable, of type
  // ptTableRecord, owned by this table and trusted (IsPageValid), and holds rows; unreadable
  // pages are passed over, a failure of the directory is raised. The old directory's pages are
  // left as they are (it may be the damaged part). The caller saves the new root with the
  // metadata and the counters with the most-updated file.
  void RebuildRecordPageIndex(int32_t session_id);
  // Raises unless the directory's rows add up to the row count.
  void ValidateRecordPageIndex(int32_t session_id);

  // ---- record numbers (1-based) ----
  void SetRecNo(int32_t session_id, PageItemID* record_id, int64_t rec_no);
  int64_t GetRecNo(int32_t session_id, const PageItemID& record_id);

  // ---- row operations ----
  void Empty(int32_t session_id) override;
  bool AddRecord(int32_t session_id, const uint8_t* record_buffer, PageItemID* record_id) override;
  bool UpdateRecord(int32_t session_id, const uint8_t* record_buffer,
                    const PageItemID& record_id) override;
  bool DeleteRecord(int32_t session_id, const PageItemID& record_id) override;
  void GetRecordBuffer(int32_t session_id, NavigationInfo* navigation_info) override;
  int CompareRecordID(const PageItemID& id1, const PageItemID& id2) const override;
  // The row count divided by 2, for every row: a disk table has no cheap exact position.
  int64_t GetApproximateRecNo(int32_t session_id, const PageItemID& record_id) override;

  // ---- record bits: bit = page number x slots per page + slot ----
  int64_t RecordIDToBitNo(const PageItemID& record_id) const override;
  PageItemID BitNoToRecordID(int64_t bit_no) const override;
  // Bits needed for every row: (last record page number + 1) x slots per page.
  int64_t GetRecordBitCount(int32_t session_id);

  bool IsPageValid(const Page* page) const;
  int32_t MaxRecordsOnPage() const { return max_records_on_page_; }
  int32_t DiskRecordBufferSize() const { return disk_record_buffer_size_; }
  int32_t TableID() const { return table_id_; }
  RecordPageDirectory* RecordPageIndex() const { return record_page_index_.get(); }
  // For the most-updated loading of the table data, which reloads the counters.
  void SetCounters(int64_t record_count, int32_t table_state) {
    record_count_ = record_count;
    table_state_ = table_state;
  }

 private:
  void CheckInitialised() const;
  PinnedPage FetchRecordPage(int32_t session_id, int32_t page_no);
  // Reads the row of `slot` on `page` into the scratch buffer.
  void ReadSlot(const SmallRecordPage& page, int32_t slot);
  // Navigation steps. Each leaves the row found in the scratch buffer and its identifier in
  // `*found`, or returns false at the end of the table.
  bool FirstRow(int32_t session_id, PageItemID* found);
  bool LastRow(int32_t session_id, PageItemID* found);
  bool NextRow(int32_t session_id, const PageItemID& current, PageItemID* found);
  bool PriorRow(int32_t session_id, const PageItemID& current, PageItemID* found);
  bool CurrentRow(int32_t session_id, const PageItemID& current);
  // From directory page `page_no` on (including it), the first / last row of the first valid
  // page met walking forward / backward.
  bool FirstRowFrom(int32_t session_id, int32_t page_no, PageItemID* found);
  bool LastRowFrom(int32_t session_id, int32_t page_no, PageItemID* found);

  DiskPageManager* page_manager_;
  int32_t table_id_;
  InternalDBTransactedAccessFile* most_updated_file_;
  BaseFieldManager* field_manager_;
  std::unique_ptr<RecordPageDirectory> record_page_index_;
  int32_t max_records_on_page_ = 0;
  int32_t disk_record_buffer_size_ = 0;
  std::vector<uint8_t> disk_buffer_;  // the scratch stored record
  std::vector<uint8_t> undo_buffer_;  // a slot's bytes before an add overwrote them
};

}  // namespace engine
