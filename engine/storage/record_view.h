// The view of a cursor on a table: what restricts and orders the rows the cursor sees.
//
// A view has an optional current index (the cursor's IndexID, -1 for physical order), a key
// range on that index, a filter expression, a filter handed down by the SQL processor, a record
// callback of the dataset, and DISTINCT on leading columns of the current index. The table data
// reads, counts and searches rows through it (TableData::GetRecordBuffer, GetRecordCount,
// SetRecNo, GetRecNo, Locate, FindKey); the cursor owns the state and the front sets it.
//
// Every change of the index, the range, a filter or DISTINCT must clear the cursor's record
// bitmap (RecordBitmap::Clear), which caches the set of rows in the view.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/btree/record_index.h"
#include "engine/btree/scan_conditions.h"
#include "engine/pager/page.h"

namespace engine {

// A filter condition evaluated on a memory record of the table. The SQL layer implements it over
// its expressions; the table data binds it to the row it tests and asks for the answer. It also
// offers the conjuncts an index can serve (ScanConditionExpression).
class ViewCondition : public ScanConditionExpression {
 public:
  // Binds the condition's column references to `record_buffer` (a memory record of the table)
  // until the next call.
  virtual void AssignRecordBuffer(const uint8_t* record_buffer) = 0;
  // The condition on the bound row (a NULL result is false).
  virtual bool GetResult() = 0;
  // True when nothing is left to evaluate (every conjunct taken out for an index range).
  virtual bool IsEmpty() const = 0;
};

// The dataset's record callback: decides on a row that passed every other test of the view.
using ViewRecordCallback =
    std::function<bool(const PageItemID& record_id, const uint8_t* record_buffer)>;

// The view state of one cursor. Key buffers are memory records of the table holding the key
// values in the places of the index's columns.
struct ViewState {
  // ---- range on the current index ----
  bool has_range_start = false;
  bool has_range_end = false;
  std::vector<uint8_t> range_start_buffer;
  std::vector<uint8_t> range_end_buffer;
  bool range_start_exclusive = false;
  bool range_end_exclusive = false;
  int32_t range_start_key_field_count = 0;
  int32_t range_end_key_field_count = 0;

  // ---- filters (not owned) ----
  ViewCondition* filter_expression = nullptr;
  ViewCondition* sql_filter_expression = nullptr;
  ViewRecordCallback filter_record;

  // ---- DISTINCT on the first distinct_field_count columns of the current index ----
  int32_t distinct_field_count = 0;
  // The row a DISTINCT step moves away from, held for one navigation step only.
  bool has_distinct_record = false;
  std::vector<uint8_t> distinct_record_buffer;

  // ---- FindKey: the key values and how many leading index columns they give ----
  std::vector<uint8_t> key_buffer;
  int32_t key_field_count = 0;

  // The cursor's last position in its index while the table is unchanged.
  IndexPositionCache index_position_cache;

  bool RangeApplies() const { return has_range_start || has_range_end; }
  bool FilterApplies() const {
    return filter_expression != nullptr || sql_filter_expression != nullptr ||
           static_cast<bool>(filter_record);
  }
};

}  // namespace engine
