// The table data's side of a cursor's view: navigation of a restricted view, the search of the
// view's rows with the cursor's record bitmap, counting and record numbers, Locate and FindKey.
//
// A search walks the rows in the cursor's order (the order index, physical order without one)
// from the cursor's row or from an end, and tests each row: the FindKey condition, the Locate
// expression, the DISTINCT step's condition, then the view's range, filters and record callback.
// The bitmap caches the whole view once it has been built: by packed positions in the order
// index when the cursor has one (so that its set bits run in the cursor's order), by record bits
// otherwise.
#include <algorithm>
#include <optional>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/blob_store.h"
#include "engine/storage/scan_planner.h"
#include "engine/storage/table_data.h"

namespace engine {
namespace {

// Whether a comparison c of a row's key with a condition's key satisfies the condition.
bool ConditionHolds(SearchCondition condition, int c) {
  // `c` is the sign of comparing the row's key with the condition's key. For example, scLowerEqual
  // with c = -1 holds because the row's key lies below. Any other condition value answers false,
  // so such a condition rejects every row tested against it.
  switch (condition) {
    case scEqual:
      return c == 0;
    case scLower:
      return c < 0;
    case scGreater:
      return c > 0;
    case scLowerEqual:
      return c <= 0;
    case scGreaterEqual:
      return c >= 0;
    default:
      return false;
  }
}

// One walk over a table's rows in the order of an index (or physically without one), from an
// end or from a row, one step at a time; each step reads the row into the walk's buffer. An
// index walk keeps its own position cache, so that a step does not look its row up again.
class OrderWalk {
 public:
  // The row buffer starts as row_size zero bytes and both end flags start false. Until StartAtEnd
  // or StartAt is called, a Step moves from the default record id.
  OrderWalk(BaseRecordManager* records, Index* index, int32_t session_id, size_t row_size)
      : records_(records), index_(index), session_id_(session_id), row_(row_size, 0) {}

  // The next step starts from before the first row (forward) or after the last (backward).
  void StartAtEnd(bool forward) {
    // Forward, the first-position flag makes grmNext yield the first row. Backward, the
    // last-position flag makes grmPrior yield the last row.
    first_position_ = forward;
    last_position_ = !forward;
  }
  // The next step starts from the row (whose values `row` holds).
  void StartAt(const PageItemID& record_id, const std::vector<uint8_t>& row) {
    // The row's values are copied along with its id because the index branch of Step navigates
    // from the row's key as well as its id.
    record_id_ = record_id;
    row_ = row;
    first_position_ = last_position_ = false;
  }

  // One row on; false past the end. A row the table cannot read raises.
  bool Step(bool forward) {
    // The walk's direction picks the navigation mode. Each Step moves exactly one row in that
    // mode.
    const GetRecordMode mode = forward ? grmNext : grmPrior;
    GetRecordResult result;
    // Index walk: the index is given the walk's own position cache and the record manager's table
    // state, so the cache only helps while the table has not changed.
    if (index_ != nullptr) {
      IndexNavigation navigation;
      navigation.get_record_mode = mode;
      navigation.record_id = record_id_;
      navigation.record_buffer = &row_;
      navigation.first_position = first_position_;
      navigation.last_position = last_position_;
      // The index fills row_ through the pointer, and the walk keeps the row the index returned.
      result = index_->GetRecordBuffer(session_id_, &navigation, records_->TableState(), &cache_);
      // The id moves only on success. At BOF or EOF the walk keeps the last row it met.
      if (result == grrOK) record_id_ = navigation.record_id;
    } else {
      NavigationInfo navigation;
      navigation.get_record_mode = mode;
      navigation.record_id = record_id_;
      navigation.record_buffer = row_.data();
      navigation.first_position = first_position_;
      navigation.last_position = last_position_;
      // Physical walk: the record manager writes into row_.data(), which the constructor sized to
      // the memory record size.
      records_->GetRecordBuffer(session_id_, &navigation);
      result = navigation.get_record_result;
      if (result == grrOK) record_id_ = navigation.record_id;
    }
    // An unreadable row is an error and raises. Running off an end only answers false.
    if (result == grrError) {
      throw EngineException(btree_error::kCannotRetrieveRecord, "Cannot retrieve record");
    }
    if (result != grrOK) return false;
    // After the first successful step the end flags are cleared, so later steps move relative to
    // record_id_.
    first_position_ = last_position_ = false;
    return true;
  }

  // The id and the values of the row the last successful Step met.
  const PageItemID& RecordID() const { return record_id_; }
  const std::vector<uint8_t>& Row() const { return row_; }
  // The index position of the row (index walks only).
  const KeyPath& Position() const { return cache_.position; }

