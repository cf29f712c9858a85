/*
 * Simplifies a list of scan conditions by merging, per index, conditions that imply or contradict
 * one another. Each pair is settled by a table lookup on the two condition kinds and the sign of
 * their key comparison; some cells also depend on each side's key column count. Merged index
 * conditions come back first, grouped by index in order of first appearance, then every other
 * condition in its original order. A contradiction returns false.
 */
#include "engine/storage/scan_planner.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace engine {
namespace {

// Rows: A's condition, columns: B's (scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual);
// each cell the outcomes for c < 0, c = 0, c > 0. "x?kA>=kB" means x when kA >= kB, else both.
constexpr std::string_view kMergeTable[5][5][3] = {
    // A = scEqual
    {{"none", "more", "none"},
     {"A", "none", "none"},
     {"none", "none", "A"},
     {"A", "A?kA>=kB", "none"},
     {"none", "A?kA>=kB", "A"}},
    // A = scLower
    {{"none", "none", "B"},
     {"A", "fewer", "B"},
     {"none", "none", "both"},
     {"A", "A", "B"},
     {"none", "none?kA<=kB", "both"}},
    // A = scGreater
    {{"B", "none", "none"},
     {"both", "none", "none"},
     {"B", "fewer", "A"},
     {"both", "none?kA<=kB", "none"},
     {"B", "A", "A"}},
    // A = scLowerEqual
    {{"none", "B?kB>=kA", "B"},
     {"A", "B", "B"},
     {"none", "none?kB<=kA", "both"},
     {"A", "more", "B"},
     {"none", "Aeq?kA=kB", "both"}},
    // A = scGreaterEqual
    {{"B", "B?kB>=kA", "none"},
     {"both", "none?kB<=kA", "none"},
     {"B", "B", "A"},
     {"both", "Aeq?kA=kB", "none"},
     {"B", "more", "A"}},
};

// "both", and any word not listed, gives kBoth, which keeps both conditions.
MergeOutcome Named(std::string_view name) {
  if (name == "A") return MergeOutcome::kKeepA;
  if (name == "B") return MergeOutcome::kTakeB;
  if (name == "fewer") return MergeOutcome::kFewer;
  if (name == "more") return MergeOutcome::kMore;
  if (name == "none") return MergeOutcome::kNone;
  if (name == "Aeq") return MergeOutcome::kAEqual;
  return MergeOutcome::kBoth;
}

// Only conditions that have no expression and name an index are merged; the rest pass through.
bool IsIndexCondition(const ScanSearchCondition& c) {
  return c.expression == nullptr && c.index_id != -1;
}

bool IsStrictBound(SearchCondition c) { return c == scLower || c == scGreater; }

// Matches only with the same index, kind and key column count, and keys equal over all those
// columns; scNone never matches.
bool SameCondition(const ScanSearchCondition& a, const ScanSearchCondition& b,
                   const ConditionKeyCompare& compare) {
  return a.index_id == b.index_id && a.condition == b.condition && a.condition != scNone &&
         a.key_field_count == b.key_field_count &&
         compare(a.index_id, a, b, a.key_field_count) == 0;
}

}  // namespace

MergeOutcome MergeConditionPair(SearchCondition a, SearchCondition b, int c, int32_t ka,
                                int32_t kb) {
  // Kinds outside scEqual..scGreaterEqual keep both; the table is indexed from scEqual in that
  // order.
  if (a < scEqual || a > scGreaterEqual || b < scEqual || b > scGreaterEqual) {
    return MergeOutcome::kBoth;
  }
  // Picks the column by the sign of c. For A scEqual, B scLowerEqual and c = 0 the cell is
  // "A?kA>=kB": with ka = 2 and kb = 1 A is kept, with ka = 1 and kb = 2 both are.
  const int column = c < 0 ? 0 : (c == 0 ? 1 : 2);
  const std::string_view cell = kMergeTable[a - 1][b - 1][column];
  const size_t q = cell.find('?');
  if (q == std::string_view::npos) return Named(cell);
  const std::string_view rule = cell.substr(q + 1);
  bool holds = false;
  if (rule == "kA>=kB") holds = ka >= kb;
  if (rule == "kA<=kB") holds = ka <= kb;
  if (rule == "kB>=kA") holds = kb >= ka;
  if (rule == "kB<=kA") holds = kb <= ka;
  if (rule == "kA=kB") holds = ka == kb;
  return holds ? Named(cell.substr(0, q)) : MergeOutcome::kBoth;
}

