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
#include "engine/storage/table_data.h"

namespace engine {
namespace {

// Whether a comparison c of a row's key with a condition's key satisfies the condition.
bool ConditionHolds(SearchCondition condition, int c) {
  switch (condition) {
    case scEqual: return c == 0;
    case scLower: return c < 0;
    case scGreater: return c > 0;
    case scLowerEqual: return c <= 0;
    case scGreaterEqual: return c >= 0;
    default: return false;
  }
}

// One walk over a table's rows in the order of an index (or physically without one), from an
// end or from a row, one step at a time; each step reads the row into the walk's buffer. An
// index walk keeps its own position cache, so that a step does not look its row up again.
class OrderWalk {
 public:
  OrderWalk(BaseRecordManager* records, Index* index, int32_t session_id, size_t row_size)
      : records_(records), index_(index), session_id_(session_id), row_(row_size, 0) {}

  // The next step starts from before the first row (forward) or after the last (backward).
  void StartAtEnd(bool forward) {
    first_position_ = forward;
    last_position_ = !forward;
  }
  // The next step starts from the row (whose values `row` holds).
  void StartAt(const PageItemID& record_id, const std::vector<uint8_t>& row) {
    record_id_ = record_id;
    row_ = row;
    first_position_ = last_position_ = false;
  }

  // One row on; false past the end. A row the table cannot read raises.
  bool Step(bool forward) {
    const GetRecordMode mode = forward ? grmNext : grmPrior;
    GetRecordResult result;
    if (index_ != nullptr) {
      IndexNavigation navigation;
      navigation.get_record_mode = mode;
      navigation.record_id = record_id_;
      navigation.record_buffer = &row_;
      navigation.first_position = first_position_;
      navigation.last_position = last_position_;
      result = index_->GetRecordBuffer(session_id_, &navigation, records_->TableState(), &cache_);
      if (result == grrOK) record_id_ = navigation.record_id;
    } else {
      NavigationInfo navigation;
      navigation.get_record_mode = mode;
      navigation.record_id = record_id_;
      navigation.record_buffer = row_.data();
      navigation.first_position = first_position_;
      navigation.last_position = last_position_;
      records_->GetRecordBuffer(session_id_, &navigation);
      result = navigation.get_record_result;
      if (result == grrOK) record_id_ = navigation.record_id;
    }
    if (result == grrError) {
      throw EngineException(btree_error::kCannotRetrieveRecord, "Cannot retrieve record");
    }
    if (result != grrOK) return false;
    first_position_ = last_position_ = false;
    return true;
  }

  const PageItemID& RecordID() const { return record_id_; }
  const std::vector<uint8_t>& Row() const { return row_; }
  // The index position of the row (index walks only).
  const KeyPath& Position() const { return cache_.position; }