 private:
  // Not owned: the walk reads through the table's record manager and index.
  BaseRecordManager* records_;
  Index* index_;
  int32_t session_id_;
  std::vector<uint8_t> row_;
  // The row the walk stands on; it is the starting point for the next Step.
  PageItemID record_id_;
  bool first_position_ = false;
  bool last_position_ = false;
  // Filled by the index on each index step; Position() reads it to give the row's bitmap bit
  // number.
  IndexPositionCache cache_;
};

}  // namespace

// An index id of -1 means physical order, and answers null without touching the index manager.
// Otherwise, OpenIndex's answer is returned as it stands.
Index* TableData::CursorIndex(const TableCursor* cursor) {
  if (cursor->IndexID() == -1) return nullptr;
  if (index_manager_ == nullptr) {
    throw EngineException(view_error::kNilIndexManager, "Nil pointer occured");
  }
  return index_manager_->OpenIndex(cursor->IndexID());
}

// The bitmap is created lazily, bound to the record manager, and handed to the cursor, which keeps
// it across counts, record numbers and steps.
RecordBitmap* TableData::CursorBitmap(TableCursor* cursor) {
  if (cursor->Bitmap() == nullptr) {
    cursor->SetBitmap(std::make_unique<RecordBitmap>(RecordManager()));
  }
  return cursor->Bitmap();
}

// The range is tested only when the cursor has an order index. Without one, range bounds play no
// part here, matching BuildScanConditions, which adds them under the same rule.
bool TableData::IsRecordInView(TableCursor* cursor, const uint8_t* record_buffer) {
  ViewState& view = cursor->View();
  if (view.RangeApplies()) {
    Index* index = CursorIndex(cursor);
    if (index != nullptr) {
      if (view.has_range_start) {
        const int c = index->CompareRecordBuffersByIndex(
            record_buffer, view.range_start_buffer.data(), view.range_start_key_field_count);
        // With an exclusive start, a row equal to the start key is out (c == 0). With an inclusive
        // start, only rows below it are out. For example, start key 10 exclusive rejects a row
        // keyed 10.
        if (view.range_start_exclusive ? c <= 0 : c < 0) return false;
      }
      if (view.has_range_end) {
        const int c = index->CompareRecordBuffersByIndex(
            record_buffer, view.range_end_buffer.data(), view.range_end_key_field_count);
        // The mirror of the start test: an exclusive end rejects a row equal to the end key, an
        // inclusive end only rows above it.
        if (view.range_end_exclusive ? c >= 0 : c > 0) return false;
      }
    }
  }
  // Both filter expressions are tested the same way. A null or empty one is skipped.
  // AssignRecordBuffer binds the expression to this row before GetResult evaluates it.
  for (ViewCondition* filter : {view.filter_expression, view.sql_filter_expression}) {
    if (filter == nullptr || filter->IsEmpty()) continue;
    filter->AssignRecordBuffer(record_buffer);
    if (!filter->GetResult()) return false;
  }
  // The callback gets the cursor's record id, not the tested row's. Callers that test another row
  // set the cursor's id to it first, as FirstOfDistinctGroup does.
  if (view.filter_record && !view.filter_record(cursor->RecordID(), record_buffer)) return false;
  return cursor->IsRecordInView(record_buffer);
}

// The row has to be read because the index finds a row's position by its key values as well as its
// id. An unreadable or unindexed row answers false.
bool TableData::BitmapPosition(TableCursor* cursor, Index* index, const PageItemID& record_id,
                               int64_t* bit_no) {
  std::vector<uint8_t> row;
  if (!ReadRecordForIndex(cursor->SessionID(), record_id, &row)) return false;
  KeyPath position;
  if (!index->GetIndexPosition(cursor->SessionID(), record_id, row.data(), &position)) {
    return false;
  }
  *bit_no = index->GetBitmapRecNoByIndexPosition(position);
  return true;
}

// An index-based bitmap numbers rows by index position, so the cursor's row must first be placed
// in the index. With `restart`, bit stays -1 and FindRecord starts from an end.
bool TableData::FindRecordInBitmap(TableCursor* cursor, RecordBitmap* bitmap, PageItemID* record_id,
                                   bool go_forward, bool restart) {
  int64_t bit = -1;
  if (bitmap->IndexBased()) {
    Index* index = CursorIndex(cursor);
    // An index-based bitmap with no cursor index cannot be read, so nothing is found.
    if (index == nullptr) return false;
    // When the cursor's row cannot be placed in the index, the search reports nothing found
    // instead of guessing a start.
    if (!restart && !BitmapPosition(cursor, index, cursor->RecordID(), &bit)) return false;
    if (!bitmap->FindRecord(restart, go_forward, &bit)) return false;
    *record_id = index->GetRecordIDByBitmapRecNo(cursor->SessionID(), bit);
    return true;
  }
  // In the record-bit layout the bit number comes straight from the record id, and the found bit
  // maps back to an id.
  if (!restart) bit = RecordManager()->RecordIDToBitNo(cursor->RecordID());
  if (!bitmap->FindRecord(restart, go_forward, &bit)) return false;
  *record_id = RecordManager()->BitNoToRecordID(bit);
  return true;
}

namespace {

// A key comparison carries no expression but names an index. Entries that carry an expression are
// filters tested as a whole.
bool IsIndexCondition(const ScanSearchCondition& c) {
  return c.expression == nullptr && c.index_id != -1;
}

// Takes a condition's source nodes out of their expressions for as long as it lives.
class ExtractedNodes {
 public:
  // While this object lives, the source nodes of the chosen range conditions (start to end; -1 for
  // none) are out of their expressions, so the range is not tested again per row. The destructor
  // puts them back even when the scan raises.
  ExtractedNodes(ScanSearchConditionArray* list, int32_t start, int32_t end)
      : list_(list), start_(start), end_(end) {
    list_->ExtractChosenConditionsFromExpressions(start_, end_);
  }
  ~ExtractedNodes() { list_->ReturnExtractedConditionsToExpressions(start_, end_); }
  ExtractedNodes(const ExtractedNodes&) = delete;
  ExtractedNodes& operator=(const ExtractedNodes&) = delete;

