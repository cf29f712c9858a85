// BaseRecordManager: the rows of one table, as the table data reaches them: add, update, delete
// and read by record identifier, walking in physical order, and the table's row count and change
// counter.
//
// Record identifiers (PageItemID) order by page number, then item number. The change counter
// (TableState) moves with every successful add, update and delete and goes back to 0 when the
// table is emptied; only equality with a remembered value is ever tested, so it wraps.
//
// Callers hold the table's critical section (and, between processes, the table locks) for every
// call. Disk tables rely on the page cache's per-session isolation: a session sees its own
// uncommitted rows, other sessions see them after the commit.
#pragma once

#include <cstdint>

#include "engine/btree/get_record_mode.h"
#include "engine/pager/page.h"

namespace engine {


// One navigation step: where the caller stands and which way it moves, and what it found.
// FirstPosition / LastPosition mean "before the first row" / "after the last row" and take
// precedence over RecordID; a successful read clears both and leaves the row's identifier in
// RecordID.
struct NavigationInfo {
  GetRecordMode get_record_mode = grmNext;
  int32_t index_id = -1;
  PageItemID record_id;
  uint8_t* record_buffer = nullptr;  // memory record buffer to fill, or null
  bool first_position = false;
  bool last_position = false;
  GetRecordResult get_record_result = grrOK;
};

// The change counter after one more change.
inline int32_t NextTableState(int32_t table_state) {
  return static_cast<int32_t>(static_cast<uint32_t>(table_state) + 1u);
}

class BaseRecordManager {
 public:
  virtual ~BaseRecordManager() = default;

  // Removes every row; the change counter and the row count go back to 0.
  virtual void Empty(int32_t session_id) = 0;
  // Stores a new row from a memory record buffer. Returns false, with the table as before in
  // memory, when any step failed; the caller then cancels the session's page changes.
  virtual bool AddRecord(int32_t session_id, const uint8_t* record_buffer,
                         PageItemID* record_id) = 0;
  // Overwrites the row in place; false when there is no such row.
  virtual bool UpdateRecord(int32_t session_id, const uint8_t* record_buffer,
                            const PageItemID& record_id) = 0;
  // Removes the row; false when there is no such row.
  virtual bool DeleteRecord(int32_t session_id, const PageItemID& record_id) = 0;
  // Reads the current, next or prior row (see NavigationInfo).
  virtual void GetRecordBuffer(int32_t session_id, NavigationInfo* navigation_info) = 0;
  // -1, 0 or 1 as id1 sorts before, with or after id2.
  virtual int CompareRecordID(const PageItemID& id1, const PageItemID& id2) const = 0;
  // A cheap estimate of the row's 1-based record number.
  virtual int64_t GetApproximateRecNo(int32_t session_id, const PageItemID& record_id) = 0;
  // The row's bit in a record bitmap and back (see RecordBitmap).
  virtual int64_t RecordIDToBitNo(const PageItemID& record_id) const = 0;
  virtual PageItemID BitNoToRecordID(int64_t bit_no) const = 0;

  int64_t RecordCount() const { return record_count_; }
  int32_t TableState() const { return table_state_; }
  int32_t RecordBufferSize() const { return record_buffer_size_; }

 protected:
  int64_t record_count_ = 0;
  int32_t table_state_ = 0;
  int32_t record_buffer_size_ = 0;
};

}  // namespace engine