 private:
  BaseRecordManager* records_;
  Index* index_;
  int32_t session_id_;
  std::vector<uint8_t> row_;
  PageItemID record_id_;
  bool first_position_ = false;
  bool last_position_ = false;
  IndexPositionCache cache_;
};

}  // namespace

Index* TableData::CursorIndex(const TableCursor* cursor) {
  if (cursor->IndexID() == -1) return nullptr;
  if (index_manager_ == nullptr) {
    throw EngineException(view_error::kNilIndexManager, "Nil pointer occured");
  }
  return index_manager_->OpenIndex(cursor->IndexID());
}

RecordBitmap* TableData::CursorBitmap(TableCursor* cursor) {
  if (cursor->Bitmap() == nullptr) {
    cursor->SetBitmap(std::make_unique<RecordBitmap>(RecordManager()));
  }
  return cursor->Bitmap();
}

bool TableData::IsRecordInView(TableCursor* cursor, const uint8_t* record_buffer) {
  ViewState& view = cursor->View();
  if (view.RangeApplies()) {
    Index* index = CursorIndex(cursor);
    if (index != nullptr) {
      if (view.has_range_start) {
        const int c = index->CompareRecordBuffersByIndex(
            record_buffer, view.range_start_buffer.data(), view.range_start_key_field_count);
        if (view.range_start_exclusive ? c <= 0 : c < 0) return false;
      }
      if (view.has_range_end) {
        const int c = index->CompareRecordBuffersByIndex(
            record_buffer, view.range_end_buffer.data(), view.range_end_key_field_count);
        if (view.range_end_exclusive ? c >= 0 : c > 0) return false;
      }
    }
  }
  for (ViewCondition* filter : {view.filter_expression, view.sql_filter_expression}) {
    if (filter == nullptr || filter->IsEmpty()) continue;
    filter->AssignRecordBuffer(record_buffer);
    if (!filter->GetResult()) return false;
  }
  if (view.filter_record && !view.filter_record(cursor->RecordID(), record_buffer)) return false;
  return cursor->IsRecordInView(record_buffer);
}

bool TableData::PassesSearch(TableCursor* cursor, const uint8_t* row,
                             ViewCondition* search_expression,
                             const ScanSearchCondition* key_condition, bool go_forward) {
  if (key_condition != nullptr) {
    Index* index = index_manager_->OpenIndex(key_condition->index_id);
    const int c = index->CompareRecordBuffersByIndex(row, key_condition->key_record_buffer.data(),
                                                     key_condition->key_field_count);
    if (!ConditionHolds(key_condition->condition, c)) return false;
  }
  if (search_expression != nullptr && !search_expression->IsEmpty()) {
    search_expression->AssignRecordBuffer(row);
    if (!search_expression->GetResult()) return false;
  }
  const ViewState& view = cursor->View();
  if (view.has_distinct_record && cursor->DistinctApplies()) {
    // The DISTINCT step: the row found next has other leading keys.
    const int c = CursorIndex(cursor)->CompareRecordBuffersByIndex(
        row, view.distinct_record_buffer.data(), view.distinct_field_count);
    if (go_forward ? c <= 0 : c >= 0) return false;
  }
  return true;
}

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

bool TableData::FindRecordInBitmap(TableCursor* cursor, RecordBitmap* bitmap,
                                   PageItemID* record_id, bool go_forward, bool restart) {
  int64_t bit = -1;
  if (bitmap->IndexBased()) {
    Index* index = CursorIndex(cursor);
    if (index == nullptr) return false;
    if (!restart && !BitmapPosition(cursor, index, cursor->RecordID(), &bit)) return false;
    if (!bitmap->FindRecord(restart, go_forward, &bit)) return false;
    *record_id = index->GetRecordIDByBitmapRecNo(cursor->SessionID(), bit);
    return true;
  }
  if (!restart) bit = RecordManager()->RecordIDToBitNo(cursor->RecordID());
  if (!bitmap->FindRecord(restart, go_forward, &bit)) return false;
  *record_id = RecordManager()->BitNoToRecordID(bit);
  return true;
}

bool TableData::FindRecordInView(TableCursor* cursor, ViewCondition* search_expression,
                                 bool build, RecordBitmap* bitmap, PageItemID* record_id,
                                 bool go_forward, bool restart,
                                 const ScanSearchCondition* key_condition) {
  if (RecordManager()->RecordCount() == 0) return false;
  Index* index = CursorIndex(cursor);
  if (bitmap != nullptr && (build || bitmap->Outdated())) bitmap->Reset(index != nullptr);
  if (bitmap != nullptr && bitmap->Active()) {
    return FindRecordInBitmap(cursor, bitmap, record_id, go_forward, restart);
  }
  OrderWalk walk(RecordManager(), index, cursor->SessionID(), memory_record_size_);
  if (restart) {
    walk.StartAtEnd(go_forward);
  } else {
    std::vector<uint8_t> row;
    if (!ReadRecordForIndex(cursor->SessionID(), cursor->RecordID(), &row)) return false;
    walk.StartAt(cursor->RecordID(), row);
  }
  bool found = false;
  while (walk.Step(go_forward)) {
    const uint8_t* row = walk.Row().data();
    if (!PassesSearch(cursor, row, search_expression, key_condition, go_forward)) continue;
    // The record callback sees the candidate's identifier as the cursor's.
    const PageItemID saved_id = cursor->RecordID();
    cursor->SetRecordID(walk.RecordID());
    ScopeGuard restore_id([&] { cursor->SetRecordID(saved_id); });
    if (!IsRecordInView(cursor, row)) continue;
    if (bitmap != nullptr) {
      if (bitmap->IndexBased()) {
        bitmap->ShowIndexPos(index->GetBitmapRecNoByIndexPosition(walk.Position()));
      } else {
        bitmap->ShowRecord(walk.RecordID());
      }
    }
    if (!build) {
      *record_id = walk.RecordID();
      found = true;
      break;
    }
  }
  if (bitmap != nullptr && build) bitmap->SetActive(true);
  if (bitmap != nullptr && restart && bitmap->Active() && cursor->DistinctApplies()) {
    ApplyDistinctToBitmap(cursor, bitmap);
  }
  return found;
}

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
    const PageItemID saved_id = cursor->RecordID();
    cursor->SetRecordID(walk.RecordID());
    ScopeGuard restore_id([&] { cursor->SetRecordID(saved_id); });
    if (IsRecordInView(cursor, row)) first = walk.RecordID();
  }
  return first;
}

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
  buffer.assign(memory_record_size_, 0);
  const bool restricted = cursor->ViewRestricted();
  if (mode != grmCurrent && restricted) {
    const bool forward = mode == grmNext;
    // Past an end there is nothing more in that direction, and the cursor stays at the end.
    if (forward ? cursor->LastPosition() : cursor->FirstPosition()) return forward ? grrEOF : grrBOF;
    if (RecordManager()->RecordCount() == 0) return forward ? grrEOF : grrBOF;
    const bool restart = cursor->FirstPosition() || cursor->LastPosition();
    ViewState& view = cursor->View();
    ScopeGuard drop_distinct([&] {
      view.has_distinct_record = false;
      view.distinct_record_buffer.clear();
    });
    if (cursor->DistinctApplies() && !restart) {
      if (!ReadRecordForIndex(session_id, cursor->RecordID(), &view.distinct_record_buffer)) {
        return grrError;
      }
      view.has_distinct_record = true;
    }
    PageItemID found_id;
    if (!FindRecordInView(cursor, nullptr, false, cursor->Bitmap(), &found_id, forward, restart,
                          nullptr)) {
      return forward ? grrEOF : grrBOF;
    }
    // Going back, the search meets the last row of the group before; DISTINCT shows its first.
    const RecordBitmap* bitmap = cursor->Bitmap();
    if (!forward && cursor->DistinctApplies() && (bitmap == nullptr || !bitmap->Active())) {
      found_id = FirstOfDistinctGroup(cursor, found_id);
    }
    NavigationInfo info;
    info.get_record_mode = grmCurrent;
    info.record_id = found_id;
    info.record_buffer = buffer.data();
    RecordManager()->GetRecordBuffer(session_id, &info);
    if (info.get_record_result == grrOK) {
      cursor->SetRecordID(found_id);
      cursor->SetPosition(false, false);
    }
    return info.get_record_result;
  }
  Index* index = mode == grmCurrent ? nullptr : CursorIndex(cursor);
  GetRecordResult result;
  PageItemID record_id = cursor->RecordID();
  bool first_position = cursor->FirstPosition();
  bool last_position = cursor->LastPosition();
  if (index != nullptr) {
    // The index looks the current row up by its values.
    std::vector<uint8_t> row = buffer;
    if (!first_position && !last_position) ReadRecordForIndex(session_id, record_id, &row);
    IndexNavigation navigation;
    navigation.get_record_mode = mode;
    navigation.record_id = record_id;
    navigation.record_buffer = &row;
    navigation.first_position = first_position;
    navigation.last_position = last_position;
    result = index->GetRecordBuffer(session_id, &navigation, RecordManager()->TableState(),
                                    &cursor->View().index_position_cache);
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
    case grrError:
      break;
  }
  return result;
}

