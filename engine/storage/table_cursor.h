// TableCursor: what the table data needs of a cursor that has a table open.
//
// Cursors live in the front (sessions, datasets); the table data sees them only through this
// class: the cursor's session and its settings, its two record buffers (the current row as read,
// and the row being inserted or the new version of the row being updated), the current record
// identifier with its position flags, the cursor's record bitmap, and the test whether a row
// belongs to the cursor's view. The front derives its cursor from it; tests use it directly.
//
// Ownership: the cursor owns its buffers and its bitmap. The table data keeps a pointer to every
// cursor that has the table open (its cursor list) from OpenTable to CloseTable; the cursor must
// close the table before it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/page.h"
#include "engine/storage/record_bitmap.h"
#include "engine/storage/record_view.h"
#include "engine/storage/session_sequence_values.h"

namespace engine {

class TableCursor {
 public:
  TableCursor(int32_t session_id, std::string table_name)
      : session_id_(session_id), table_name_(std::move(table_name)) {}
  virtual ~TableCursor() = default;
  TableCursor(const TableCursor&) = delete;
  TableCursor& operator=(const TableCursor&) = delete;

  // ---- the cursor's session and settings ----
  int32_t SessionID() const { return session_id_; }
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool v) { exclusive_ = v; }
  // True while the cursor's session runs a transaction (changes are then applied at commit).
  bool InTransaction() const { return in_transaction_; }
  void SetInTransaction(bool v) { in_transaction_ = v; }
  // In batch-update mode row changes are not applied one by one.
  bool BatchUpdate() const { return batch_update_; }
  void SetBatchUpdate(bool v) { batch_update_ = v; }
  bool DisableTempFiles() const { return disable_temp_files_; }
  void SetDisableTempFiles(bool v) { disable_temp_files_ = v; }
  // A temporary cursor (one of the query engine's) adds no constraint for the indexes it makes.
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool v) { temporary_ = v; }
  // Set by the table data while the cursor holds its open lock (ltIS, or ltX when exclusive).
  bool HoldsTableLock() const { return holds_table_lock_; }
  void SetHoldsTableLock(bool v) { holds_table_lock_ = v; }
  // The session's auto-increment values (may be null).
  SessionSequenceValues* SequenceValues() const { return sequence_values_; }
  void SetSequenceValues(SessionSequenceValues* values) { sequence_values_ = values; }

  // ---- buffers and position ----
  // The current row as last read (the old version of a row being updated or deleted).
  std::vector<uint8_t>& CurrentRecordBuffer() { return current_record_buffer_; }
  // The row being inserted, or the new version of the row being updated.
  std::vector<uint8_t>& EditRecordBuffer() { return edit_record_buffer_; }
  const PageItemID& RecordID() const { return record_id_; }
  void SetRecordID(const PageItemID& id) { record_id_ = id; }
  // Before the first row / after the last row; both clear when the cursor stands on a row.
  bool FirstPosition() const { return first_position_; }
  bool LastPosition() const { return last_position_; }
  void SetPosition(bool first_position, bool last_position) {
    first_position_ = first_position;
    last_position_ = last_position;
  }
  // The index the cursor reads in (-1: physical order).
  int32_t IndexID() const { return index_id_; }
  void SetIndexID(int32_t id) { index_id_ = id; }

  // The cursor's bitmap, or null when it has none.
  RecordBitmap* Bitmap() const { return bitmap_.get(); }
  void SetBitmap(std::unique_ptr<RecordBitmap> bitmap) { bitmap_ = std::move(bitmap); }
  // The cursor's view (range, filters, DISTINCT, key buffer). Changing it must clear the bitmap.
  ViewState& View() { return view_; }
  const ViewState& View() const { return view_; }
  // DISTINCT is used only together with a current index.
  bool DistinctApplies() const { return index_id_ != -1 && view_.distinct_field_count > 0; }
  // A filter, a range or DISTINCT restricts the rows the cursor sees.
  bool ViewRestricted() const {
    return view_.FilterApplies() || view_.RangeApplies() || DistinctApplies();
  }
  // A test of the cursor's own that a row must also pass to be in the view, after the range and
  // the filters of the view state (TableData::IsRecordInView); every row passes by default.
  virtual bool IsRecordInView(const uint8_t* /*record_buffer*/) { return true; }

 private:
  int32_t session_id_;
  std::string table_name_;
  bool exclusive_ = false;
  bool in_transaction_ = false;
  bool batch_update_ = false;
  bool disable_temp_files_ = false;
  bool temporary_ = false;
  bool holds_table_lock_ = false;
  SessionSequenceValues* sequence_values_ = nullptr;
  std::vector<uint8_t> current_record_buffer_;
  std::vector<uint8_t> edit_record_buffer_;
  PageItemID record_id_;
  bool first_position_ = true;
  bool last_position_ = false;
  int32_t index_id_ = -1;
  std::unique_ptr<RecordBitmap> bitmap_;
  ViewState view_;
};

}  // namespace engine
