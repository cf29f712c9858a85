// Table indexes: a B+-tree whose leaf entries are (short key of a row, record identifier).
//
// BTreeRecordIndex serves one index definition of one table. What it needs of the layers above
// goes through the small interfaces below, which those layers implement:
//   - IndexRecordSource (key_ref.h): reads a row by identifier (full-key comparisons, navigation);
//   - IndexTableRows: visits every row of the table in physical order (building an index);
//   - IndexRecordBitmap: the rows a cursor may see (DISTINCT).
// The caller passes the row operations' buffers explicitly (the cursor's current and edit
// buffers), holds the table lock, and commits or rolls back the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/get_record_mode.h"
#include "engine/btree/key_ref.h"
#include "engine/pager/page_manager.h"

namespace engine {

class IndexDef;
class FieldDefs;
class ScanConditionExpression;
class ScanExpressionNode;


enum SearchCondition : uint8_t {
  scNone = 0,
  scEqual = 1,
  scLower = 2,
  scGreater = 3,
  scLowerEqual = 4,
  scGreaterEqual = 5,
};

// Visits every row of a table in physical order.
class IndexTableRows {
 public:
  virtual ~IndexTableRows() = default;
  virtual void ForEachRow(int32_t session_id,
                          const std::function<void(const PageItemID& record_id,
                                                   const uint8_t* record_buffer)>& visit) = 0;
  // About how many rows ForEachRow will visit (memory is reserved by it); -1 when unknown.
  virtual int64_t RowCountHint() const { return -1; }
};

// The rows a cursor may see, by identifier.
class IndexRecordBitmap {
 public:
  virtual ~IndexRecordBitmap() = default;
  virtual bool IsRecordVisible(const PageItemID& record_id) const = 0;
  virtual void HideRecord(const PageItemID& record_id) = 0;
};

// One navigation request: the row to move from (identifier and its buffer, which receives the
// row moved to) and the cursor's end flags.
struct IndexNavigation {
  GetRecordMode get_record_mode = grmNext;
  PageItemID record_id;
  std::vector<uint8_t>* record_buffer = nullptr;
  bool first_position = false;
  bool last_position = false;
  GetRecordResult get_record_result = grrError;
};

// One cursor's last index position, valid while the table's state is unchanged.
struct IndexPositionCache {
  KeyPath position;
  int32_t index_id = -1;
  PageItemID record_id;
  int32_t table_state = -1;
};

// A bound of a range scan: search values in the indexed fields of a memory record, compared on
// the first key_field_count columns; or, in a condition list, an expression of the filter. The
// condition owns its key record buffer (a copy of a condition copies it); it does not own the
// expressions and nodes it refers to.
struct ScanSearchCondition {
  ScanConditionExpression* expression = nullptr;
  SearchCondition condition = scNone;
  std::vector<uint8_t> key_record_buffer;
  int32_t key_field_count = 0;
  int32_t index_id = -1;
  bool created_from_expression = false;
  // The expressions and nodes this condition was formed from (taken out while it is scanned).
  std::vector<ScanConditionExpression*> parent_expressions;
  std::vector<ScanExpressionNode*> parent_expression_nodes;
  bool partial_compare = false;  // strings compared over the search value's length only
};

// The state of one range scan.
struct IndexSearchInfo {
  bool go_forward = true;
  bool started = false;
  KeyPath current;
  bool has_end = false;
  KeyPath end;
};

class BTreeRecordIndex {
 public:
  // `rows` reads rows for full-key comparisons and navigation (not owned; may be null when no
  // key is cut and no navigation fetches rows).
  BTreeRecordIndex(PageManager* page_manager, IndexRecordSource* rows);

  // Builds the key from the definition, allocates a leaf root and stores its number in the
  // definition; with `table_rows` every existing row is inserted.
  void CreateIndex(int32_t session_id, IndexDef* index_def, const FieldDefs* field_defs,
                   IndexTableRows* table_rows);
  void DropIndex(int32_t session_id);
  void EmptyIndex(int32_t session_id);
  void OpenIndex(const IndexDef* index_def, const FieldDefs* field_defs);
  // Drops the tree and builds it again over the current rows.
  void RebuildTemporaryIndex(int32_t session_id, IndexDef* index_def, const FieldDefs* field_defs,
                             IndexTableRows* table_rows);