bool MergeScanConditions(ScanSearchConditionArray* list, const ConditionKeyCompare& compare) {
  std::vector<int32_t> indexes;
  // Collects each index that an index condition names, once, in order of first appearance.
  for (int32_t i = 0; i < list->Count(); ++i) {
    const ScanSearchCondition& c = *list->Item(i);
    if (IsIndexCondition(c) &&
        std::find(indexes.begin(), indexes.end(), c.index_id) == indexes.end()) {
      indexes.push_back(c.index_id);
    }
  }
  std::vector<ScanSearchCondition> merged;
  for (const int32_t index_id : indexes) {
    const size_t group = merged.size();
    for (int32_t i = 0; i < list->Count(); ++i) {
      const ScanSearchCondition& b = *list->Item(i);
      if (!IsIndexCondition(b) || b.index_id != index_id) continue;
      // Each condition is compared with every condition already kept for its index. Several of
      // them may absorb it, so kept conditions can end up identical.
      bool absorbed = false;
      for (size_t k = group; k < merged.size(); ++k) {
        ScanSearchCondition& a = merged[k];
        // An equality on fewer columns than a strict bound says nothing about it.
        if ((a.condition == scEqual && IsStrictBound(b.condition) &&
             a.key_field_count < b.key_field_count) ||
            (b.condition == scEqual && IsStrictBound(a.condition) &&
             b.key_field_count < a.key_field_count)) {
          continue;
        }
        // Keys are compared only over the columns both conditions have.
        const int32_t kmin = std::min(a.key_field_count, b.key_field_count);
        const int c = compare(index_id, a, b, kmin);
        switch (
            MergeConditionPair(a.condition, b.condition, c, a.key_field_count, b.key_field_count)) {
          case MergeOutcome::kKeepA:
            absorbed = true;
            break;
          case MergeOutcome::kTakeB:
            a = b;
            absorbed = true;
            break;
          // Keeps whichever has fewer key columns, A on a tie; kMore likewise keeps the one with
          // more.
          case MergeOutcome::kFewer:
            if (b.key_field_count < a.key_field_count) a = b;
            absorbed = true;
            break;
          case MergeOutcome::kMore:
            if (b.key_field_count > a.key_field_count) a = b;
            absorbed = true;
            break;
          case MergeOutcome::kAEqual:
            a.condition = scEqual;
            absorbed = true;
            break;
          // Returns before *list is written, so the caller's conditions stay as they were.
          case MergeOutcome::kNone:
            return false;
          case MergeOutcome::kBoth:
            break;
        }
      }
      if (!absorbed) merged.push_back(b);
    }
  }
  // One of each condition that several pairs left the same.
  for (size_t i = 0; i < merged.size(); ++i) {
    // Walks j downward so an erase does not shift entries still to be checked.
    for (size_t j = merged.size(); j-- > i + 1;) {
      if (SameCondition(merged[i], merged[j], compare)) {
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
  }
  ScanSearchConditionArray result;
  for (const ScanSearchCondition& c : merged) result.AddCondition(c);
  // Non-index conditions follow the merged ones in their original order.
  for (int32_t i = 0; i < list->Count(); ++i) {
    const ScanSearchCondition& c = *list->Item(i);
    if (!IsIndexCondition(c)) result.AddCondition(c);
  }
  *list = std::move(result);
  return true;
}

}  // namespace engine