// ---- counting and record numbers ----

void TableData::RebuildRecordBitmap(TableCursor* cursor) {
  RecordBitmap* bitmap = CursorBitmap(cursor);
  bitmap->Reset(cursor->IndexID() != -1);
  if (RecordManager()->RecordCount() == 0) {
    bitmap->SetActive(true);
    return;
  }
  const PageItemID saved_id = cursor->RecordID();
  const bool saved_first = cursor->FirstPosition();
  const bool saved_last = cursor->LastPosition();
  ScopeGuard restore([&] {
    cursor->SetRecordID(saved_id);
    cursor->SetPosition(saved_first, saved_last);
  });
  cursor->SetPosition(true, false);
  PageItemID unused;
  FindRecordInView(cursor, nullptr, true, bitmap, &unused, true, true, nullptr);
}

void TableData::UpdateRecordBitmap(TableCursor* cursor) {
  RecordBitmap* bitmap = CursorBitmap(cursor);
  if (bitmap->Active() ? bitmap->Outdated() : cursor->ViewRestricted()) {
    RebuildRecordBitmap(cursor);
  }
}

int64_t TableData::GetRecordCountInScope(TableCursor* cursor) {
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
  if (count <= 0) return;
  // Numbers run from 1 to the count; one outside lands on the nearer end.
  rec_no = std::clamp<int64_t>(rec_no, 1, count);
  const int32_t session_id = cursor->SessionID();
  Index* index = CursorIndex(cursor);
  PageItemID record_id;
  if (cursor->ViewRestricted()) {
    RecordBitmap* bitmap = cursor->Bitmap();
    if (index != nullptr) {
      int64_t bit = 0;
      if (!bitmap->GetIndexPosByRecNo(rec_no, &bit)) return;
      record_id = index->GetRecordIDByBitmapRecNo(session_id, bit);
    } else if (!bitmap->GetRecordIDByRecNo(rec_no, &record_id)) {
      return;
    }
  } else if (index != nullptr) {
    record_id = index->GetRecordIDByRecNo(session_id, rec_no);
  } else {
    OrderWalk walk(RecordManager(), nullptr, session_id, memory_record_size_);
    walk.StartAtEnd(true);
    for (int64_t n = 0; n < rec_no; ++n) {
      if (!walk.Step(true)) return;
    }
    record_id = walk.RecordID();
  }
  cursor->SetPosition(false, false);
  cursor->SetRecordID(record_id);
}