 private:
  ScanSearchConditionArray* list_;
  int32_t start_, end_;
};

}  // namespace

// An empty table has no rows in any view, so the search answers false before the bitmap is
// touched.
bool TableData::FindRecordInView(TableCursor* cursor, ViewCondition* search_expression, bool build,
                                 RecordBitmap* bitmap, PageItemID* record_id, bool go_forward,
                                 bool restart, const ScanSearchCondition* key_condition) {
  if (RecordManager()->RecordCount() == 0) return false;
  Index* order_index = CursorIndex(cursor);
  // A build, or a bitmap the table has outdated, gets a fresh bitmap. The bitmap is index-based
  // exactly when the cursor has an order index, so its bits run in the cursor's order.
  if (bitmap != nullptr && (build || bitmap->Outdated())) bitmap->Reset(order_index != nullptr);
  // A bitmap that is still active holds the whole view, so it answers without a scan.
  if (bitmap != nullptr && bitmap->Active()) {
    return FindRecordInBitmap(cursor, bitmap, record_id, go_forward, restart);
  }
  // The plan: gather the conditions, choose the range to walk, then drop the conditions that were
  // derived from expressions but are not used. Dropping them may renumber start_no and end_no,
  // which is why they are passed by pointer.
  ScanSearchConditionArray list;
  // Conditions that contradict each other: nothing to read.
  if (!BuildScanConditions(cursor, search_expression, key_condition, go_forward, &list)) {
    return false;
  }
  int32_t start_no = -1, end_no = -1;
  ChooseScanConditions(cursor, &list, go_forward, restart, &start_no, &end_no);
  list.RemoveUnusedConditionsCreatedFromExpressions(&start_no, &end_no);
  bool found;
  {
    // Extraction is limited to the scan, so the expressions are whole again before DISTINCT is
    // applied.
    ExtractedNodes extracted(&list, start_no, end_no);
    found = RunScan(cursor, &list, start_no, end_no, build, bitmap, record_id, go_forward, restart);
  }
  // Only a restart can leave a bitmap active over the whole view. Its duplicate DISTINCT groups
  // are then hidden once, so later steps can read the bitmap directly.
  if (bitmap != nullptr && restart && bitmap->Active() && cursor->DistinctApplies()) {
    ApplyDistinctToBitmap(cursor, bitmap);
  }
  return found;
}

// Gathers the FindKey condition, the search and filter expressions, the range bounds and the
// DISTINCT step bound into one list. The index conditions derived from the expressions are then
// merged with the rest.
bool TableData::BuildScanConditions(TableCursor* cursor, ViewCondition* search_expression,
                                    const ScanSearchCondition* key_condition, bool go_forward,
                                    ScanSearchConditionArray* list) {
  const int32_t session_id = cursor->SessionID();
  ViewState& view = cursor->View();
  Index* order_index = CursorIndex(cursor);
  if (key_condition != nullptr) {
    // A key condition must name an index, because it compares keys by that index's columns.
    if (key_condition->index_id == -1) {
      throw EngineException(view_error::kNoKeySearchIndex,
                            "No active index is set for Key search. Set Table.IndexName to the "
                            "index on search fields.");
    }
    list->AddCondition(*key_condition);
  }
  // Each expression is added whole. CreateIndexScanConditionsFromExpressions later derives index
  // conditions from it.
  if (search_expression != nullptr) list->AddExpression(search_expression);
  if (view.filter_expression != nullptr) list->AddExpression(view.filter_expression);
  if (view.sql_filter_expression != nullptr) list->AddExpression(view.sql_filter_expression);
  // Every bound is a condition on the cursor's index. Its key buffer is zero-padded to at least
  // the memory record size so that index comparisons can read a full record layout. For example, a
  // 40-byte range buffer in a 64-byte record becomes 64 bytes.
  auto add_bound = [&](const std::vector<uint8_t>& key, SearchCondition condition,
                       int32_t key_field_count, size_t key_size) {
    ScanSearchCondition c;
    c.condition = condition;
    c.index_id = cursor->IndexID();
    c.key_field_count = key_field_count;
    c.key_record_buffer = key;
    c.key_record_buffer.resize(std::max(key_size, memory_record_size_), 0);
    list->AddCondition(c);
  };
  // Range bounds apply only with an order index, the same rule IsRecordInView keeps.
  if (view.RangeApplies() && order_index != nullptr) {
    if (view.has_range_start) {
      add_bound(view.range_start_buffer, view.range_start_exclusive ? scGreater : scGreaterEqual,
                view.range_start_key_field_count, view.range_start_buffer.size());
    }
    if (view.has_range_end) {
      add_bound(view.range_end_buffer, view.range_end_exclusive ? scLower : scLowerEqual,
                view.range_end_key_field_count, view.range_end_buffer.size());
    }
  }
  // While the cursor stands on a row, a DISTINCT step adds a strict bound past that row's leading
  // key (scGreater forward, scLower back), so the rest of its group is skipped. At an end there is
  // no group to skip.
  if (cursor->DistinctApplies() && view.has_distinct_record && !cursor->FirstPosition() &&
      !cursor->LastPosition()) {
    add_bound(view.distinct_record_buffer, go_forward ? scGreater : scLower,
              view.distinct_field_count, view.distinct_record_buffer.size());
  }
  // Comparisons inside the expressions that match an index become index conditions, which can then
  // serve as a range.
  list->CreateIndexScanConditionsFromExpressions(&index_manager_->IndexDefs(), session_id);
  // Two keys are compared by the index the conditions name, over the given number of leading
  // columns.
  const auto compare = [this](int32_t index_id, const ScanSearchCondition& a,
                              const ScanSearchCondition& b, int32_t key_field_count) {
    return index_manager_->OpenIndex(index_id)->CompareRecordBuffersByIndex(
        a.key_record_buffer.data(), b.key_record_buffer.data(), key_field_count);
  };
  // The merge fails when the conditions cannot all hold, for example key > 5 with key < 3. The
  // caller then reads nothing.
  return MergeScanConditions(list, compare);
}

// The plan described here is the one a forward search from the first row would choose, with no
// Locate expression or FindKey key.
std::string TableData::ExplainView(TableCursor* cursor) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  ScanSearchConditionArray list;
  if (!BuildScanConditions(cursor, nullptr, nullptr, true, &list)) {
    // A contradictory plan reads no rows at all, so there is nothing further to explain.
    return "nothing: the conditions contradict each other\n";
  }
  int32_t start_no = -1, end_no = -1;
  ChooseScanConditions(cursor, &list, true, true, &start_no, &end_no);
  list.RemoveUnusedConditionsCreatedFromExpressions(&start_no, &end_no);
  // `describe` indexes kNames by the condition's value, so this array's order has to follow the
  // values of SearchCondition.
  static constexpr const char* kNames[] = {"none", "=", "<", ">", "<=", ">="};
  const IndexDefs& defs = index_manager_->IndexDefs();
  // An index without a definition is named by its id, for example "#7".
  auto index_name = [&](int32_t id) {
    const IndexDef* def = defs.GetIndexDefByObjectId(id);
    return def != nullptr ? def->Name() : "#" + std::to_string(id);
  };
  // Only the leading key_field_count columns are named, and never more than the index holds.
  auto describe = [&](const ScanSearchCondition& c) {
    std::string text = std::string(kNames[c.condition]) + " (";
    const IndexDef* def = defs.GetIndexDefByObjectId(c.index_id);
    for (int32_t k = 0; def != nullptr && k < c.key_field_count && k < def->ColumnCount(); ++k) {
      text += (k ? ", " : "") + def->GetIndexColumn(k)->FieldName();
    }
    return text + ") on " + std::to_string(c.key_field_count) + " column(s)";
  };
  // What the range covers is not tested again: its nodes are out of their expressions.
  ExtractedNodes extracted(&list, start_no, end_no);
  std::string out;
  // Without a range, the walk covers every row, either in physical order or in the order of the
  // cursor's index.
  if (start_no == -1) {
    out += cursor->IndexID() == -1
               ? "full scan in physical order\n"
               : "full scan in the order of index " + index_name(cursor->IndexID()) + "\n";
  } else {
    const ScanSearchCondition& start = *list.Item(start_no);
    out += "range on index " + index_name(start.index_id) + "\n";
    out += "  start: " + describe(start) + "\n";
    if (end_no != -1) out += "  end: " + describe(*list.Item(end_no)) + "\n";
    // A range on another index yields rows out of the cursor's order. RunScan then walks the whole
    // range and picks the nearest row.
    if (cursor->IndexID() != -1 && cursor->IndexID() != start.index_id) {
      out += "  rows ordered by index " + index_name(cursor->IndexID()) + "\n";
    }
  }
  // Every condition outside the range is tested on each row: index conditions by key comparison,
  // and expressions only while nodes remain in them.
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (i == start_no || i == end_no) continue;
    const ScanSearchCondition& c = *list.Item(i);
    if (IsIndexCondition(c)) {
      out += "  tested per row: index " + index_name(c.index_id) + " " + describe(c) + "\n";
    } else if (c.expression != nullptr && !static_cast<ViewCondition*>(c.expression)->IsEmpty()) {
      out += "  tested per row: filter expression\n";
    }
  }
  // The record callback always runs per row, after the conditions.
  if (cursor->View().filter_record) out += "  tested per row: record callback\n";
  return out;
}

