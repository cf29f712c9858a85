// The conditions of a dataset's locate and key search: column lists separated by ';', one key
// value per column, comparisons without three-valued logic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using engine::testing::MessageOf;
using engine::testing::Int;
using engine::testing::Text;
using engine::testing::NullInt;

class LocateConditionTest : public ::testing::Test {
 protected:
  // Uses a da_DK locale for the text comparisons and four rows. A holds 1, 2, 3, 2. C holds "Abc",
  // "abd", "xyz", "ABC". N is NULL in rows 0 and 2 and 5 in rows 1 and 3.
  LocateConditionTest()
      : locale_("da_DK"),
        rows_({{"T", "A", aftInteger, 0}, {"T", "C", aftString, 10}, {"T", "N", aftInteger, 0}}) {
    rows_.AddRow({Int(1), Text("Abc"), NullInt()});
    rows_.AddRow({Int(2), Text("abd"), Int(5)});
    rows_.AddRow({Int(3), Text("xyz"), NullInt()});
    rows_.AddRow({Int(2), Text("ABC"), Int(5)});
  }

  // The rows the expression accepts, as "0,2".
  std::string Matches(Expression* e) {
    std::string out;
    // The expression reads the row source's current row, so each row is made current before
    // GetResult.
    for (size_t r = 0; r < rows_.RowCount(); ++r) {
      rows_.SetCurrentRow(r);
      if (e->GetResult()) out += (out.empty() ? "" : ",") + std::to_string(r);
    }
    return out;
  }

  locale::ScopedLocale locale_;
  MemoryRowSource rows_;
};

TEST_F(LocateConditionTest, LocateTable) {
  struct Case {
    const char* names;
    std::vector<Variant> values;
    bool case_insensitive;
    bool partial_key;
    const char* rows;
  };
  // A case-sensitive "ab" with a partial key matches only "abd"; ignoring case, it also matches
  // "Abc" and "ABC"; without a partial key it matches none. A trailing ';' adds no column, so
  // "A;C;" takes two values. Blanks around the names are ignored, so " a ; c " finds A and C.
  const Case cases[] = {
      {"A", {Int(2)}, false, false, "1,3"},
      {"A;C", {Int(2), Text("abd")}, false, false, "1"},
      {" a ; c ", {Int(2), Text("ABD")}, true, false, "1"},
      {"A;C", {Int(2), Text("ABD")}, false, false, ""},
      {"C", {Text("ab")}, false, true, "1"},
      {"C", {Text("ab")}, true, true, "0,1,3"},
      {"C", {Text("ab")}, true, false, ""},
      {"N", {NullInt()}, false, false, "0,2"},  // a null key finds the null columns
      {"N", {Int(5)}, false, false, "1,3"},
      {"A;C;", {Int(1), Text("Abc")}, false, false, "0"},
      {"A;N;C", {Int(3), NullInt(), Text("xyz")}, false, false, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Expression e;
    e.ParseForLocate(&rows_, c.names, c.values, c.case_insensitive, c.partial_key);
    EXPECT_EQ(Matches(&e), c.rows);
  }
  // A single value instead of a list serves a one-column key.
  Expression single;
  single.ParseForLocate(&rows_, "C", Text("xyz"), false, false);
  EXPECT_EQ(Matches(&single), "2");
}

TEST_F(LocateConditionTest, LocateErrors) {
  Expression e;
  // The counts compared are the column names, 2, against the values, 1.
  EXPECT_EQ(MessageOf([&] { e.ParseForLocate(&rows_, "A;C", Int(1), false, false); }),
            "Count of FieldNames (2) does not equal counts of KeyValues (1)");
  EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&rows_, "A;C", Int(1), false, false); }), 30112);
  EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&rows_, "A", {Int(1), Int(2)}, false, false); }), 30112);
  EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&rows_, "A;Z", {Int(1), Int(2)}, false, false); }),
            sql_error::kFieldNotFound);
  EXPECT_TRUE(e.IsEmpty());  // a failed bind leaves no half-built condition
  // A list of blank names gives no column to find, so it fails as an unknown field rather than as
  // a count mismatch.
  EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&rows_, " ; ", std::vector<Variant>{}, false, false); }),
            sql_error::kFieldNotFound);
}

TEST_F(LocateConditionTest, KeySearchTable) {
  struct Case {
    const char* field;
    DataOperator op;
    Variant value;
    bool case_insensitive;
    const char* rows;
  };
  // Against a NULL value, = finds the NULL rows and <> finds the others.
  const Case cases[] = {
      {"A", doGT, Int(1), false, "1,2,3"},
      {"A", doNE, Int(2), false, "0,2"},
      {"A", doLE, Int(2), false, "0,1,3"},
      {"A", doGE, Int(3), false, "2"},
      {"N", doLT, Int(5), false, "0,2"},   // null sorts lowest
      {"N", doEQ, NullInt(), false, "0,2"},
      {"N", doNE, NullInt(), false, "1,3"},
      {"C", doEQ, Text("abc"), true, "0,3"},
      {"C", doEQ, Text("abc"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::string(DataOperatorName(c.op)));
    Expression e;
    e.SetCaseInsensitive(c.case_insensitive);
    e.ParseForIsAnyRecordMatchCondition(&rows_, c.field, c.op, c.value);
    EXPECT_EQ(Matches(&e), c.rows);
  }
  Expression e;
  // Only comparison operators are accepted; LIKE raises kUnknownOperator.
  EXPECT_EQ(CodeOf([&] { e.ParseForIsAnyRecordMatchCondition(&rows_, "A", doLIKE, Int(1)); }),
            sql_error::kUnknownOperator);
  EXPECT_EQ(CodeOf([&] { e.ParseForIsAnyRecordMatchCondition(&rows_, "Q", doEQ, Int(1)); }),
            sql_error::kFieldNotFound);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// = and <> of texts answer without asking for an order; the answer is the value comparison's.
TEST(TextEqualityTest, AgreesWithTheValueComparison) {
  locale::ScopedLocale scoped("da_DK");
  // The texts include the empty text, pairs differing only in case, and prefixes of one another.
  const char* texts[] = {"", "x", "xa", "ya", "abc", "ABC", "aa", "\xE5", "a\x01", "x%", "X"};
  for (bool case_insensitive : {false, true}) {
    for (bool partial_key : {false, true}) {
      for (const char* a : texts) {
        for (const char* b : texts) {
          Variant l(bftVarchar), r(bftVarchar);
          l.SetAsAnsiString(a);
          r.SetAsAnsiString(b);
          // Variant::Compare gives the reference answer. Every pair is tried in both orders under
          // all four flag combinations.
          const bool equal = l.Compare(r, false, case_insensitive, partial_key) == cmprEqual;
          for (DataOperator op : {doEQ, doNE}) {
            // Constant operands make the node compare the two values directly, without a row
            // source.
            ExprNodeComparison node(op, std::make_unique<ExprNodeConst>(l),
                                    std::make_unique<ExprNodeConst>(r), false);
            node.case_insensitive = case_insensitive;
            node.partial_key = partial_key;
            EXPECT_EQ(node.GetDataValue().AsBoolean(), op == doEQ ? equal : !equal)
                << "'" << a << "' " << DataOperatorName(op) << " '" << b << "' ci=" << case_insensitive
                << " partial=" << partial_key;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine
