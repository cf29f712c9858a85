// The planner's side of an expression: index conditions formed from the conjuncts of a filter
// and the nodes they take out during a scan, conjuncts moved to the operators that can evaluate
// them, join columns, select-list aliases, grouping checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/metadata/index_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "engine/sql/expression.h"
#include "engine/sql/memory_row_source.h"
#include "support/exceptions.h"
#include "support/row_values.h"

namespace engine {
namespace {

using engine::testing::CodeOf;
using engine::testing::Int;
using engine::testing::Text;

// Keys as readable text: "A=5,B=3,".
class TextKeyBuilder : public ScanKeyBuilder {
 public:
  // Each key starts from an empty buffer, and every key field appends "name=value,". A two-column
  // key on A and B therefore reads "A=5,B=3,". A null pointer or a null variant writes NULL, which
  // is why the IS NULL cases show "[A=NULL,]".
  void InitKeyRecordBuffer(std::vector<uint8_t>* buffer) override { buffer->clear(); }
  void SetKeyValue(std::vector<uint8_t>* buffer, std::string_view field_name,
                   const Variant* value) override {
    std::string s = std::string(field_name) + "=" +
                    (value == nullptr || value->IsNull() ? std::string("NULL") : value->AsUtf8String()) +
                    ",";
    buffer->insert(buffer->end(), s.begin(), s.end());
  }
};

// Turns a search condition into the operator text used in Shown. Any condition outside these five
// prints "none".
const char* ConditionName(SearchCondition c) {
  switch (c) {
    case scEqual: return "=";
    case scLower: return "<";
    case scGreater: return ">";
    case scLowerEqual: return "<=";
    case scGreaterEqual: return ">=";
    default: return "none";
  }
}

// The fixture has one row: A=5, B=3, C="x", and N holding a typed value with no content. The row
// is read under the da_DK locale. It also has five indexes. Index 2 lists "a" in lower case, yet
// "A = 5" still forms a key on it, as the cases show. Index 3 compares C case-insensitively. Index
// 4 sorts B descending. Index 5 is temporary and belongs to session 9.
class ExpressionPlannerTest : public ::testing::Test {
 protected:
  ExpressionPlannerTest()
      : locale_("da_DK"),
        row_({{"T", "A", aftInteger, 0},
              {"T", "B", aftInteger, 0},
              {"T", "C", aftString, 10},
              {"T", "N", aftInteger, 0}}) {
    row_.AddRow({Int(5), Int(3), Text("x"), Variant(bftSignedInt32)});
    AddIndex(1, {"A"});
    AddIndex(2, {"a", "B"});
    AddIndex(3, {"C"})->GetIndexColumn(0)->SetCaseInsensitive(true);
    AddIndex(4, {"B"})->GetIndexColumn(0)->SetDescending(true);
    IndexDef* temp = AddIndex(5, {"A"});
    temp->SetTemporary(true);
    temp->SetSessionID(9);
  }

  // Appends a created index named "IX" plus the id, with one index column per name, in order. The
  // definition is returned so the caller can still change a column's flags or the index's session.
  IndexDef* AddIndex(int32_t id, const std::vector<std::string>& columns) {
    IndexDef* def = indexes_.AddCreated();
    def->SetName("IX" + std::to_string(id));
    def->SetObjectID(id);
    def->SetColumnCount(static_cast<int>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
      def->GetIndexColumn(static_cast<int>(i))->SetFieldName(columns[i]);
    }
    return def;
  }

  // The index conditions the filter forms, as "index condition [key]" joined by " | ".
  static std::string Shown(const ScanSearchConditionArray& list) {
    std::string out;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const ScanSearchCondition* c = list.Item(i);
      // Conditions with index_id -1 are not tied to an index and are left out of the text.
      if (c->index_id == -1) continue;
      if (!out.empty()) out += " | ";
      out += std::to_string(c->index_id) + " " + ConditionName(c->condition) + " [" +
             std::string(c->key_record_buffer.begin(), c->key_record_buffer.end()) + "]";
      EXPECT_TRUE(c->created_from_expression);
      // Every formed condition must record one parent expression node per key field. That is how
      // they are taken out and given back later.
      EXPECT_EQ(static_cast<int32_t>(c->parent_expression_nodes.size()), c->key_field_count);
    }
    return out;
  }