int64_t TableData::GetRecNo(TableCursor* cursor) {
  CheckCursor(cursor);
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  if (cursor->FirstPosition() || cursor->LastPosition()) return -1;
  if (GetRecordCountInScope(cursor) <= 0) return -1;
  const int32_t session_id = cursor->SessionID();
  Index* index = CursorIndex(cursor);
  const bool restricted = cursor->ViewRestricted();
  if (index != nullptr) {
    std::vector<uint8_t> row;
    if (!ReadRecordForIndex(session_id, cursor->RecordID(), &row)) return -1;
    if (!restricted) return index->GetRecNoByRecordID(session_id, cursor->RecordID(), row.data());
    KeyPath position;
    if (!index->GetIndexPosition(session_id, cursor->RecordID(), row.data(), &position)) {
      return -1;
    }
    return cursor->Bitmap()->GetRecNoByIndexPos(index->GetBitmapRecNoByIndexPosition(position));
  }
  if (restricted) return cursor->Bitmap()->GetRecNoByRecordID(cursor->RecordID());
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
  if (!FindRecordInView(cursor, search_expression, false, nullptr, &found_id, true, true,
                        nullptr)) {
    return false;
  }
  const PageItemID saved_id = cursor->RecordID();
  const bool saved_first = cursor->FirstPosition();
  const bool saved_last = cursor->LastPosition();
  cursor->SetRecordID(found_id);
  cursor->SetPosition(false, false);
  if (GetRecordBufferInScope(cursor, grmCurrent) != grrOK) {
    cursor->SetRecordID(saved_id);
    cursor->SetPosition(saved_first, saved_last);
    return false;
  }
  return true;
}

bool TableData::FindKey(TableCursor* cursor, SearchCondition search_condition) {
  CheckCursor(cursor);
  if (cursor->IndexID() == -1) {
    throw EngineException(view_error::kNoKeySearchIndex,
                          "No active index is set for Key search. Set Table.IndexName to the "
                          "index on search fields.");
  }
  ReadScope scope(this, cursor->SessionID());
  if (!scope.ok()) {
    throw EngineException(lock_error::kSetTableLock, "Cannot set table lock");
  }
  ScanSearchCondition key;
  key.condition = search_condition;
  key.index_id = cursor->IndexID();
  key.key_field_count = cursor->View().key_field_count;
  key.key_record_buffer = cursor->View().key_buffer;
  key.key_record_buffer.resize(memory_record_size_, 0);
  PageItemID found_id;
  if (!FindRecordInView(cursor, nullptr, false, nullptr, &found_id, true, true, &key)) {
    return false;
  }
  cursor->SetRecordID(found_id);
  cursor->SetPosition(false, false);
  return true;
}

}  // namespace engine