// The first matching rule wins: a unique equality, then a lone condition on the order index, then
// the cheapest range by estimated page reads, provided it beats a full scan. Otherwise start_no
// stays -1 and the caller scans everything.
void TableData::ChooseScanConditions(TableCursor* cursor, ScanSearchConditionArray* list,
                                     bool go_forward, bool restart, int32_t* start_no,
                                     int32_t* end_no) {
  *start_no = *end_no = -1;
  const IndexDefs& defs = index_manager_->IndexDefs();
  // Counts every index condition. Rule 2 uses the count, so the loop keeps counting after rule 1
  // has matched.
  int32_t index_conditions = 0;
  // Rule 1: an equality on a one-column index whose keys are unique.
  for (int32_t i = 0; i < list->Count(); ++i) {
    const ScanSearchCondition& c = *list->Item(i);
    if (!IsIndexCondition(c)) continue;
    ++index_conditions;
    // Only the first qualifying equality is taken, but later conditions are still counted.
    if (*start_no != -1 || c.condition != scEqual) continue;
    const IndexDef* def = defs.GetIndexDefByObjectId(c.index_id);
    if (def == nullptr || def->ColumnCount() != 1) continue;
    const FieldDef* field =
        field_manager_->FieldDefs().GetFieldDefByName(def->GetIndexColumn(0)->FieldName());
    // An auto-increment field is treated like a unique key, so an equality on it also finds at
    // most one row.
    if (def->Unique() || def->Primary() ||
        (field != nullptr && IsAutoIncFieldType(field->AdvancedFieldType()))) {
      *start_no = i;
    }
  }
  if (*start_no != -1) return;
  // Rule 2: a lone condition on the order index.
  if (index_conditions == 1) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      const ScanSearchCondition& c = *list->Item(i);
      if (IsIndexCondition(c) && c.index_id == cursor->IndexID()) {
        *start_no = i;
        return;
      }
    }
  }
  // The cost rule, in page reads.
  const int64_t row_count = RecordManager()->RecordCount();
  const double r = field_manager_->GetDiskRecordBufferSize();
  double best = static_cast<double>(row_count);
  int32_t chosen = -1, chosen_second = -1;
  double d = 0;
  for (int32_t i = 0; i < list->Count(); ++i) {
    const ScanSearchCondition& c = *list->Item(i);
    if (!IsIndexCondition(c)) continue;
    int32_t second = -1;
    // When the next entry is an index condition on the same index, it is taken as this range's
    // other end and priced together with it.
    if (i + 1 < list->Count() && IsIndexCondition(*list->Item(i + 1)) &&
        list->Item(i + 1)->index_id == c.index_id) {
      second = i + 1;
    }
    Index* index = index_manager_->OpenIndex(c.index_id);
    if (index == nullptr) throw EngineException(view_error::kNilPricedIndex, "Pointer is nil");
    // `n` is the index's estimate of the rows inside the range, given the table's row count.
    const double n = static_cast<double>(index->GetApproxRangeRecordCount(
        cursor->SessionID(), row_count, c, second == -1 ? c : *list->Item(second)));
    const double e = index->LeafEntrySize();
    d = index->PageDataSize();
    if (d <= 0) continue;
    const bool other_order = cursor->IndexID() != -1 && cursor->IndexID() != c.index_id;
    // The cost is the leaf pages the range reads, plus the row pages when a per-row test remains
    // or the order differs, plus leaf pages again for placing rows in the other index. For
    // example, n=1000, e=20, d=4000, r=200 gives 5, then 55, then 60.
    double cost = n * e / d;
    if (RowsMustBeRead(cursor, list, i, second) || other_order) cost += n * r / d;
    if (other_order) cost += n * e / d;
    if (cost < best) {
      best = cost;
      chosen = i;
      chosen_second = second;
    }
    // The pair's second condition has been priced with the first, so it is skipped.
    if (second != -1) ++i;
  }
  // No range priced below the row count, so no range is used.
  if (chosen == -1) return;
  if (d > 0) {
    // Continuing from a row, only the rows after it are left to scan, estimated from its
    // approximate record number.
    int64_t m = row_count;
    if (!restart && !cursor->FirstPosition() && !cursor->LastPosition()) {
      m = row_count - RecordManager()->GetApproximateRecNo(cursor->SessionID(), cursor->RecordID());
    }
    // A full scan in index order costs one read per row. A physical scan costs m*r/d pages. For
    // example, m=10000, r=200, d=4000 gives 500 pages, which loses to a range costing 60.
    const double full = cursor->IndexID() != -1 ? static_cast<double>(m) : m * r / d;
    if (best > full) return;
  }
  if (chosen_second == -1) {
    *start_no = chosen;
    return;
  }
  // For a pair, the range is ordered by CompareConditions. Going forward, the scan starts at the
  // lower condition and ends at the upper one; going back, the reverse.
  Index* index = index_manager_->OpenIndex(list->Item(chosen)->index_id);
  if (index == nullptr) throw EngineException(view_error::kNilOrderedIndex, "Pointer is nil");
  int32_t lower = chosen, upper = chosen_second;
  if (BTreeRecordIndex::CompareConditions(list->Item(chosen)->condition,
                                          list->Item(chosen_second)->condition) >= 0) {
    std::swap(lower, upper);
  }
  *start_no = go_forward ? lower : upper;
  *end_no = go_forward ? upper : lower;
}

// A record callback always needs the row. Otherwise, with the range's nodes out, the row must be
// read when an explicit index condition or a non-empty expression remains. Index conditions
// derived from expressions do not count by themselves.
bool TableData::RowsMustBeRead(TableCursor* cursor, ScanSearchConditionArray* list, int32_t first,
                               int32_t second) {
  if (cursor->View().filter_record) return true;
  ExtractedNodes extracted(list, first, second);
  for (int32_t i = 0; i < list->Count(); ++i) {
    if (i == first || i == second) continue;
    const ScanSearchCondition& c = *list->Item(i);
    if (IsIndexCondition(c)) {
      if (!c.created_from_expression) return true;
    } else if (c.expression != nullptr && !static_cast<ViewCondition*>(c.expression)->IsEmpty()) {
      return true;
    }
  }
  return false;
}

// The range's own conditions are skipped because the index walk already keeps them. The exception
// is the NULL check.
bool TableData::TestRecordConditions(TableCursor* cursor, ScanSearchConditionArray* list,
                                     int32_t start_no, int32_t end_no, const PageItemID& id,
                                     const uint8_t* row) {
  for (int32_t i = 0; i < list->Count(); ++i) {
    const ScanSearchCondition& c = *list->Item(i);
    if (i == start_no || i == end_no) {
      // A range taken from a comparison holds no NULL keys, which the index sorts first.
      if (c.created_from_expression && IsIndexCondition(c) &&
          !KeyIsNull(c, c.key_record_buffer.data()) && KeyIsNull(c, row)) {
        return false;
      }
      continue;
    }
    // Every other index condition compares the row's key with the condition's key over its leading
    // columns, then checks the sign with ConditionHolds.
    if (IsIndexCondition(c)) {
      const int cmp =
          index_manager_->OpenIndex(c.index_id)
              ->CompareRecordBuffersByIndex(row, c.key_record_buffer.data(), c.key_field_count);
      if (!ConditionHolds(c.condition, cmp)) return false;
    } else if (c.expression != nullptr) {
      auto* e = static_cast<ViewCondition*>(c.expression);
      // An expression whose nodes have all been taken out tests nothing, so it passes.
      if (e->IsEmpty()) continue;
      e->AssignRecordBuffer(row);
      if (!e->GetResult()) return false;
    }
  }
  // The callback reads the cursor's id, so for the duration of the call the cursor's id is set to
  // the tested row. The guard puts the old id back even when the callback raises.
  if (cursor->View().filter_record) {
    const PageItemID saved_id = cursor->RecordID();
    cursor->SetRecordID(id);
    ScopeGuard restore_id([&] { cursor->SetRecordID(saved_id); });
    if (!cursor->View().filter_record(id, row)) return false;
  }
  // The cursor's own test comes last, as in IsRecordInView.
  return cursor->IsRecordInView(row);
}

// Finds the field number of the index's first column by comparing field definition pointers. An
// unknown index or field counts as not NULL.
bool TableData::KeyIsNull(const ScanSearchCondition& c, const uint8_t* row) {
  const IndexDef* def = index_manager_->IndexDefs().GetIndexDefByObjectId(c.index_id);
  if (def == nullptr || def->ColumnCount() == 0) return false;
  const FieldDef* field =
      field_manager_->FieldDefs().GetFieldDefByName(def->GetIndexColumn(0)->FieldName());
  if (field == nullptr) return false;
  const FieldDefs& fields = field_manager_->FieldDefs();
  for (int i = 0; i < fields.Count(); ++i) {
    if (fields.GetDef(i) == field) return IsRecordFieldNull(row, i);
  }
  return false;
}

bool TableData::RunScan(TableCursor* cursor, ScanSearchConditionArray* list, int32_t start_no,
                        int32_t end_no, bool build, RecordBitmap* bitmap, PageItemID* record_id,
                        bool go_forward, bool restart) {
  // start_no is -1 for a full scan. Any other value must index the list, which
  // RemoveUnusedConditionsCreatedFromExpressions may have shortened.
  if (start_no >= list->Count()) {
    throw EngineException(view_error::kInvalidConditionNo,
                          "Invalid condition number = %d, count = %d", {start_no, list->Count()});
  }
  const int32_t session_id = cursor->SessionID();
  Index* order_index = CursorIndex(cursor);
  std::vector<uint8_t> current_row;
  // Continuing from the cursor's row needs its values. When that row can no longer be read,
  // nothing is found.
  const bool has_current =
      !restart && ReadRecordForIndex(session_id, cursor->RecordID(), &current_row);
  if (!restart && !has_current) return false;
  // A row is shown by its index position when the bitmap is index-based and a position is known;
  // otherwise it is shown by its record bit. Without a bitmap, nothing is shown.
  auto show = [&](Index* index, const KeyPath* position, const PageItemID& id) {
    if (bitmap == nullptr) return;
    if (bitmap->IndexBased() && index != nullptr && position != nullptr) {
      bitmap->ShowIndexPos(index->GetBitmapRecNoByIndexPosition(*position));
    } else {
      bitmap->ShowRecord(id);
    }
  };

  // ---- full scan in the cursor's order ----
  if (start_no == -1) {
    // The walk uses the order index when there is one, so the first row that passes is also the
    // nearest row in the cursor's order.
    OrderWalk walk(RecordManager(), order_index, session_id, memory_record_size_);
    if (restart) {
      walk.StartAtEnd(go_forward);
    } else {
      walk.StartAt(cursor->RecordID(), current_row);
    }
    bool found = false;
    // Without a build, the walk stops at the first row that passes. With a build, it visits every
    // row and shows each one that passes.
    while (walk.Step(go_forward)) {
      if (!TestRecordConditions(cursor, list, -1, -1, walk.RecordID(), walk.Row().data())) {
        continue;
      }
      show(order_index, &walk.Position(), walk.RecordID());
      if (!build) {
        *record_id = walk.RecordID();
        found = true;
        break;
      }
    }
    // Only a build has seen the whole view, so only a build activates the bitmap.
    if (bitmap != nullptr && build) bitmap->SetActive(true);
    return found;
  }

  const ScanSearchCondition* start = list->Item(start_no);
  const ScanSearchCondition* end = end_no == -1 ? nullptr : list->Item(end_no);
  Index* range_index = index_manager_->OpenIndex(start->index_id);
  std::vector<uint8_t> row;
  IndexSearchInfo info;
  PageItemID id = cursor->RecordID();

  // ---- a range on the order index: its entries come in the cursor's order ----
  if (order_index != nullptr && start->index_id == cursor->IndexID()) {
    bool found = false;
    // On the first call, a restart starts at the range's end, while a continuation hands the index
    // the current row's values. Later calls go on from `info`.
    for (bool first_call = true; range_index->FindRecord(
             session_id, first_call && restart, &info, &id,
             first_call && !restart ? current_row.data() : nullptr, start, end, go_forward);
         first_call = false) {
      // Ids the range yields but the table cannot read are skipped.
      if (!ReadRecordForIndex(session_id, id, &row)) continue;
      if (!TestRecordConditions(cursor, list, start_no, end_no, id, row.data())) continue;
      // The index walk leaves the row's position in info.current, so the bit can be shown without
      // another lookup.
      show(order_index, &info.current, id);
      if (!build) {
        *record_id = id;
        found = true;
        break;
      }
    }
    if (bitmap != nullptr && build) bitmap->SetActive(true);
    return found;
  }

  // ---- a range on another index: the whole range is walked and the candidates compete ----
  KeyPath current_position;
  // The cursor's position in the order index is needed only when continuing, to drop candidates at
  // or before it.
  if (order_index != nullptr && !restart) {
    if (!order_index->GetIndexPosition(session_id, cursor->RecordID(), current_row.data(),
                                       &current_position)) {
      throw EngineException(view_error::kPositionNotFound,
                            "Cannot find record position in index %d, RecordID = %d %d",
                            {cursor->IndexID(), cursor->RecordID().page_no,
                             static_cast<int32_t>(cursor->RecordID().page_item_no)});
    }
  }
  // On a restart the whole range is walked and every passing row is shown. The bitmap therefore
  // starts empty and becomes the view, even without a build.
  if (restart && bitmap != nullptr) bitmap->Reset(order_index != nullptr);
  bool found = false;
  PageItemID best_id;
  KeyPath best_position;
  for (bool first_call = true;
       range_index->FindRecord(session_id, first_call, &info, &id, nullptr, start, end, go_forward);
       first_call = false) {
    // Each row in the range is a candidate; the walk never stops early.
    if (!ReadRecordForIndex(session_id, id, &row)) continue;
    if (!TestRecordConditions(cursor, list, start_no, end_no, id, row.data())) continue;
    if (order_index != nullptr) {
      KeyPath position;
      if (!order_index->GetIndexPosition(session_id, id, row.data(), &position)) {
        throw EngineException(
            view_error::kCandidatePositionNotFound,
            "Cannot find record position in index %d, RecordID = %d %d",
            {cursor->IndexID(), id.page_no, static_cast<int32_t>(id.page_item_no)});
      }
      show(order_index, &position, id);
      // A build only collects bits and chooses no row.
      if (build) continue;
      if (!restart) {
        // When continuing, candidates at or behind the cursor's position in the walk's direction
        // are ignored.
        const int c = BTree::ComparePaths(position, current_position);
        if (go_forward ? c <= 0 : c >= 0) continue;
      }
      // The candidate kept is the one nearest to the start: the smallest position going forward,
      // the largest going back.
      const bool better = !found || (go_forward ? BTree::ComparePaths(position, best_position) < 0
                                                : BTree::ComparePaths(position, best_position) > 0);
      if (better) {
        found = true;
        best_id = id;
        best_position = position;
      }
    } else {
      // Without an order index, the cursor's order is physical order, so candidates compete by
      // record id.
      show(nullptr, nullptr, id);
      if (build) continue;
      if (!restart) {
        const int c = RecordManager()->CompareRecordID(id, cursor->RecordID());
        if (go_forward ? c <= 0 : c >= 0) continue;
      }
      const bool better =
          !found || (go_forward ? RecordManager()->CompareRecordID(id, best_id) < 0
                                : RecordManager()->CompareRecordID(id, best_id) > 0);
      if (better) {
        found = true;
        best_id = id;
      }
    }
  }
  // The walk met every row of the view: the bitmap now holds it.
  if (bitmap != nullptr && (build || restart)) bitmap->SetActive(true);
  // A build finds no row by design; its result is the bitmap.
  if (build) return false;
  if (found) *record_id = best_id;
  return found;
}