  locale::ScopedLocale locale_;
  MemoryRowSource row_;
  IndexDefs indexes_;
  TextKeyBuilder keys_;
};

// The order of the shown text follows the conjuncts as written, then the index order, so "B = 3
// AND A = 5" lists index 4 first. Index 2 uses both A and B when both are constrained by equality.
// "5 < A" is read with the column first, so it becomes ">". On the descending index 4, ">" becomes
// "<". IS NOT NULL becomes "greater than NULL".
TEST_F(ExpressionPlannerTest, IndexConditionsFromConjuncts) {
  struct Case {
    const char* filter;
    bool case_insensitive;
    int32_t session;
    const char* shown;
  };
  const Case cases[] = {
      {"A = 5", false, 1, "1 = [A=5,] | 2 = [A=5,]"},
      {"A = 5 AND B = 3", false, 1, "1 = [A=5,] | 2 = [A=5,B=3,] | 4 = [B=3,]"},
      {"(A = 5 AND (B = 3 AND C = 'x'))", false, 1, "1 = [A=5,] | 2 = [A=5,B=3,] | 4 = [B=3,]"},
      {"B = 3 AND A = 5", false, 1, "4 = [B=3,] | 1 = [A=5,] | 2 = [A=5,B=3,]"},
      {"5 < A", false, 1, "1 > [A=5,] | 2 > [A=5,]"},  // the column is taken as written first
      {"A >= 5", false, 1, "1 >= [A=5,] | 2 >= [A=5,]"},
      {"A > 2.5", false, 1, ""},   // the integer key could not hold the constant
      {"A = 2.5", false, 1, ""},
      {"A > 2.0", false, 1, "1 > [A=2,] | 2 > [A=2,]"},  // an exact float is a key
      {"A = 1e12", false, 1, ""},  // beyond a 32-bit column
      {"A < 5", false, 1, ""},   // a null A fails the comparison but lies in the range
      {"A <= 5", false, 1, ""},
      {"B > 2", false, 1, "4 < [B=2,]"},  // descending first column
      {"B >= 2", false, 1, "4 <= [B=2,]"},
      {"A IS NULL", false, 1, "1 = [A=NULL,] | 2 = [A=NULL,]"},
      {"A IS NOT NULL", false, 1, "1 > [A=NULL,] | 2 > [A=NULL,]"},
      {"A IS NULL AND B IS NULL", false, 1,
       "1 = [A=NULL,] | 2 = [A=NULL,B=NULL,] | 4 = [B=NULL,]"},
      {"A <> 5", false, 1, ""},
      {"A = 5 OR B = 3", false, 1, ""},
      {"A + 0 = 5", false, 1, ""},
      {"A = B", false, 1, ""},
      {"C = 'abc'", false, 1, ""},  // the index is case-insensitive, the comparison is not
      {"C = 'abc'", true, 1, "3 = [C=abc,]"},
      {"C < 'b'", true, 1, "3 < [C=b,]"},  // text constants compare without three-valued logic
      {"C = 'abcdefghij'", true, 1, ""},   // not shorter than the column
      {"C LIKE 'ab%'", true, 1, ""},       // a prefix comparison
      {"A = 5", false, 9, "1 = [A=5,] | 2 = [A=5,] | 5 = [A=5,]"},  // the session's own index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Expression e;
    // The arguments after the text are case-insensitivity and partial-key handling; only the
    // partial case below passes true for the latter.
    e.ParseForFilter(&row_, c.filter, c.case_insensitive, false);
    e.SetScanKeyBuilder(&keys_);
    ScanSearchConditionArray list;
    list.AddExpression(&e);
    // Index 5 joins the results only when the session passed matches its own session, 9.
    list.CreateIndexScanConditionsFromExpressions(&indexes_, c.session);
    EXPECT_EQ(Shown(list), c.shown);
  }
  // A partial-key constant is a prefix comparison too; without a key writer nothing is formed.
  Expression partial;
  partial.ParseForFilter(&row_, "C = 'ab*'", true, true);
  partial.SetScanKeyBuilder(&keys_);
  Expression no_keys;
  no_keys.ParseForFilter(&row_, "A = 5", false, false);
  ScanSearchConditionArray list;
  list.AddExpression(&partial);
  list.AddExpression(&no_keys);
  // Both expressions are collected but none form a condition. The partial constant is a prefix
  // comparison. "A = 5" has no key builder set.
  list.CreateIndexScanConditionsFromExpressions(&indexes_, 1);
  EXPECT_EQ(Shown(list), "");
}

// While the chosen condition's nodes are out, the filter evaluates only the conjuncts that are
// left. With index 2 covering A and B, only C = 'x' remains, so the result follows C. When every
// conjunct is covered, the expression is empty.
TEST_F(ExpressionPlannerTest, ChosenConditionNodesAreTakenOutAndGivenBack) {
  struct Case {
    const char* filter;
    int32_t index_id;      // the chosen condition's index
    const char* row_c;     // C of the row while the nodes are out
    bool result_while_out;
    bool empty_while_out;
  };
  const Case cases[] = {
      {"A = 1 AND B = 2 AND C = 'x'", 2, "x", true, false},
      {"A = 1 AND B = 2 AND C = 'x'", 2, "y", false, false},
      {"A = 1 AND (B = 2 AND C = 'x')", 2, "x", true, false},
      {"A = 1", 1, "x", false, true},
      {"A = 1 AND B = 2", 2, "x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Each case sets C for the row. A and B are put back at the end of the loop.
    row_.Row(0)[2] = Text(c.row_c);
    Expression e;
    e.ParseForFilter(&row_, c.filter, false, false);
    e.SetScanKeyBuilder(&keys_);
    ScanSearchConditionArray list;
    list.AddExpression(&e);
    list.CreateIndexScanConditionsFromExpressions(&indexes_, 1);
    int32_t chosen = -1;
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (list.Item(i)->index_id == c.index_id) chosen = i;
    }
    ASSERT_NE(chosen, -1);
    const bool before = e.GetResult();  // A = 5, B = 3: false
    EXPECT_FALSE(before);
    // chosen is a position in the list, not an index id.
    list.ExtractChosenConditionsFromExpressions(chosen, -1);
    EXPECT_EQ(e.IsEmpty(), c.empty_while_out);
    if (!e.IsEmpty()) {
      EXPECT_EQ(e.GetResult(), c.result_while_out);
    }
    // After the nodes are given back, the same row must give the same result as before. A row
    // satisfying every conjunct must then give true. This proves that all nodes were returned.
    list.ReturnExtractedConditionsToExpressions(chosen, -1);
    EXPECT_FALSE(e.IsEmpty());
    EXPECT_EQ(e.GetResult(), before);
    row_.Row(0)[0] = Int(1);
    row_.Row(0)[1] = Int(2);
    row_.Row(0)[2] = Text("x");
    EXPECT_TRUE(e.GetResult());  // every conjunct is back
    // Restores A=5 and B=3 so the next case starts from the fixture row.
    row_.Row(0)[0] = Int(5);
    row_.Row(0)[1] = Int(3);
  }
}

// ApplyFilterParts moves the conjuncts that name only left columns into left_filter and returns
// how many moved. ExtractJoinConditions takes column = column conjuncts across the two inputs. It
// returns their count and always puts the left column in f1, whatever the written order, so "Z =
// X" gives "X=Z;". Written qualifiers are kept. In the first case, X = 1 and Y > 0 move, X = Z
// becomes a join, and Z = 2 remains.
TEST_F(ExpressionPlannerTest, ConjunctsMoveToTheOperatorThatCanEvaluateThem) {
  MemoryRowSource left({{"L", "X", aftInteger, 0}, {"L", "Y", aftInteger, 0}, {"L", "K", aftInteger, 0}});
  MemoryRowSource right({{"R", "Z", aftInteger, 0}, {"R", "K", aftInteger, 0}});
  left.AddRow({Int(1), Int(4), Int(0)});
  right.AddRow({Int(2), Int(0)});
  struct Case {
    const char* where;
    int moved_to_left;
    int joins;
    const char* fields;  // "left=right;" per join pair
    bool rest_empty;
    bool left_filter_result;  // on the left row X=1, Y=4
  };
  const Case cases[] = {
      {"X = 1 AND Z = 2 AND X = Z AND Y > 0", 2, 1, "X=Z;", false, true},
      {"Z = X AND R.Z = L.Y", 0, 2, "X=Z;L.Y=R.Z;", true, false},
      {"X = 1", 1, 0, "", true, true},
      {"X = 1 OR Z = 2", 0, 0, "", false, false},
      {"X + Z = 3", 0, 0, "", false, false},
      {"X = Y", 1, 0, "", true, false},  // both columns of one input: a filter, not a join
      {"X = 2 AND Y = 4", 2, 0, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Lexer lexer(c.where, nullptr, false);
    lexer.GetNextCommand();
    Expression where;
    where.ParseForBooleanExpression(&lexer);
    Expression left_filter;
    EXPECT_EQ(where.ApplyFilterParts(&left, &left_filter, false), c.moved_to_left);
    if (c.moved_to_left > 0) {
      left_filter.AssignRowSource(&left);
      EXPECT_EQ(left_filter.GetResult(), c.left_filter_result);
    }
    std::vector<ColumnRef> f1, f2;
    EXPECT_EQ(where.ExtractJoinConditions(&left, &right, &f1, &f2), c.joins);
    std::string fields;
    for (size_t i = 0; i < f1.size(); ++i) {
      fields += (f1[i].table_name.empty() ? "" : f1[i].table_name + ".") + f1[i].field_name + "=" +
                (f2[i].table_name.empty() ? "" : f2[i].table_name + ".") + f2[i].field_name + ";";
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(where.IsEmpty(), c.rest_empty);
  }
  // Aggregates stay for HAVING.
  Lexer lexer("SUM(X) > 1", nullptr, false);
  lexer.GetNextCommand();
  Expression having;
  having.ParseForBooleanExpression(&lexer);
  Expression target;
  // Without the aggregate flag, SUM(X) > 1 is not moved. With it set, that conjunct is moved.
  EXPECT_EQ(having.ApplyFilterParts(&left, &target, false), 0);
  EXPECT_EQ(having.ApplyFilterParts(&left, &target, true), 1);
  // A column of both inputs cannot be placed.
  for (const auto& [text, code] : {std::pair<const char*, int>{"K = Z", 10404}, {"Z = K", 10405}}) {
    Lexer l(text, nullptr, false);
    l.GetNextCommand();
    Expression e;
    e.ParseForBooleanExpression(&l);
    std::vector<ColumnRef> f1, f2;
    EXPECT_EQ(CodeOf([&] { e.ExtractJoinConditions(&left, &right, &f1, &f2); }), code) << text;
  }
}

// The group columns are an unqualified A and T.C. "T.A" matches the unqualified A. "U.C" does not
// match T.C. Lower-case "c" matches C. Aggregates are allowed. A bare B, even inside a
// concatenation, is not allowed.
TEST_F(ExpressionPlannerTest, GroupingAliasesAndSubqueryValues) {
  struct Case {
    const char* expression;
    bool usable;
  };
  const std::vector<ColumnRef> group_by = {{"", "A"}, {"T", "C"}};
  const Case cases[] = {
      {"A + 1", true}, {"SUM(B) + A", true}, {"B", false}, {"COUNT(*)", true},
      {"T.A", true},   {"U.C", false},       {"c", true},  {"UPPER(C) || B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    Lexer lexer(c.expression, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForValueExpression(&lexer);
    EXPECT_EQ(e.CanBeUsedInGroupBy(group_by), c.usable);
  }

  // Parses a value expression and hands over its root. The alias below calls it each time it needs
  // a fresh tree.
  auto parse_value = [](const char* text) {
    Lexer lexer(text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForValueExpression(&lexer);
    return e.ReleaseRoot();
  };
  // ReplacePseudonyms swaps the unqualified "total" for A + B, matching despite the case.
  // "T.Total" is qualified and stays a table column.
  std::vector<SelectListPseudonym> aliases = {{"Total", [&] { return parse_value("A + B"); }}};
  Lexer lexer("total > 7 AND T.Total IS NULL", nullptr, false);
  lexer.GetNextCommand();
  Expression where;
  where.ParseForBooleanExpression(&lexer);
  where.ReplacePseudonyms(aliases);
  MemoryRowSource with_total({{"T", "A", aftInteger, 0}, {"T", "B", aftInteger, 0},
                              {"T", "Total", aftInteger, 0}});
  // Total holds the typed empty value, so the IS NULL conjunct is true. The first conjunct gives 5
  // + 3 = 8 > 7. After B becomes 2, the sum is 7 and the result is false.
  with_total.AddRow({Int(5), Int(3), Variant(bftSignedInt32)});
  where.AssignRowSource(&with_total);
  EXPECT_TRUE(where.GetResult());  // 5 + 3 > 7, and the qualified name stays a column
  with_total.Row(0)[1] = Int(2);
  EXPECT_FALSE(where.GetResult());

  // The expression holds no subquery node, so asking for field 0 raises kNodeNotSubquery. An empty
  // expression raises the same code.
  EXPECT_EQ(CodeOf([&] { where.GetSubqueryFieldValue(0); }), sql_error::kNodeNotSubquery);
  where.ResetSubqueryFieldValues();  // nothing to reset; must not fail
  Expression empty;
  EXPECT_EQ(CodeOf([&] { empty.GetSubqueryFieldValue(0); }), sql_error::kNodeNotSubquery);
}

}  // namespace
}  // namespace engine
