// MemoryRecordManager: the rows of an in-memory table.
//
// All rows sit in one contiguous array of memory record buffers, grown AllocRecordsBy() rows at a
// time, with a parallel bit array of deleted flags (bit set = deleted). A row's identifier is
// (row index, 0). New rows go after the last row (index 0 in an empty table), so the indexes of
// deleted rows are not reused while the table has rows. FirstRecordID() / LastRecordID() are the
// first and last rows not deleted; both are -1 while the table is empty. Reading walks row
// indexes from first to last, skipping deleted rows; record numbers count the rows not deleted.
//
// Update and delete refuse (return false) a row outside first .. last or a deleted one.
//
// Stream form of the rows (SaveToStream / LoadFromStream), all integers little-endian:
//   Int32 record buffer size  Int32 last row index L (-1 when empty)  Int64 row count
//   Int32 TableState  the deleted flags of rows 0 .. L: ceil((L + 1) / 8) bytes, bit i of byte
//   i div 8 (least significant first) set = deleted  (L + 1) record buffers
// Row identifiers survive the round trip, so indexes kept beside the rows stay valid. Loading
// checks every count and size against the stream and the others before it allocates anything; a
// stream that does not fit raises and leaves the rows as they were.
//
// Callers hold the table's critical section for every call. The session argument is unused:
// in-memory rows have no per-session isolation.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/base_record_manager.h"
#include "engine/types/stream.h"

namespace engine {

inline constexpr int32_t kDefaultAllocRecordsBy = 1000;

class MemoryRecordManager : public BaseRecordManager {
 public:
  // A record size below 1 raises "Invalid record size = 0"; an allocation step below 1 is taken
  // as 1.
  explicit MemoryRecordManager(int32_t record_buffer_size,
                               int32_t alloc_records_by = kDefaultAllocRecordsBy);

  void Empty(int32_t session_id) override;
  bool AddRecord(int32_t session_id, const uint8_t* record_buffer, PageItemID* record_id) override;
  bool UpdateRecord(int32_t session_id, const uint8_t* record_buffer,
                    const PageItemID& record_id) override;
  bool DeleteRecord(int32_t session_id, const PageItemID& record_id) override;
  void GetRecordBuffer(int32_t session_id, NavigationInfo* navigation_info) override;
  int CompareRecordID(const PageItemID& id1, const PageItemID& id2) const override;
  // The exact 1-based record number (see GetRecNo).
  int64_t GetApproximateRecNo(int32_t session_id, const PageItemID& record_id) override;
  int64_t RecordIDToBitNo(const PageItemID& record_id) const override;
  PageItemID BitNoToRecordID(int64_t bit_no) const override;

  // 1-based rank of the row among the rows not deleted; -1 for a deleted or unknown row.
  int64_t GetRecNo(const PageItemID& record_id) const;
  // The row of 1-based record number `rec_no`; false when there is none.
  bool SetRecNo(int64_t rec_no, PageItemID* record_id) const;
  // Whether the row exists and is not deleted.
  bool IsRecordPresent(const PageItemID& record_id) const;

  void SaveToStream(Stream& stream) const;
  void LoadFromStream(Stream& stream);

  int32_t FirstRecordID() const { return first_record_id_; }
  int32_t LastRecordID() const { return last_record_id_; }
  int32_t AllocatedRecordCount() const { return allocated_record_count_; }
  int32_t AllocRecordsBy() const { return alloc_records_by_; }

 private:
  bool IsDeleted(int32_t index) const {
    return (delete_flag_buffer_[static_cast<size_t>(index) / 8] >> (index % 8)) & 1;
  }
  void SetDeleted(int32_t index, bool deleted);
  // Makes room for row `index`.
  void Reserve(int32_t index);
  // The row index `rec_no` rows into the table, walking the deleted flags a byte at a time.
  int32_t IndexOfRecNo(int64_t rec_no) const;
  const uint8_t* Row(int32_t index) const {
    return record_buffer_.data() + static_cast<size_t>(index) * record_buffer_size_;
  }
  uint8_t* Row(int32_t index) {
    return record_buffer_.data() + static_cast<size_t>(index) * record_buffer_size_;
  }

  std::vector<uint8_t> record_buffer_;
  std::vector<uint8_t> delete_flag_buffer_;
  int32_t allocated_record_count_ = 0;
  int32_t alloc_records_by_;
  int32_t first_record_id_ = -1;
  int32_t last_record_id_ = -1;
  bool no_records_deleted_ = true;  // no row in first .. last is deleted
};

}  // namespace engine