// Walks the whole index forward and looks only at visible bits. A visible row whose leading
// DISTINCT columns equal those of the last row kept is hidden. For example, visible keys A, A, B
// keep the first A and B.
void TableData::ApplyDistinctToBitmap(TableCursor* cursor, RecordBitmap* bitmap) {
  Index* index = CursorIndex(cursor);
  if (index == nullptr || !bitmap->IndexBased()) return;
  const int32_t fields = cursor->View().distinct_field_count;
  OrderWalk walk(RecordManager(), index, cursor->SessionID(), memory_record_size_);
  walk.StartAtEnd(true);
  std::optional<std::vector<uint8_t>> kept;
  while (walk.Step(true)) {
    const int64_t bit = index->GetBitmapRecNoByIndexPosition(walk.Position());
    if (!bitmap->IsIndexPosVisible(bit)) continue;
    if (kept && index->CompareRecordBuffersByIndex(walk.Row().data(), kept->data(), fields) == 0) {
      bitmap->HideIndexPos(bit);
    } else {
      kept = walk.Row();
    }
  }
}

// Walks back from the row while the leading DISTINCT columns stay equal, remembering the last
// in-view row met, which is the group's first in index order. Without an index, or when the row
// cannot be read, the row itself is returned.
PageItemID TableData::FirstOfDistinctGroup(TableCursor* cursor, const PageItemID& record_id) {
  Index* index = CursorIndex(cursor);
  std::vector<uint8_t> group_row;
  if (index == nullptr || !ReadRecordForIndex(cursor->SessionID(), record_id, &group_row)) {
    return record_id;
  }
  const int32_t fields = cursor->View().distinct_field_count;
  PageItemID first = record_id;
  OrderWalk walk(RecordManager(), index, cursor->SessionID(), memory_record_size_);
  walk.StartAt(record_id, group_row);
  // Equal keys stand together in the index: the walk back ends at the first other key.
  while (walk.Step(false)) {
    const uint8_t* row = walk.Row().data();
    if (index->CompareRecordBuffersByIndex(row, group_row.data(), fields) != 0) break;
    // IsRecordInView hands the cursor's id to the record callback, so the id is moved to the
    // walked row for the test and restored by the guard.
    const PageItemID saved_id = cursor->RecordID();
    cursor->SetRecordID(walk.RecordID());
    ScopeGuard restore_id([&] { cursor->SetRecordID(saved_id); });
    if (IsRecordInView(cursor, row)) first = walk.RecordID();
  }
  return first;
}

