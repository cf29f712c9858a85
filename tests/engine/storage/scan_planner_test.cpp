// Merging the index conditions of a search: the outcome table cell by cell, and the merge of
// whole lists (regrouping by index, absorbed and replaced conditions, contradictions,
// duplicates, expression conditions kept after the index conditions).
#include "engine/storage/scan_planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/coding.h"

namespace engine {
namespace {

using O = MergeOutcome;

// Each row gives two conditions, the three integers passed with them to MergeConditionPair, and
// the outcome that call must return. For example, = against = gives kNone with -1, 1, 1 but kMore
// with 0, 1, 2, and = against <= with c 0 gives kKeepA when kA is 2 and kB is 1, but kBoth the
// other way round.
TEST(ScanPlannerTest, MergeOutcomesFollowTheTable) {
  struct Case {
    SearchCondition a, b;
    int c;
    int32_t ka, kb;
    O expected;
  };
  const Case cases[] = {
      {.a = scEqual, .b = scEqual, .c = -1, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scEqual, .b = scEqual, .c = 0, .ka = 1, .kb = 2, .expected = O::kMore},
      {.a = scEqual, .b = scLower, .c = -1, .ka = 1, .kb = 1, .expected = O::kKeepA},
      {.a = scEqual, .b = scLower, .c = 0, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scEqual, .b = scGreater, .c = 1, .ka = 1, .kb = 1, .expected = O::kKeepA},
      {.a = scEqual, .b = scLowerEqual, .c = 0, .ka = 2, .kb = 1, .expected = O::kKeepA},
      {.a = scEqual, .b = scLowerEqual, .c = 0, .ka = 1, .kb = 2, .expected = O::kBoth},
      {.a = scEqual, .b = scGreaterEqual, .c = 1, .ka = 1, .kb = 1, .expected = O::kKeepA},
      {.a = scLower, .b = scEqual, .c = 1, .ka = 1, .kb = 1, .expected = O::kTakeB},
      {.a = scLower, .b = scLower, .c = 0, .ka = 1, .kb = 2, .expected = O::kFewer},
      {.a = scLower, .b = scGreater, .c = 1, .ka = 1, .kb = 1, .expected = O::kBoth},
      {.a = scLower, .b = scGreater, .c = 0, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scLower, .b = scLowerEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kKeepA},
      {.a = scLower, .b = scGreaterEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scLower, .b = scGreaterEqual, .c = 0, .ka = 2, .kb = 1, .expected = O::kBoth},
      {.a = scGreater, .b = scEqual, .c = -1, .ka = 1, .kb = 1, .expected = O::kTakeB},
      {.a = scGreater, .b = scLowerEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scGreater, .b = scGreaterEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kKeepA},
      {.a = scLowerEqual, .b = scEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kTakeB},
      {.a = scLowerEqual, .b = scEqual, .c = 0, .ka = 2, .kb = 1, .expected = O::kBoth},
      {.a = scLowerEqual, .b = scLower, .c = 0, .ka = 1, .kb = 1, .expected = O::kTakeB},
      {.a = scLowerEqual, .b = scLowerEqual, .c = 0, .ka = 1, .kb = 2, .expected = O::kMore},
      {.a = scLowerEqual, .b = scGreaterEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kAEqual},
      {.a = scLowerEqual, .b = scGreaterEqual, .c = 0, .ka = 1, .kb = 2, .expected = O::kBoth},
      {.a = scLowerEqual, .b = scGreaterEqual, .c = -1, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scGreaterEqual, .b = scLowerEqual, .c = 0, .ka = 1, .kb = 1, .expected = O::kAEqual},
      {.a = scGreaterEqual, .b = scLowerEqual, .c = 1, .ka = 1, .kb = 1, .expected = O::kNone},
      {.a = scGreaterEqual, .b = scGreater, .c = 0, .ka = 1, .kb = 1, .expected = O::kTakeB},
      {.a = scGreaterEqual, .b = scGreaterEqual, .c = 0, .ka = 2, .kb = 1, .expected = O::kMore},
      {.a = scGreaterEqual, .b = scLower, .c = 0, .ka = 1, .kb = 2, .expected = O::kBoth},
  };
  // Both sides are cast to int so that a mismatch prints as a number. The failure message lists
  // every input of the row, so a wrong cell can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.expected),
              static_cast<int>(MergeConditionPair(c.a, c.b, c.c, c.ka, c.kb)))
        << "A " << c.a << " B " << c.b << " c " << c.c << " kA " << c.ka << " kB " << c.kb;
  }
}

// Keys are one int32 per column at the start of the key buffer.
ScanSearchCondition Cond(int32_t index_id, SearchCondition condition, std::vector<int32_t> key) {
  // Builds a condition whose key is one little-endian int32 per column, in the layout CompareKeys
  // and Describe read back.
  ScanSearchCondition c;
  c.index_id = index_id;
  c.condition = condition;
  // The column count comes from the vector, so {3, 5} gives 2 and a merge compares at most that
  // many columns.
  c.key_field_count = static_cast<int32_t>(key.size());
  // The buffer is 16 zeroed bytes, room for four columns; bytes past the given key stay zero.
  c.key_record_buffer.resize(16, 0);
  for (size_t i = 0; i < key.size(); ++i)
    StoreLE<int32_t>(c.key_record_buffer.data() + 4 * i, key[i]);
  return c;
}