  // Navigation from a row (or from an end) to the next or prior row in index order.
  GetRecordResult GetRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                  int32_t table_state, IndexPositionCache* cache);
  // Positions by the key of navigation->record_buffer: for grmNext the first row above it, else
  // the last row below it.
  GetRecordResult GetClosestRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                         int32_t table_state, IndexPositionCache* cache);

  // The leaf entry of the row; false when the index does not hold it.
  bool GetIndexPosition(int32_t session_id, const PageItemID& record_id,
                        const uint8_t* record_buffer, KeyPath* position);
  // 10384 / 10385 "Nil pointer occured" for a missing position.
  static int CompareRecordPositionsInIndex(const KeyPath* position1, const KeyPath* position2);
  // 1-based record number, -1 when the row is not in the index.
  int64_t GetRecNoByRecordID(int32_t session_id, const PageItemID& record_id,
                             const uint8_t* record_buffer);
  PageItemID GetRecordIDByRecNo(int32_t session_id, int64_t rec_no);
  PageItemID GetRecordIDByIndexPosition(int32_t session_id, const KeyPath& position);

  // Hides in the bitmap every visible row whose first distinct_field_count columns equal those
  // of an earlier visible row.
  void ApplyDistinctToRecordBitmap(int32_t session_id, IndexRecordBitmap* bitmap,
                                   int32_t distinct_field_count);

  // The first (first = true) or last entry standing in the condition's relation to its key.
  bool FindByCondition(int32_t session_id, bool first, const ScanSearchCondition& condition,
                       KeyPath* position);
  // One step of a range scan (see the header comment of IndexSearchInfo); false at its end.
  // 20077 "Pointer is nil" without search info, 20078 for Restart on a started one.
  bool FindRecord(int32_t session_id, bool restart, IndexSearchInfo* search_info,
                  PageItemID* record_id, const uint8_t* record_buffer,
                  const ScanSearchCondition* start_condition,
                  const ScanSearchCondition* end_condition, bool go_forward);
  // Full keys of two rows on the first index_field_count columns: -1, 0 or 1.
  int CompareRecordBuffersByIndex(const uint8_t* buffer1, const uint8_t* buffer2,
                                  int32_t index_field_count);
  // Which of two range bounds starts the range: -1 when condition1 is the lower bound (scGreater,
  // scGreaterEqual, or an equality paired with an upper bound), 1 when it is the upper bound,
  // 0 for two equalities.
  static int CompareConditions(SearchCondition condition1, SearchCondition condition2);
  int64_t GetApproxRangeRecordCount(int32_t session_id, int64_t table_record_count,
                                    const ScanSearchCondition& range1,
                                    const ScanSearchCondition& range2);

  // Uniqueness: false when a unique or primary index already holds the row's key.
  bool CanInsertRecord(int32_t session_id, const uint8_t* record_buffer);
  bool CanUpdateRecord(int32_t session_id, const uint8_t* old_record_buffer,
                       const uint8_t* new_record_buffer);
  // Whether two entries hold the same key (full values compared where cut keys tie); the second
  // one's row goes to `record_id`. Walks every entry.
  bool FindDuplicateKey(int32_t session_id, PageItemID* record_id);
  void InsertRecord(int32_t session_id, const PageItemID& record_id, const uint8_t* record_buffer);
  // 20027 "Index error: cannot delete entry. Entry not found" when the entry is missing.
  void DeleteRecord(int32_t session_id, const PageItemID& record_id, const uint8_t* record_buffer);
  // Runs twice per row update: before the new row is stored it removes the old entry (20250
  // when missing), after it inserts the new one; neither when the full keys are equal.
  void UpdateRecord(int32_t session_id, const PageItemID& record_id,
                    const uint8_t* old_record_buffer, const uint8_t* new_record_buffer,
                    bool before_new_record_is_stored);

  // Building over existing rows sorts their entries in memory up to this many bytes and loads
  // them bottom-up; the rows past it are inserted one by one.
  static constexpr size_t kDefaultBulkLoadLimit = size_t{64} << 20;
  void SetBulkLoadLimit(size_t bytes) { bulk_load_limit_ = bytes; }
  // Rows that come in the tree's order for this many entries are streamed onto the leaves from
  // then on (while the order holds) instead of being gathered: the build of an index over rows
  // stored in key order needs no memory in proportion to the table.
  static constexpr size_t kStreamAfterEntries = size_t{1} << 16;

  int32_t GetMaxEntriesPerPage();
  void CheckIntegrity(int32_t session_id);

  RecordKeyRef& KeyRef() { return key_ref_; }
  int32_t RootPageNo() const { return root_page_no_; }
  BTree Tree();

 private:
  void BuildKeyRef(const IndexDef* index_def, const FieldDefs* field_defs);
  void InsertAllRows(int32_t session_id, IndexTableRows* table_rows);
  bool FetchRow(int32_t session_id, const KeyPath& path, IndexNavigation* navigation,
                int32_t table_state, IndexPositionCache* cache);
  // Ends a move: past the end when `on` is false (EOF moving forward, BOF backward), otherwise
  // on the row at `path`. Sets and returns the navigation's result.
  GetRecordResult SettleNavigation(int32_t session_id, bool on, bool next, const KeyPath& path,
                                   IndexNavigation* navigation, int32_t table_state,
                                   IndexPositionCache* cache);
  bool FindConditionKey(int32_t session_id, bool first, const ScanSearchCondition& condition,
                        KeyPath* position);
  // Removes the entry of (record_buffer's key, record_id); raises not_found_code when the tree
  // holds no such entry.
  void DeleteEntry(int32_t session_id, const PageItemID& record_id, const uint8_t* record_buffer,
                   int not_found_code);

  PageManager* page_manager_;
  IndexRecordSource* rows_;
  RecordKeyRef key_ref_;
  int32_t root_page_no_ = -1;
  int32_t index_id_ = -1;
  bool unique_ = false;
  IndexDef* index_def_ = nullptr;
  size_t bulk_load_limit_ = kDefaultBulkLoadLimit;
};

}  // namespace engine