// Fills the cursor's buffer and position for the mode. Restricted views search through the view's
// conditions; other moves go through the order index or the record manager.
GetRecordResult TableData::GetRecordBufferInScope(TableCursor* cursor, GetRecordMode mode) {
  if (RecordManager() == nullptr) {
    throw EngineException(view_error::kNilRecordManager, "Nil pointer occured");
  }
  std::vector<uint8_t>& buffer = cursor->CurrentRecordBuffer();
  const int32_t session_id = cursor->SessionID();
  // Entries the buffer links belong to the row read before.
  if (has_blobs_ && buffer.size() == memory_record_size_) {
    Blobs()->ClearBlobsInRecordBuffer(buffer.data(), true);
  }
  // The buffer is zeroed before the read, so a failed read leaves no stale values in it.
  buffer.assign(memory_record_size_, 0);
  const bool restricted = cursor->ViewRestricted();
  // A restricted view is searched rather than stepped, so that rows outside the view are passed
  // over.
  if (mode != grmCurrent && restricted) {
    const bool forward = mode == grmNext;
    // Past an end there is nothing more in that direction, and the cursor stays at the end.
    if (forward ? cursor->LastPosition() : cursor->FirstPosition())
      return forward ? grrEOF : grrBOF;
    // An empty table has no rows in the view, so the move answers the end in its direction.
    if (RecordManager()->RecordCount() == 0) return forward ? grrEOF : grrBOF;
    // From an end, the search starts over from that end instead of from the cursor's row.
    const bool restart = cursor->FirstPosition() || cursor->LastPosition();
    ViewState& view = cursor->View();
    // The DISTINCT key is only for this search's BuildScanConditions. It is dropped on every exit,
    // so Locate and FindKey never see a stale one.
    ScopeGuard drop_distinct([&] {
      view.has_distinct_record = false;
      view.distinct_record_buffer.clear();
    });
    // The step past a DISTINCT group needs the current row's key. An unreadable current row makes
    // the move fail.
    if (cursor->DistinctApplies() && !restart) {
      if (!ReadRecordForIndex(session_id, cursor->RecordID(), &view.distinct_record_buffer)) {
        return grrError;
      }
      view.has_distinct_record = true;
    }
    PageItemID found_id;
    // The cursor's bitmap may be null or inactive; FindRecordInView then scans.
    if (!FindRecordInView(cursor, nullptr, false, cursor->Bitmap(), &found_id, forward, restart,
                          nullptr)) {
      return forward ? grrEOF : grrBOF;
    }
    // Going back, the search meets the last row of the group before; DISTINCT shows its first.
    const RecordBitmap* bitmap = cursor->Bitmap();
    // An active bitmap already shows only each group's first row, so the walk back to the group's
    // start is needed only when the result came from a scan.
    if (!forward && cursor->DistinctApplies() && (bitmap == nullptr || !bitmap->Active())) {
      found_id = FirstOfDistinctGroup(cursor, found_id);
    }
    // The found row is read into the cursor's buffer before the cursor moves, so a failed read
    // leaves the position unchanged.
    if (!ReadRecordForIndex(session_id, found_id, &buffer)) return grrError;
    cursor->SetRecordID(found_id);
    cursor->SetPosition(false, false);
    return grrOK;
  }
  // grmCurrent rereads the cursor's row directly, so even with an order index it goes through the
  // record manager.
  Index* index = mode == grmCurrent ? nullptr : CursorIndex(cursor);
  GetRecordResult result;
  PageItemID record_id = cursor->RecordID();
  bool first_position = cursor->FirstPosition();
  bool last_position = cursor->LastPosition();
  if (index != nullptr) {
    // The index looks the current row up by its values, unless the cursor's position cache
    // still holds its place.
    const IndexPositionCache& cache = cursor->View().index_position_cache;
    // The cache is valid only for the same index, the same row and an unchanged table state, and
    // only when it holds a non-empty path.
    const bool cached =
        cache.index_id == cursor->IndexID() && cache.record_id.page_no == record_id.page_no &&
        cache.record_id.page_item_no == record_id.page_item_no &&
        cache.table_state == RecordManager()->TableState() && cache.position.count > 0;
    // The index needs the current row's values to find its place. They are read only when the
    // cursor is not at an end and the cache cannot place the row.
    std::vector<uint8_t> row = buffer;
    if (!first_position && !last_position && !cached) {
      ReadRecordForIndex(session_id, record_id, &row);
    }
    IndexNavigation navigation;
    navigation.get_record_mode = mode;
    navigation.record_id = record_id;
    navigation.record_buffer = &row;
    navigation.first_position = first_position;
    navigation.last_position = last_position;
    result = index->GetRecordBuffer(session_id, &navigation, RecordManager()->TableState(),
                                    &cursor->View().index_position_cache);
    // The cursor's buffer takes the row only on success. Position flags and id below follow the
    // index's answer whatever the result, and the switch applies them.
    if (result == grrOK) buffer = row;
    record_id = navigation.record_id;
    first_position = navigation.first_position;
    last_position = navigation.last_position;
  } else {
    NavigationInfo info;
    info.get_record_mode = mode;
    info.record_id = record_id;
    info.first_position = first_position;
    info.last_position = last_position;
    info.record_buffer = buffer.data();
    RecordManager()->GetRecordBuffer(session_id, &info);
    result = info.get_record_result;
    record_id = info.record_id;
    first_position = info.first_position;
    last_position = info.last_position;
  }
  // A row that left the view is not read as the cursor's.
  if (result == grrOK && restricted && !IsRecordInView(cursor, buffer.data())) return grrError;
  // OK moves the cursor onto the row. BOF and EOF put it at that end.
  switch (result) {
    case grrOK:
      cursor->SetRecordID(record_id);
      cursor->SetPosition(false, false);
      break;
    case grrBOF:
      cursor->SetPosition(true, false);
      break;
    case grrEOF:
      cursor->SetPosition(false, true);
      break;
    // An error leaves both the id and the end flags of the cursor unchanged.
    case grrError:
      break;
  }
  return result;
}

// ---- counting and record numbers ----

void TableData::RebuildRecordBitmap(TableCursor* cursor) {
  // The bitmap's layout follows the cursor's index. An empty table gives an empty bitmap that is
  // immediately active, and no scan is run.
  RecordBitmap* bitmap = CursorBitmap(cursor);
  bitmap->Reset(cursor->IndexID() != -1);
  if (RecordManager()->RecordCount() == 0) {
    bitmap->SetActive(true);
    return;
  }
  // The scan starts from the first position, so BuildScanConditions adds no DISTINCT bound. The
  // guard restores the cursor's place afterwards, even if the scan raises.
  const PageItemID saved_id = cursor->RecordID();
  const bool saved_first = cursor->FirstPosition();
  const bool saved_last = cursor->LastPosition();
  ScopeGuard restore([&] {
    cursor->SetRecordID(saved_id);
    cursor->SetPosition(saved_first, saved_last);
  });
  cursor->SetPosition(true, false);
  PageItemID unused;
  // Build mode shows every row of the view and activates the bitmap. The returned id is
  // meaningless.
  FindRecordInView(cursor, nullptr, true, bitmap, &unused, true, true, nullptr);
}

void TableData::UpdateRecordBitmap(TableCursor* cursor) {
  RecordBitmap* bitmap = CursorBitmap(cursor);
  // An active bitmap is rebuilt only when the table changed since it was built. An inactive one is
  // built only for a restricted view, since other views count through the record manager.
  if (bitmap->Active() ? bitmap->Outdated() : cursor->ViewRestricted()) {
    RebuildRecordBitmap(cursor);
  }
}