// Compares the first k columns in order and returns -1 or 1 at the first difference, or 0 when all
// k are equal. For example, keys {3} and {3,5} compared over k = 1 give 0. The leading int32
// parameter is ignored.
int CompareKeys(int32_t, const ScanSearchCondition& a, const ScanSearchCondition& b, int32_t k) {
  for (int32_t i = 0; i < k; ++i) {
    const int32_t x = LoadLE<int32_t>(a.key_record_buffer.data() + 4 * i);
    const int32_t y = LoadLE<int32_t>(b.key_record_buffer.data() + 4 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Renders a list as space-separated entries: "#" then the index id, the operator and the
// comma-joined key, or "expr" for an expression entry. The output does not depend on the entries'
// internal fields.
std::string Describe(const ScanSearchConditionArray& list) {
  // Indexed by the condition's numeric value, so the order of these names must follow the
  // SearchCondition values.
  static constexpr const char* kNames[] = {"none", "=", "<", ">", "<=", ">="};
  std::string out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const ScanSearchCondition& c = *list.Item(i);
    out += out.empty() ? "" : " ";
    if (c.expression != nullptr) {
      out += "expr";
      continue;
    }
    out += "#" + std::to_string(c.index_id) + kNames[c.condition];
    for (int32_t k = 0; k < c.key_field_count; ++k) {
      // Multi-column keys join with commas, so Cond(1, scLower, {3, 5}) prints as "#1<3,5".
      out += (k ? "," : "") + std::to_string(LoadLE<int32_t>(c.key_record_buffer.data() + 4 * k));
    }
  }
  return out;
}

// An expression that produces no index conditions and extends none. It lets each list carry an
// expression entry whose place after the merge can be checked.
class NoExpression : public ScanConditionExpression {
 public:
  void CreateIndexScanConditions(const IndexDefs*, int32_t, ScanSearchConditionArray*) override {}
  bool ExtendMultiFieldIndexCondition(const IndexDefs*, ScanSearchCondition*) override {
    return false;
  }
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>&) override {}
  void AddNode(ScanExpressionNode*) override {}
};

TEST(ScanPlannerTest, ListsMergeByIndexAndContradictionsFindNothing) {
  NoExpression expression;
  struct Case {
    const char* name;
    std::vector<ScanSearchCondition> items;
    // A nullptr here means the conditions contradict each other, so MergeScanConditions must
    // return false.
    const char* expected;  // nullptr: the search finds nothing
  };
  const Case cases[] = {
      {"an inclusive end and a strict one on the same key: the strict one stays",
       {Cond(1, scLowerEqual, {5}), Cond(1, scLower, {5})},
       "#1<5"},
      {"the strict one first", {Cond(1, scLower, {5}), Cond(1, scLowerEqual, {5})}, "#1<5"},
      {"an equality and a lower bound above it",
       {Cond(1, scEqual, {3}), Cond(1, scGreater, {7})},
       nullptr},
      {">= 4 and <= 4 become = 4",
       {Cond(1, scGreaterEqual, {4}), Cond(1, scLowerEqual, {4})},
       "#1=4"},
      {"regrouped by index in order of first occurrence",
       {Cond(2, scGreater, {1}), Cond(1, scLower, {9}), Cond(2, scLower, {8})},
       "#2>1 #2<8 #1<9 expr"},
      {"the tighter of two lower bounds",
       {Cond(1, scGreater, {2}), Cond(1, scGreaterEqual, {6})},
       "#1>=6 expr"},
      {"duplicates leave one", {Cond(1, scEqual, {4}), Cond(1, scEqual, {4})}, "#1=4"},
      {"an equality on fewer columns beside a strict bound on more: both",
       {Cond(1, scEqual, {3}), Cond(1, scLower, {3, 5})},
       "#1=3 #1<3,5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSearchConditionArray list;
    // The expression is added before the index conditions. The expected strings still end in
    // "expr", which shows that the merge moves expression entries after the index conditions.
    list.AddExpression(&expression);
    for (const ScanSearchCondition& item : c.items) list.AddCondition(item);
    // A false result means the merge found a contradiction. In that case the contents of the list
    // are not checked.
    const bool merged = MergeScanConditions(&list, CompareKeys);
    if (c.expected == nullptr) {
      EXPECT_FALSE(merged);
      continue;
    }
    ASSERT_TRUE(merged);
    std::string expected = c.expected;
    // Every list holds the expression, so a case may leave "expr" out of its expected string and
    // it is appended here.
    if (expected.find("expr") == std::string::npos) expected += " expr";
    EXPECT_EQ(Describe(list), expected);
  }
}

}  // namespace
}  // namespace engine
