// The planner of a search over a view: merging the index conditions of a condition list that
// fall on one index, and the table of outcomes that merge follows.
//
// The list and its conditions are the btree layer's (scan_conditions.h); what the merge needs of
// an index is a comparison of two keys over their leading columns, which the table data gives.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/btree/scan_conditions.h"

namespace engine {

// What becomes of two conditions A (already kept) and B (incoming) on one index whose keys
// compare c (A's key against B's, over the fewer key columns of the two).
enum class MergeOutcome : uint8_t {
  kKeepA,   // B is absorbed
  kTakeB,   // A is replaced by a copy of B
  kFewer,   // A is replaced by the one with fewer key columns (A when as many)
  kMore,    // A is replaced by the one with more key columns (A when as many)
  kBoth,    // both stay
  kNone,    // no row satisfies both: the search finds nothing
  kAEqual,  // A becomes scEqual (B is absorbed)
};

// The outcome for a compatible pair (see MergeScanConditions).
MergeOutcome MergeConditionPair(SearchCondition a, SearchCondition b, int c, int32_t ka,
                                int32_t kb);

// c of two keys of one index over `key_field_count` leading columns: < 0, 0 or > 0.
using ConditionKeyCompare =
    std::function<int(int32_t index_id, const ScanSearchCondition& a, const ScanSearchCondition& b,
                      int32_t key_field_count)>;

// Regroups the index conditions by index (indexes in order of first occurrence, conditions in
// list order), merging each incoming one with those of its index kept so far; then drops
// duplicates and appends the expression conditions in their order. False when two conditions
// contradict each other (the list is then left as it was).
bool MergeScanConditions(ScanSearchConditionArray* list, const ConditionKeyCompare& compare);

}  // namespace engine