int64_t TableData::GetRecordCountInScope(TableCursor* cursor) {
  // An unrestricted view holds every row, so the count comes from the record manager.
  if (!cursor->ViewRestricted()) return RecordManager()->RecordCount();
  UpdateRecordBitmap(cursor);
  return cursor->Bitmap()->RecordCount();
}

int64_t TableData::GetRecordCount(TableCursor* cursor) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  return GetRecordCountInScope(cursor);
}

void TableData::SetRecNo(TableCursor* cursor, int64_t rec_no) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  const int64_t count = GetRecordCountInScope(cursor);
  // A view without rows leaves the cursor unchanged.
  if (count <= 0) return;
  // Numbers run from 1 to the count; one outside lands on the nearer end.
  rec_no = std::clamp<int64_t>(rec_no, 1, count);
  const int32_t session_id = cursor->SessionID();
  Index* index = CursorIndex(cursor);
  PageItemID record_id;
  // GetRecordCountInScope has brought the bitmap up to date, so the n-th set bit is the n-th row
  // of the view.
  if (cursor->ViewRestricted()) {
    RecordBitmap* bitmap = cursor->Bitmap();
    if (index != nullptr) {
      int64_t bit = 0;
      // A number the bitmap cannot resolve leaves the cursor where it was.
      if (!bitmap->GetIndexPosByRecNo(rec_no, &bit)) return;
      record_id = index->GetRecordIDByBitmapRecNo(session_id, bit);
    } else if (!bitmap->GetRecordIDByRecNo(rec_no, &record_id)) {
      return;
    }
  } else if (index != nullptr) {
    // Unrestricted with an index: the index numbers its own entries.
    record_id = index->GetRecordIDByRecNo(session_id, rec_no);
  } else {
    // Unrestricted in physical order: the walk takes rec_no steps from the start. For example,
    // rec_no 3 takes three steps.
    OrderWalk walk(RecordManager(), nullptr, session_id, memory_record_size_);
    walk.StartAtEnd(true);
    for (int64_t n = 0; n < rec_no; ++n) {
      if (!walk.Step(true)) return;
    }
    record_id = walk.RecordID();
  }
  // The cursor is moved but its record buffer is not read here.
  cursor->SetPosition(false, false);
  cursor->SetRecordID(record_id);
}

int64_t TableData::GetRecNo(TableCursor* cursor) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  // At an end the cursor stands on no row, so it has no number.
  if (cursor->FirstPosition() || cursor->LastPosition()) return -1;
  if (GetRecordCountInScope(cursor) <= 0) return -1;
  const int32_t session_id = cursor->SessionID();
  Index* index = CursorIndex(cursor);
  const bool restricted = cursor->ViewRestricted();
  if (index != nullptr) {
    std::vector<uint8_t> row;
    if (!ReadRecordForIndex(session_id, cursor->RecordID(), &row)) return -1;
    // Unrestricted: the index answers the row's number directly.
    if (!restricted) return index->GetRecNoByRecordID(session_id, cursor->RecordID(), row.data());
    KeyPath position;
    if (!index->GetIndexPosition(session_id, cursor->RecordID(), row.data(), &position)) {
      return -1;
    }
    // Restricted: the row's index position becomes a bit, and the bitmap counts the visible bits
    // up to it.
    return cursor->Bitmap()->GetRecNoByIndexPos(index->GetBitmapRecNoByIndexPosition(position));
  }
  // Restricted in physical order: the bitmap numbers the row by its record bit.
  if (restricted) return cursor->Bitmap()->GetRecNoByRecordID(cursor->RecordID());
  // Unrestricted in physical order: the walk counts rows from 1 until it meets the cursor's row;
  // -1 when the row is never met.
  OrderWalk walk(RecordManager(), nullptr, session_id, memory_record_size_);
  walk.StartAtEnd(true);
  for (int64_t n = 1; walk.Step(true); ++n) {
    if (walk.RecordID().page_no == cursor->RecordID().page_no &&
        walk.RecordID().page_item_no == cursor->RecordID().page_item_no) {
      return n;
    }
  }
  return -1;
}

// ---- Locate and FindKey ----

bool TableData::Locate(TableCursor* cursor, ViewCondition* search_expression) {
  CheckCursor(cursor);
  if (search_expression == nullptr) {
    throw EngineException(view_error::kNilLocateExpression, "Nil pointer occured");
  }
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  PageItemID found_id;
  // The search runs forward from the first row with no bitmap, so the cursor's bitmap neither
  // answers nor changes. The found row is the first in the cursor's order.
  if (!FindRecordInView(cursor, search_expression, false, nullptr, &found_id, true, true,
                        nullptr)) {
    return false;
  }
  // The cursor's place is saved so that a failed read of the found row can put it back.
  const PageItemID saved_id = cursor->RecordID();
  const bool saved_first = cursor->FirstPosition();
  const bool saved_last = cursor->LastPosition();
  cursor->SetRecordID(found_id);
  cursor->SetPosition(false, false);
  // grmCurrent reads the found row into the cursor's buffer. On a restricted view it also checks
  // that the row is still in the view.
  if (GetRecordBufferInScope(cursor, grmCurrent) != grrOK) {
    cursor->SetRecordID(saved_id);
    cursor->SetPosition(saved_first, saved_last);
    return false;
  }
  return true;
}

bool TableData::FindKey(TableCursor* cursor, SearchCondition search_condition) {
  CheckCursor(cursor);
  // Without a current index there is no key to compare, so the search raises before taking the
  // read scope.
  if (cursor->IndexID() == -1) {
    throw EngineException(view_error::kNoKeySearchIndex,
                          "No active index is set for Key search. Set Table.IndexName to the "
                          "index on search fields.");
  }
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  // The key compares over the view's key_field_count leading columns. Its buffer is zero-padded to
  // the memory record size, as the range bounds are.
  ScanSearchCondition key;
  key.condition = search_condition;
  key.index_id = cursor->IndexID();
  key.key_field_count = cursor->View().key_field_count;
  key.key_record_buffer = cursor->View().key_buffer;
  key.key_record_buffer.resize(memory_record_size_, 0);
  PageItemID found_id;
  // Searches forward from the first row, so the match is the first in the cursor's order.
  if (!FindRecordInView(cursor, nullptr, false, nullptr, &found_id, true, true, &key)) {
    return false;
  }
  // The cursor moves onto the match, but its buffer is not read; the caller reads the row when it
  // needs it.
  cursor->SetRecordID(found_id);
  cursor->SetPosition(false, false);
  return true;
}

}  // namespace engine
