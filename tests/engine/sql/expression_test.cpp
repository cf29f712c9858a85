/*
 * Tests the SQL expression engine by lexing text, parsing it into an Expression, binding that to
 * an in-memory row source and checking the value, the declared SQL type or the engine error code.
 * The fixture holds one row of known values under a "da_DK" locale scope, so decimals print with a
 * comma and dates as DD.MM.YYYY. Its Eval and Cond helpers run the fixed order GetNextCommand,
 * parse, AssignRowSource, GetValue and turn each outcome into a short string that the tables
 * compare. Other tests build their own MemoryRowSource to cover aggregates (Init, Accumulate per
 * row, then GetValue), parent row sources, repeated evaluation, default-value parsing and token
 * lists built by hand.
 */
#include "engine/sql/expression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/metadata/default_value_expr.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "engine/sql/expr_node.h"
#include "engine/sql/memory_row_source.h"
#include "support/exceptions.h"
#include "support/row_values.h"

namespace engine {
namespace {

using engine::testing::CodeOf;
using engine::testing::ExpectEngineException;
using engine::testing::MessageOf;
using engine::testing::Int;
using engine::testing::Text;
using engine::testing::Dbl;
using engine::testing::NullInt;

// A row: A=7, B=3, C='xyz', N=NULL (integer), S=NULL (text), D=2.5, T.K=1 and U.K=2 (ambiguous K),
// W=-5 (smallint).
class ExpressionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the locale scope is active before row_ exists. Each
  // column is (table, column, type, size); the sizes test relies on C's 20, since C || 'ab' must
  // declare at least 20 + 2 = 22.
  ExpressionTest()
      : locale_("da_DK"),
        row_({{"T", "A", aftInteger, 0},
              {"T", "B", aftInteger, 0},
              {"T", "C", aftString, 20},
              {"T", "N", aftInteger, 0},
              {"T", "S", aftString, 10},
              {"T", "D", aftDouble, 0},
              {"T", "K", aftInteger, 0},
              {"U", "K", aftInteger, 0},
              {"T", "W", aftSmallint, 0}}) {
    // W is set through SetAsSmallint so the column holds a 16-bit value; ABS(W) and SQR(W) are
    // expected to stay SMALLINT.
    Variant w;
    w.SetAsSmallint(-5);
    // Values follow the column order above. The NULL cells are Variants built from a base type
    // only (bftSignedInt32 for N, bftVarchar for S), so they carry the column's type. T.K=1 and
    // U.K=2 make an unqualified K ambiguous while T.A + U.K resolves to 7 + 2 = 9.
    row_.AddRow({Int(7), Int(3), Text("xyz"), Variant(bftSignedInt32), Variant(bftVarchar),
                 Dbl(2.5), Int(1), Int(2), w});
  }

  // "TYPE value" of a value expression over the row, or "error <code>".
  std::string Eval(const std::string& text) {
    // An EngineException becomes "error <NativeError>"; any other std::exception, such as CAST('x'
    // AS INTEGER) failing to convert, becomes "convert error".
    try {
      Lexer lexer(text, &params_, false);
      // The parser reads the tokens of the current command, so GetNextCommand must run first to
      // split the text into its first command.
      lexer.GetNextCommand();
      Expression e;
      e.ParseForValueExpression(&lexer);
      if (e.IsEmpty()) return "empty";
      // The parser can stop before a token it cannot use without raising. Comparing the token
      // cursor with the command's token count catches such trailing text: the table expects
      // "leftover" for "'a' - 'b'".
      if (lexer.GetCurrentTokenNo() != lexer.Commands()[0].NumTokens()) return "leftover";
      e.AssignRowSource(&row_);
      // Init comes after binding, as in the aggregate tests. With no Accumulate call in between,
      // an aggregate sees an empty group: COUNT(*) gives 0 and SUM(A) gives NULL.
      e.Init();
      // Passing true keeps a NULL result NULL. NullRootStaysNull shows that false turns a NULL
      // condition into a value whose AsBoolean is false.
      const Variant* v = e.GetValue(true);
      std::string shown;
      if (v->IsNull()) {
        shown = "NULL";
      } else if (v->IsBlobDataType()) {
        shown.assign(reinterpret_cast<const char*>(v->PData()), strlen(reinterpret_cast<const char*>(v->PData())));
      } else {
        shown = v->AsUtf8String();
      }
      // The prefix comes from the expression's declared type, not the Variant's. This is why
      // COALESCE(N, S, A) shows STRING 7 although its value came from the integer column A.
      return AdvancedFieldTypeToSQLName(e.GetDataType()) + " " + shown;
    } catch (const EngineException& ex) {
      return "error " + std::to_string(ex.NativeError());
    } catch (const std::exception&) {
      return "convert error";
    }
  }

  // The value of a condition with three-valued logic: "true", "false", "null", or "error <code>".
  std::string Cond(const std::string& text) {
    try {
      Lexer lexer(text, &params_, false);
      lexer.GetNextCommand();
      Expression e;
      // Cond parses a condition and does not call Init; none of its cases use aggregates.
      e.ParseForBooleanExpression(&lexer);
      if (lexer.GetCurrentTokenNo() != lexer.Commands()[0].NumTokens()) return "leftover";
      e.AssignRowSource(&row_);
      const Variant* v = e.GetValue(true);
      // NULL is reported separately from false, so the tables can check three-valued results such
      // as N IN (1, NULL) giving "null".
      if (v->IsNull()) return "null";
      return v->AsBoolean() ? "true" : "false";
    } catch (const EngineException& ex) {
      return "error " + std::to_string(ex.NativeError());
    }
  }

  // Declared first, the locale scope is constructed before the other members and destroyed after
  // them.
  locale::ScopedLocale locale_;
  MemoryRowSource row_;
  // Starts empty; the lexers in Eval and Cond get its address, so parameters that the Parameters
  // test adds are resolved by name.
  SQLParams params_;
};

TEST_F(ExpressionTest, ValueTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Under the Danish locale, FLOAT values print as "3,5", dates as "29.02.2024" and times as
  // "13.05.09". Worked cases: 7 / 3 gives 2 by integer division. 2147483646 + 2 = 2147483648 does
  // not fit 32 bits and wraps to -2147483648. ROUND(2.5) gives 2 and ROUND(3.5) gives 4, rounding
  // ties to even. An empty text literal reads as NULL.
  const Case cases[] = {
      // Precedence and arithmetic.
      {"5 - 3 - 1", "INTEGER 1"},
      {"2 * 3 + 4", "INTEGER 10"},
      {"2 + 3 * 4", "INTEGER 14"},
      {"(2 + 3) * 4", "INTEGER 20"},
      {"-A", "INTEGER -7"},
      {"- - A", "INTEGER 7"},
      {"A / B", "INTEGER 2"},
      {"A * 2 + B", "INTEGER 17"},
      {"A / 2.0", "FLOAT 3,5"},
      {"1.5E-3 * 1000", "FLOAT 1,5"},
      {"2147483647 + 1", "LARGEINT 2147483648"},
      {"2147483646 + 1", "INTEGER 2147483647"},
      {"2147483646 + 2", "INTEGER -2147483648"},  // wrap-around in the operand width
      {"A + N", "INTEGER NULL"},
      {"1 / 0", "error 30128"},
      {"W - 1", "INTEGER -6"},
      // Text.
      {"'a' || 'b'", "STRING ab"},
      {"'a' + 'b'", "STRING ab"},
      {"C || 1", "STRING xyz1"},
      {"C + S", "STRING xyz"},
      {"S || S", "STRING NULL"},
      {"''", "STRING NULL"},
      {"C - C", "error 30125"},
      {"'a' - 'b'", "leftover"},
      {"UPPER('a') || 'b'", "STRING Ab"},
      {"LENGTH('ab') + 1", "INTEGER 3"},
      {"UPPER(C)", "STRING XYZ"},
      {"LOWER('ÆØÅ')", "STRING æøå"},
      {"TRIM('  a b  ') || '|'", "STRING a b|"},
      {"LTRIM('  a ') || '|'", "STRING a |"},
      {"RTRIM('  a ') || '|'", "STRING   a|"},
      {"LENGTH(C)", "INTEGER 3"},
      {"LENGTH(S)", "INTEGER NULL"},
      {"POSITION('y' IN C)", "INTEGER 2"},
      {"POS('q', C)", "INTEGER 0"},
      {"POS(1, 'a1')", "INTEGER 2"},
      {"SUBSTRING(C FROM 2)", "STRING yz"},
      {"SUBSTRING(C, 2, 1)", "STRING y"},
      {"SUBSTRING(C FROM 5 FOR 2)", "STRING NULL"},
      {"UPPER(1)", "error 21309"},
      // Constants and literals.
      {"TRUE", "LOGICAL True"},
      {"False", "LOGICAL False"},
      {"NULL", "INTEGER NULL"},
      {"DATE '2024-02-29'", "DATE 29.02.2024"},
      {"DATE '2023-02-29'", "error 20284"},
      {"DATE 5", "error 20283"},
      {"TIME '13:05:09'", "TIME 13.05.09"},
      {"TIMESTAMP '2024-01-02 03:04:05'", "DATETIME 02.01.2024 03.04.05"},
      {"DATE '2024-01-31' + 1", "DATE 01.02.2024"},
      // Functions.
      {"ABS(-3)", "INTEGER 3"},
      {"ABS(W)", "SMALLINT 5"},
      {"SQR(W)", "SMALLINT 25"},
      {"SQRT(16)", "FLOAT 4"},
      {"SQRT(-1)", "error 21314"},
      {"LOG(0)", "error 21314"},
      {"ACOS(2)", "error 21314"},
      {"ASIN(1) * 2 - ACOS(-1)", "FLOAT 0"},
      {"EXP(0)", "FLOAT 1"},
      {"EXP(1000)", "error 21314"},
      {"COS(0) + SIN(0) + ATAN(0)", "FLOAT 1"},
      {"CEIL(2.1)", "INTEGER 3"},
      {"FLOOR(-2.1)", "INTEGER -3"},
      {"FLOOR(1e12)", "error 21315"},
      {"SIGN(-4.5)", "INTEGER -1"},
      {"POWER(2, 10)", "FLOAT 1024"},
      {"POWER(2 10)", "error 21311"},
      {"ROUND(2.5)", "INTEGER 2"},
      {"ROUND(3.5)", "INTEGER 4"},
      {"ROUND(2.5, 0, HALFUP)", "FLOAT 3"},
      {"ROUND(-2.5, 0, HALFDOWN)", "FLOAT -2"},
      {"ROUND(2.567, 2)", "FLOAT 2,57"},
      {"ROUND(2.561, 2, RNDPOS)", "FLOAT 2,57"},
      {"ROUND(-2.561, 1, RNDDOWN)", "FLOAT -2,5"},
      {"ROUND(2.5, 0, HALFNEG)", "FLOAT 2"},
      {"ROUND(2.5, 0, HALFPOS)", "FLOAT 3"},
      {"ROUND(2.5, 0, RNDNEG)", "FLOAT 2"},
      {"ROUND(2.1, 0, RNDUP)", "FLOAT 3"},
      {"ROUND(2.5, 0, HALFEVEN)", "FLOAT 2"},
      {"ROUND(1e10)", "error 21315"},
      {"RAND(1)", "INTEGER 0"},
      {"EXTRACT(MONTH FROM DATE '2024-03-09')", "WORD 3"},
      {"EXTRACT(SECOND FROM TIME '01:02:03')", "WORD 3"},
      {"EXTRACT(YEAR FROM N)", "WORD NULL"},
      {"TOSTRING(DATE '2024-03-09', 'YYYY.MM.DD')", "STRING 2024.03.09"},
      {"TOSTRING(DATE '2024-03-09' FROM 'DD')", "STRING 09"},
      {"TODATE('09.03.2024', 'DD.MM.YYYY')", "DATE 09.03.2024"},
      {"TODATE('x', C)", "error 21310"},
      {"MIMETOBIN('aGVsbG8=')", "BLOB hello"},
      {"ROWNUM", "INTEGER 1"},
      // CASE, COALESCE, CAST.
      {"CASE A WHEN 1 THEN 'one' WHEN 7 THEN 'seven' ELSE 'other' END", "STRING seven"},
      {"CASE B WHEN 1 THEN 'one' END", "STRING NULL"},
      {"CASE WHEN A > 5 THEN 1 ELSE 2 END", "INTEGER 1"},
      {"CASE WHEN N = 1 THEN 1 ELSE 2 END", "INTEGER 2"},
      {"CASE C WHEN 'XYZ' THEN 'ci' END", "STRING ci"},
      {"CASE A WHEN 1 'x' END", "error 21307"},
      {"COALESCE(N, S, A)", "STRING 7"},
      {"COALESCE(N, A)", "INTEGER 7"},
      {"COALESCE(N)", "INTEGER NULL"},
      {"COALESCE()", "error 20276"},
      {"CAST(A AS VARCHAR(1))", "STRING 7"},
      {"CAST('12345' AS CHAR(3))", "CHAR 123"},
      {"CAST(D AS INTEGER)", "INTEGER 2"},
      {"CAST('2.5' AS DOUBLE)", "FLOAT 2,5"},
      {"CAST('x' AS INTEGER)", "convert error"},
      {"CAST(1 AS BOOLEAN)", "LOGICAL True"},
      {"CAST(A AS BLOB)", "error 30077"},
      {"CAST(A AS GUID)", "error 30077"},
      {"CAST(A AS NOSUCHTYPE)", "error 30077"},
      // Columns.
      {"T.A + U.K", "INTEGER 9"},
      {"K", "error 21305"},
      {"Z", "error 21304"},
      {"X.A", "error 21304"},
      // Aggregates over an empty group.
      {"COUNT(*)", "INTEGER 0"},
      {"SUM(A)", "LARGEINT NULL"},
      {"COUNT (A, B)", "error 21307"},
      {"SUM()", "error 21308"},
      // Hooks not installed.
      {"(SELECT 1)", "error 21306"},
      {"LASTAUTOINC(T, A)", "error 21306"},
  };
  // Streaming c.text names the failing expression, since one test checks every case.
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.text), c.expected) << c.text;
  }
}

TEST_F(ExpressionTest, ConditionTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // "A = 7 OR B = 2 AND C = 'q'" is true because AND binds tighter: true OR (false AND false).
  // Adding brackets gives (true) AND false, which is false. Comparisons with a NULL literal are
  // not all three-valued: N = NULL gives true and A = NULL gives false, while IN and BETWEEN with
  // a NULL operand can give null.
  const Case cases[] = {
      {"A = 7 OR B = 2 AND C = 'q'", "true"},
      {"(A = 7 OR B = 2) AND C = 'q'", "false"},
      {"NULL = NULL", "false"},
      {"N = NULL", "true"},
      {"A = NULL", "false"},
      {"N <> NULL", "false"},
      {"NOT (N = 1)", "true"},
      {"N = 1", "false"},
      {"S <> 'a'", "true"},  // column against text constant: no three-valued logic
      {"S < 'a'", "true"},
      {"A IN (1, NULL)", "false"},
      {"N IN (1, NULL)", "null"},
      {"A IN (1, 7)", "true"},
      {"A NOT IN (1, 2)", "true"},
      {"N NOT IN (1, 2)", "null"},
      {"A BETWEEN 1 AND NULL", "null"},
      {"A BETWEEN 1 AND 7", "true"},
      {"A NOT BETWEEN 1 AND 7", "false"},
      {"C LIKE 'x%'", "true"},
      {"C LIKE 'X%'", "false"},
      {"C LIKE '%z'", "true"},
      {"C LIKE '_y_'", "true"},
      {"C NOT LIKE 'x%'", "false"},
      {"S LIKE '%'", "true"},   // an empty text matches '%'
      {"C LIKE '%'", "true"},
      {"S LIKE 'a%'", "false"},
      {"C LIKE S", "null"},
      {"'a%b' LIKE 'a!%%' ESCAPE '!'", "true"},
      {"'a%b' LIKE 'a!%%' ESCAPE '!!'", "error 20294"},
      {"A LIKE 'x'", "error 30120"},
      {"N IS NULL", "true"},
      {"A IS NOT NULL", "true"},
      {"(N = 1) IS UNKNOWN", "false"},
      {"TRUE AND NULL IS NULL", "true"},
      {"(A > 1) IS TRUE", "true"},
      {"(A > 1) IS FALSE", "false"},
      {"(A > 1) IS NOT TRUE", "false"},
      {"(A < 1) IS NOT FALSE", "false"},
      {"(A > 1) IS MAYBE", "error 30067"},
      {"A * 2 + B > 100 AND C LIKE 'x%'", "false"},
      {"A * 2 + B > 10 AND C LIKE 'x%'", "true"},
      {"(A) = 7", "true"},
      {"((((((((((A=7))))))))))", "true"},
      {"NOT NOT A = 7", "true"},
      {"A = 1 OR", "error 30070"},
      {"A = 7 AND", "error 30069"},
      {"EXISTS (SELECT 1)", "error 21306"},
      {"A IN (SELECT 1)", "error 21306"},
      {"A = ANY (SELECT 1)", "error 21306"},
      {"TRUE", "true"},
      {"= 1", "error 30066"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cond(c.text), c.expected) << c.text;
  }
}

TEST_F(ExpressionTest, ThreeValuedLogicOfAndOrNot) {
  // A NULL-valued operand of AND / OR: the condition is built from value expressions over N.
  struct Case {
    const char* text;
    const char* expected;
  };
  // FALSE decides an AND and TRUE decides an OR, even with a NULL operand. Otherwise a NULL
  // operand makes AND, OR and NOT null. IS TRUE and IS FALSE never give null: NULL IS TRUE is
  // false and NULL IS NOT TRUE is true.
  const Case cases[] = {
      {"NULL AND TRUE", "null"},  {"NULL AND FALSE", "false"}, {"FALSE AND NULL", "false"},
      {"NULL OR TRUE", "true"},   {"NULL OR FALSE", "null"},   {"NOT NULL", "null"},
      {"NULL IS TRUE", "false"},  {"NULL IS FALSE", "false"},  {"NULL IS NOT TRUE", "true"},
      {"NULL IS NOT FALSE", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cond(c.text), c.expected) << c.text;
  }
}

TEST_F(ExpressionTest, NullRootStaysNull) {
  Lexer lexer("NULL", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForBooleanExpression(&lexer);
  // The same parsed NULL gives a false Variant when asked without keeping NULL, and NULL when
  // asked with it. The root node's own value stays NULL, and GetResult reports false.
  EXPECT_FALSE(e.GetValue(false)->AsBoolean());
  EXPECT_TRUE(e.GetValue(true)->IsNull());
  EXPECT_TRUE(e.Root()->Value().IsNull());
  EXPECT_FALSE(e.GetResult());
}

TEST_F(ExpressionTest, AndNodesMoveToRoot) {
  Lexer lexer("(A = 1 AND B = 2) AND (C = 'x' AND (D = 1 AND A = 2)) OR", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  // The OR without an operand raises; without it the ANDs flatten.
  EXPECT_EQ(CodeOf([&] { e.ParseForBooleanExpression(&lexer); }), 30070);
  Lexer lexer2("(A = 1 AND B = 2) AND (C = 'x' AND (D = 1 AND A = 2))", nullptr, false);
  lexer2.GetNextCommand();
  // The same Expression is parsed again after the failed parse, this time from a second lexer.
  e.ParseForBooleanExpression(&lexer2);
  ASSERT_EQ(e.Root()->Operator(), doAND);
  // The nested ANDs flatten into one AND root with five operands: A = 1, B = 2, C = 'x', D = 1 and
  // A = 2.
  EXPECT_EQ(e.Root()->ChildCount(), 5u);
}

TEST_F(ExpressionTest, LikePrefixRewrite) {
  auto root_of = [](const char* text) {
    Lexer lexer(text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForBooleanExpression(&lexer);
    return e.Root()->Operator();
  };
  // A pattern whose only wildcard is one trailing % and that has no ESCAPE is rewritten to a doEQ
  // node, the prefix comparison that TextEqualityAgreesWithTheValueComparison covers. A lone '%',
  // a doubled '%', a '_' or an ESCAPE clause keeps doLIKE.
  EXPECT_EQ(root_of("C LIKE 'ab%'"), doEQ);
  EXPECT_EQ(root_of("C LIKE '%'"), doLIKE);
  EXPECT_EQ(root_of("C LIKE 'a%%'"), doLIKE);
  EXPECT_EQ(root_of("C LIKE 'a_%'"), doLIKE);
  EXPECT_EQ(root_of("C LIKE 'ab%' ESCAPE '!'"), doLIKE);
}

TEST_F(ExpressionTest, Parameters) {
  // AddCreated hands back an entry kept in params_, so setting its name and value here is what
  // Eval and Cond later read.
  SQLParam* p = params_.AddCreated();
  p->SetName("P");
  p->SetAsInteger(5);
  SQLParam* q = params_.AddCreated();
  q->SetName("Q");
  q->SetAsBoolean(true);
  SQLParam* s = params_.AddCreated();
  s->SetName("S");
  // Clearing with bftVarchar leaves :S a NULL text parameter. Compared with the NULL column S it
  // gives true; compared with C = 'xyz' it gives false for = and true for <>.
  s->Clear(bftVarchar);
  EXPECT_EQ(Eval(":P * 2"), "INTEGER 10");
  EXPECT_EQ(Cond(":Q"), "true");
  EXPECT_EQ(Cond("A > :P"), "true");
  // A column against a null text parameter is a null test.
  EXPECT_EQ(Cond("S = :S"), "true");
  EXPECT_EQ(Cond("C = :S"), "false");
  EXPECT_EQ(Cond("C <> :S"), "true");
}

TEST_F(ExpressionTest, Aggregates) {
  MemoryRowSource rows({{"T", "X", aftSmallint, 0}, {"T", "Y", aftString, 10}});
  auto small = [](int16_t v) {
    Variant x;
    x.SetAsSmallint(v);
    return x;
  };
  // X holds 100, 100, NULL and 28; Y holds 'b', 'a', 'b' and NULL. So SUM(X) = 228. AVG(X) = 228 /
  // 3 = 76 because the NULL is skipped. COUNT(X) = 3 while COUNT(*) = 4. DISTINCT X keeps {100,
  // 28}, giving a count of 2 and a sum of 128.
  rows.AddRow({small(100), Text("b")});
  rows.AddRow({small(100), Text("a")});
  rows.AddRow({Variant(bftSignedInt16), Text("b")});
  rows.AddRow({small(28), Variant(bftVarchar)});
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"SUM(X)", "LARGEINT 228"},  // 64-bit accumulation, no SMALLINT wrap
      {"AVG(X)", "FLOAT 76"},
      {"MIN(X)", "SMALLINT 28"},
      {"MAX(Y)", "STRING b"},
      {"COUNT(X)", "INTEGER 3"},
      {"COUNT(*)", "INTEGER 4"},
      {"COUNT(DISTINCT X)", "INTEGER 2"},
      {"COUNT(DISTINCT Y)", "INTEGER 2"},
      {"SUM(DISTINCT X)", "LARGEINT 128"},
      {"SUM(X) + 1", "LARGEINT 229"},
      {"SUM(Y)", "error 30132"},
      {"AVG(Y)", "error 30133"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      Lexer lexer(c.text, nullptr, false);
      lexer.GetNextCommand();
      Expression e;
      e.ParseForValueExpression(&lexer);
      e.AssignRowSource(&rows);
      EXPECT_TRUE(e.IsAggregated());
      // Init comes before the first Accumulate. Each Accumulate then adds the row that
      // SetCurrentRow selected.
      e.Init();
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        rows.SetCurrentRow(r);
        e.Accumulate();
      }
      const Variant* v = e.GetValue(true);
      got = AdvancedFieldTypeToSQLName(e.GetDataType()) + " " +
            (v->IsNull() ? std::string("NULL") : v->AsUtf8String());
    } catch (const EngineException& ex) {
      got = "error " + std::to_string(ex.NativeError());
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // AVG of 1 and 2; COUNT(*) answered from a record count.
  MemoryRowSource two({{"T", "V", aftInteger, 0}});
  two.AddRow({Int(1)});
  two.AddRow({Int(2)});
  Lexer lexer("AVG(V) + COUNT(*)", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForValueExpression(&lexer);
  // AVG(1, 2) = 1.5 plus COUNT(*) = 2 gives 3.5.
  e.AssignRowSource(&two);
  e.Init();
  for (size_t r = 0; r < 2; ++r) {
    two.SetCurrentRow(r);
    e.Accumulate();
  }
  EXPECT_DOUBLE_EQ(e.GetValue(true)->AsDouble(), 3.5);
  EXPECT_TRUE(e.IsAggregatedCountAll());
  // SetCountAll replaces the counted rows for COUNT(*), so the sum becomes 1.5 + 10 = 11.5 while
  // AVG keeps its accumulated value. IsAggregatedCountAll reports that the expression has such a
  // COUNT(*).
  e.SetCountAll(10);
  EXPECT_DOUBLE_EQ(e.GetValue(true)->AsDouble(), 11.5);
}

// DISTINCT inside an aggregate counts a value once when the value comparison finds it equal to
// one already counted, as every other comparison of the evaluation does.
TEST_F(ExpressionTest, DistinctAggregatesCountValuesTheValueComparisonFindsEqual) {
  auto large = [](int64_t v) {
    Variant x;
    x.SetAsInt64(v);
    return x;
  };
  auto wide = [](std::u16string_view s) {
    Variant x(bftWideVarchar);
    x.SetAsWideString(s);
    return x;
  };
  // 2^53 = 9007199254740992 and 2^53 + 1 are equal once converted to double, but must count as two
  // distinct 64-bit values. The distinct sum is 9007199254740992 + 9007199254740993 =
  // 18014398509481985, and the repeated 2^53 is added once.
  const int64_t k2p53 = int64_t{1} << 53;
  struct Case {
    const char* name;
    const char* text;
    bool case_insensitive;
    // Two columns, X and Y, and their rows.
    AdvancedFieldType x_type, y_type;
    std::vector<std::pair<Variant, Variant>> rows;
    const char* expected;
  };
  const Case cases[] = {
      {"64-bit integers one apart above 2^53", "COUNT(DISTINCT X)", false, aftLargeint,
       aftLargeint, {{large(k2p53), NullInt()}, {large(k2p53 + 1), NullInt()}}, "INTEGER 2"},
      {"their sum", "SUM(DISTINCT X)", false, aftLargeint, aftLargeint,
       {{large(k2p53), NullInt()}, {large(k2p53 + 1), NullInt()}, {large(k2p53), NullInt()}},
       "LARGEINT 18014398509481985"},
      {"0 and -0", "COUNT(DISTINCT X)", false, aftDouble, aftDouble,
       {{Dbl(0.0), NullInt()}, {Dbl(-0.0), NullInt()}}, "INTEGER 1"},
      {"an integer and the same double", "COUNT(DISTINCT COALESCE(X, Y))", false, aftInteger,
       aftDouble, {{Int(3), Variant(bftDouble)}, {NullInt(), Dbl(3.0)}}, "INTEGER 1"},
      {"'a' as string and as wide string", "COUNT(DISTINCT COALESCE(X, Y))", false, aftString,
       aftWideString, {{Text("a"), Variant(bftWideVarchar)}, {Variant(bftVarchar), wide(u"a")}},
       "INTEGER 1"},
      {"'a' and 'A' ignoring case", "COUNT(DISTINCT X)", true, aftString, aftString,
       {{Text("a"), Text("")}, {Text("A"), Text("")}, {Text("b"), Text("")}}, "INTEGER 2"},
      {"'a' and 'A' with case", "COUNT(DISTINCT X)", false, aftString, aftString,
       {{Text("a"), Text("")}, {Text("A"), Text("")}, {Text("b"), Text("")}}, "INTEGER 3"},
  };
  for (const Case& c : cases) {
    // Both columns are declared with size 10 whatever their type, and each case's pairs fill X and
    // Y row by row.
    MemoryRowSource rows({{"T", "X", c.x_type, 10}, {"T", "Y", c.y_type, 10}});
    for (const auto& [x, y] : c.rows) rows.AddRow({x, y});
    std::string got;
    try {
      Lexer lexer(c.text, nullptr, false);
      lexer.GetNextCommand();
      Expression e;
      // The flag is set before parsing. It decides whether 'a' and 'A' count once (giving 2) or
      // twice (giving 3).
      e.SetCaseInsensitive(c.case_insensitive);
      e.ParseForValueExpression(&lexer);
      e.AssignRowSource(&rows);
      e.Init();
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        rows.SetCurrentRow(r);
        e.Accumulate();
      }
      const Variant* v = e.GetValue(true);
      got = AdvancedFieldTypeToSQLName(e.GetDataType()) + " " +
            (v->IsNull() ? std::string("NULL") : v->AsUtf8String());
    } catch (const EngineException& ex) {
      got = "error " + std::to_string(ex.NativeError());
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ExpressionTest, DeclaredSizesAreUpperBounds) {
  struct Case {
    const char* text;
    int32_t min_size;
  };
  // Each declared size must be an upper bound on any value's length. C || A needs 20 for C plus 11
  // for a 32-bit integer written out as "-2147483648", which gives 31. A CASE or COALESCE takes
  // the size of its largest branch, here C's 20.
  const Case cases[] = {
      {"C || 'ab'", 22},
      {"C || A", 31},
      {"CASE A WHEN 1 THEN 'a' ELSE C END", 20},
      {"COALESCE(S, C)", 20},
      {"TOSTRING(DATE '2024-01-01', 'DD MONTH YYYY')", 17},
      {"CAST(A AS VARCHAR)", 4096},
      {"UPPER(C)", 20},
  };
  for (const Case& c : cases) {
    Lexer lexer(c.text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForValueExpression(&lexer);
    e.AssignRowSource(&row_);
    EXPECT_GE(e.GetDataSize(), c.min_size) << c.text;
    const Variant* v = e.GetValue(true);
    if (!v->IsNull()) {
      // The value actually produced from the fixture row must fit within the declared size.
      EXPECT_LE(v->StrLen(), e.GetDataSize()) << c.text;
    }
  }
}

TEST_F(ExpressionTest, CorrelatedReferenceFromParent) {
  MemoryRowSource outer({{"O", "P", aftInteger, 0}});
  outer.AddRow({Int(40)});
  // The inner source is given &outer as its parent. P, which the inner source lacks, is read from
  // the outer row, so P + Q gives 40 + 2 = 42.
  MemoryRowSource inner({{"I", "Q", aftInteger, 0}}, &outer);
  inner.AddRow({Int(2)});
  Lexer lexer("P + Q", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForValueExpression(&lexer);
  e.AssignRowSource(&inner);
  EXPECT_EQ(e.GetValue(true)->AsInteger(), 42);
  auto* sum = e.Root();
  // The field node for P records that it was found in the parent source, while the node for Q does
  // not.
  EXPECT_TRUE(static_cast<ExprNodeField*>(sum->Child(0))->GetFromParent());
  EXPECT_FALSE(static_cast<ExprNodeField*>(sum->Child(1))->GetFromParent());
}

TEST_F(ExpressionTest, DeepNestingIsCapped) {
  // Parenthesised conditions within the cap parse (how fast: BM_ParseNestedCondition).
  std::string nested = std::string(60, '(') + "A=7" + std::string(60, ')');
  // 60 levels of brackets are within the nesting cap and parse normally.
  EXPECT_EQ(Cond(nested), "true");
  // Beyond the cap: a clear error, not a stack overflow.
  std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(Eval(deep), "error " + std::to_string(sql_error::kNestingTooDeep));
  EXPECT_EQ(Cond(deep + " = 1"), "error " + std::to_string(sql_error::kNestingTooDeep));
  std::string minuses;
  for (int i = 0; i < 50000; ++i) minuses += "- ";
  EXPECT_EQ(Eval("1 " + minuses + "1"),
            "error " + std::to_string(sql_error::kNestingTooDeep));
  std::string nots;
  for (int i = 0; i < 10000; ++i) nots += "NOT ";
  EXPECT_EQ(Cond(nots + "A = 7"), "error " + std::to_string(sql_error::kNestingTooDeep));
  // Long operator chains build flat trees: parsed, evaluated and freed without deep recursion.
  std::string chain = "1";
  // A chain of repeated binary operators does not count as nesting. 1 followed by 200000 additions
  // of 1 gives 200001, A times 1 repeatedly stays 7, and the OR chain of A = 1 stays false.
  for (int i = 0; i < 200000; ++i) chain += " + 1";
  EXPECT_EQ(Eval(chain), "INTEGER 200001");
  std::string products = "A";
  for (int i = 0; i < 100000; ++i) products += " * 1";
  EXPECT_EQ(Eval(products), "INTEGER 7");
  std::string ors = "A = 1";
  for (int i = 0; i < 100000; ++i) ors += " OR A = 1";
  EXPECT_EQ(Cond(ors), "false");
}

TEST_F(ExpressionTest, MessagesOfParseErrors) {
  auto message = [](const char* text) {
    return MessageOf([&] {
      Lexer lexer(text, nullptr, false);
      lexer.GetNextCommand();
      Expression e;
      e.ParseForValueExpression(&lexer);
    });
  };
  // Positions are 1-based: in "COUNT (A, B)" the comma is character 9, and in "SUM()" the closing
  // bracket is character 5.
  EXPECT_EQ(message("COUNT (A, B)"), "Token ')' expected, but ',' found at line 1, column 9");
  EXPECT_EQ(message("SUM()"), "Argument expected for function 'SUM' at line 1, column 5");
  EXPECT_EQ(message("UPPER(1)"),
            "String argument expected for function 'UPPER', but '1' found at line 1, column 7");
  EXPECT_EQ(message("CAST(1 AS BYTES)"), "Cannot convert an expression to specified type: 'BYTES'");
  EXPECT_EQ(message("COALESCE ( )"), "COALESCE arguments are missing at line 1, column 1");
  EXPECT_EQ(message("TOSTRING(1, 2)"),
            "Const DateFormat string expected, but '2' found at line 1, column 13");
  EXPECT_EQ(message("DATE 'x'"), "Token 'YYYY-MM-DD' expected, but 'x' found at line 1, column 6");
  ExpectEngineException(
      [] {
        Lexer lexer("", nullptr, false);
        lexer.AddCommand();
        Expression e;
        e.ParseForValueExpression(&lexer);
      },
      30136, "Unexpected end of SQL command found at line 0, column 0");
  ExpectEngineException(
      [] {
        Lexer lexer("A = 1 OR )", nullptr, false);
        lexer.GetNextCommand();
        Expression e;
        e.ParseForBooleanExpression(&lexer);
      },
      30060, "Unexpected symbol ')' found at line 1, column 10");
}

TEST_F(ExpressionTest, DefaultValueExpressions) {
  Expression e;
  EXPECT_TRUE(e.ParseForDefaultValueExpression("42"));
  EXPECT_TRUE(e.ParseForDefaultValueExpression("'text'"));
  EXPECT_TRUE(e.ParseForDefaultValueExpression("False"));
  EXPECT_TRUE(e.ParseForDefaultValueExpression("CURRENT_TIMESTAMP"));
  // The text must be one complete expression. A second statement, a trailing token, an
  // unterminated string or empty text all make the parse return false instead of raising.
  EXPECT_FALSE(e.ParseForDefaultValueExpression("1; 2"));
  EXPECT_FALSE(e.ParseForDefaultValueExpression("1 2"));
  EXPECT_FALSE(e.ParseForDefaultValueExpression("'unterminated"));
  EXPECT_FALSE(e.ParseForDefaultValueExpression(""));
  
  // The installed parser is reached through GetDefaultValueExprParser. RefersToFields tells a
  // constant default such as CURRENT_DATE + 1, which evaluates to a date, from one that reads a
  // column.
  InstallDefaultValueExprParser();
  const DefaultValueExprParser* parser = GetDefaultValueExprParser();
  ASSERT_NE(parser, nullptr);
  auto expr = parser->Parse("CURRENT_DATE + 1");
  ASSERT_NE(expr, nullptr);
  EXPECT_FALSE(expr->RefersToFields());
  Variant v;
  expr->Evaluate(&v);
  EXPECT_EQ(v.DataType(), bftDate);
  auto field = parser->Parse("A + 1");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->RefersToFields());
  EXPECT_EQ(parser->Parse("1 +"), nullptr);
  // Resets the parser installed above, so later tests start without it.
  SetDefaultValueExprParser(nullptr);
}

TEST_F(ExpressionTest, FieldInfoAndFilter) {
  Lexer lexer("T.C", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForValueExpression(&lexer);
  ASSERT_TRUE(e.IsField());
  std::string table, field;
  // GetFieldInfo returns the table and column of an expression that is a single column reference.
  e.GetFieldInfo(&table, &field);
  EXPECT_EQ(table, "T");
  EXPECT_EQ(field, "C");
  Expression f;
  // With the third argument true, the lowercase column name c and 'XYZ' match the row's C = 'xyz'.
  // With the fourth argument true, 'xy*' matches it as well.
  f.ParseForFilter(&row_, "c = 'XYZ'", true, false);
  EXPECT_TRUE(f.GetResult());
  Expression g;
  g.ParseForFilter(&row_, "C = 'xy*'", false, true);
  EXPECT_TRUE(g.GetResult());
  Expression h;
  EXPECT_EQ(CodeOf([&] { h.ParseForFilter(&row_, "  ", false, false); }), 30119);
  EXPECT_EQ(CodeOf([&] { h.ParseForFilter(&row_, "A = :X", false, false); }), 30358);
  // h holds no parsed column after both filters raised, so asking it for field information raises
  // kNodeNotField.
  EXPECT_EQ(CodeOf([&] { h.GetFieldInfo(&table, &field); }), sql_error::kNodeNotField);
}

// One expression evaluated row after row, as a filter is: each node's result holder carries over
// from one row to the next while the rows change between 32-bit integers, NULLs, other widths
// and rows that raise.
TEST_F(ExpressionTest, RepeatedEvaluationOverChangingRows) {
  auto large = [](int64_t v) {
    Variant x;
    x.SetAsInt64(v);
    return x;
  };
  MemoryRowSource rows(
      {{"T", "A", aftInteger, 0}, {"T", "B", aftInteger, 0}, {"T", "C", aftString, 10}});
  rows.AddRow({Int(7), Int(3), Text("xa")});
  rows.AddRow({Variant(bftSignedInt32), Int(3), Variant(bftVarchar)});
  rows.AddRow({Int(INT32_MAX), Int(1), Text("x")});
  // Worked values for A * 2 + B. On row 2, INT32_MAX * 2 wraps to -2 and -2 + 1 = -1. On row 4,
  // INT32_MIN * 2 wraps to 0 and 0 + (-1) = -1. Row 3's 64-bit 5 gives 5 * 2 + 3 = 13.
  rows.AddRow({large(5), Int(3), Text("")});  // a wider value in the column; '' is NULL
  rows.AddRow({Int(INT32_MIN), Int(-1), Text("ya")});
  rows.AddRow({Int(60), Int(0), Text("xb")});
  rows.AddRow({Int(7), Int(3), Text("abc")});
  struct Case {
    const char* text;
    bool condition;
    // One result per row: the value as text, "NULL", "error <code>" of an engine error, or
    // "error" of an arithmetic one.
    std::vector<std::string> expected;
  };
  // INT32_MIN / -1 and 60 / 0 both raise engine code 30128, the same code as 1 / 0. Negating
  // INT32_MIN raises a non-engine exception, which is shown as "error".
  const std::vector<Case> cases = {
      {"A * 2 + B", false, {"17", "NULL", "-1", "13", "-1", "120", "17"}},
      {"B + A * 2", false, {"17", "NULL", "-1", "13", "-1", "120", "17"}},
      {"A / B", false, {"2", "NULL", "2147483647", "1", "error 30128", "error 30128", "2"}},
      {"A - B - 1", false, {"3", "NULL", "2147483645", "1", "-2147483648", "59", "3"}},
      {"-A + B", false, {"-4", "NULL", "-2147483646", "-2", "error", "-60", "-4"}},
      {"A * 2 + B > 100 AND C LIKE 'x%'",
       true,
       {"false", "false", "false", "false", "false", "true", "false"}},
      {"A * 2 + B > 10 AND C LIKE 'x%'",
       true,
       {"true", "false", "false", "false", "false", "true", "false"}},
      {"A > B OR C LIKE '%a'", true, {"true", "false", "true", "true", "true", "true", "true"}},
      {"C LIKE '%a'", true, {"true", "false", "false", "false", "true", "false", "false"}},
      {"C NOT LIKE 'x_'", true, {"false", "true", "true", "true", "true", "false", "true"}},
      {"A = 7", true, {"true", "false", "false", "false", "false", "false", "true"}},
  };
  for (const Case& c : cases) {
    Lexer lexer(c.text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    if (c.condition) {
      e.ParseForBooleanExpression(&lexer);
    } else {
      e.ParseForValueExpression(&lexer);
    }
    e.AssignRowSource(&rows);
    // A second pass over the same rows checks that nothing a node kept from an earlier row,
    // including rows that raised, changes a later result.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        rows.SetCurrentRow(r);
        std::string got;
        try {
          const Variant* v = e.GetValue(true);
          got = v->IsNull()   ? (c.condition ? "null" : "NULL")
                : c.condition ? (v->AsBoolean() ? "true" : "false")
                              : std::to_string(v->AsInt64());
        } catch (const EngineException& ex) {
          got = "error " + std::to_string(ex.NativeError());
        } catch (const std::exception&) {
          got = "error";
        }
        EXPECT_EQ(got, c.expected[r]) << c.text << " on row " << r << ", pass " << pass;
      }
    }
  }
}

// ROWNUM is different at each evaluation, so three calls must give results that rise by exactly 1.
// That holds only if the operands after the first non-integer one are evaluated once per call.
// With the NULL column N in the chain, every result stays NULL.
TEST_F(ExpressionTest, ChainsEvaluateEveryOperandOnce) {
  // The integer path of a sum leaves it at the first operand of another type; the operands after
  // it are still evaluated once per evaluation (ROWNUM counts its evaluations).
  for (std::string text :
       {"1 + CAST(A AS LARGEINT) + ROWNUM", "1 + 2.5 + ROWNUM", "A * 1 + N + ROWNUM"}) {
    Lexer lexer(text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForValueExpression(&lexer);
    e.AssignRowSource(&row_);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      const Variant* v = e.GetValue(true);
      got.push_back(v->IsNull() ? "NULL" : std::to_string(v->AsDouble()));
    }
    if (text.find(" N ") != std::string::npos) {
      EXPECT_EQ(got, (std::vector<std::string>{"NULL", "NULL", "NULL"})) << text;
    } else {
      const double first = std::stod(got[0]);
      EXPECT_EQ(got[1], std::to_string(first + 1)) << text;
      EXPECT_EQ(got[2], std::to_string(first + 2)) << text;
    }
  }
  Lexer lexer("ROWNUM * 0 + CAST(ROWNUM AS LARGEINT)", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForValueExpression(&lexer);
  // The first evaluation gives 0 + 1 = 1 and the second gives 0 + 2 = 2.
  EXPECT_EQ(e.GetValue(true)->AsInt64(), 1);
  EXPECT_EQ(e.GetValue(true)->AsInt64(), 2);
}

TEST_F(ExpressionTest, TextEqualityAgreesWithTheValueComparison) {
  // = and <> on texts (and the prefix comparison LIKE 'x%' becomes) answer equality without the
  // collator where they can; their answers are those of the value comparison, in a locale with
  // contractions (Danish "aa") and case-insensitively too.
  auto bytes = [](const char* s, size_t n) {
    Variant v;
    v.SetData(s, static_cast<int32_t>(n), bftVarchar, true);
    return v;
  };
  // bytes builds a varchar from an explicit length, so the text can hold zero bytes past which a C
  // string would stop.
  std::vector<Variant> texts = {Text("x"),           Text("xy"),         Text("xyz"),
                                Text("XY"),          Text("aa"),         Text("a"),
                                Text("\xe5"),        Text("y"),          Text("\xfc"),
                                Variant(bftVarchar), bytes("xy\0zz", 6), bytes("x\0y", 4)};
  MemoryRowSource rows({{"T", "L", aftString, 10}, {"T", "R", aftString, 10}});
  for (const Variant& l : texts) {
    // Every ordered pair of the twelve texts becomes one row, giving 144 rows.
    for (const Variant& r : texts) rows.AddRow({l, r});
  }
  for (bool ci : {false, true}) {
    for (bool partial : {false, true}) {
      for (DataOperator op : {doEQ, doNE}) {
        for (size_t i = 0; i < rows.RowCount(); ++i) {
          const Variant& l = rows.Row(i)[0];
          const Variant& r = rows.Row(i)[1];
          // A NULL right-hand text is skipped, since it becomes the constant the node compares
          // with.
          if (r.IsNull()) continue;
          ExprNodeComparison node(op, std::make_unique<ExprNodeField>("", "L"),
                                  std::make_unique<ExprNodeConst>(r), false);
          node.case_insensitive = ci;
          node.partial_key = partial;
          node.AssignRowSource(&rows);
          rows.SetCurrentRow(i);
          // The expected answer comes from Variant::Compare with the same case and partial-key
          // settings. For <>, it is the negation of the equality result.
          const bool equal = l.Compare(r, false, ci, partial) == cmprEqual;
          EXPECT_EQ(node.GetDataValue().AsBoolean(), op == doEQ ? equal : !equal)
              << "'" << l.AsAnsiString() << "' " << (op == doEQ ? "=" : "<>") << " '"
              << r.AsAnsiString() << "' ci=" << ci << " partial=" << partial;
        }
      }
    }
  }
}

TEST_F(ExpressionTest, FieldsReadTheCurrentRow) {
  MemoryRowSource rows({{"T", "A", aftInteger, 0}});
  Lexer lexer("A", nullptr, false);
  lexer.GetNextCommand();
  Expression e;
  e.ParseForValueExpression(&lexer);
  e.AssignRowSource(&rows);
  // No row yet: the column reads NULL of its type.
  rows.SetCurrentRow(0);
  // Row 0 does not exist yet, so the column reads as NULL but keeps its declared 32-bit integer
  // type.
  EXPECT_TRUE(e.GetValue(true)->IsNull());
  EXPECT_EQ(e.GetValue(true)->DataType(), bftSignedInt32);
  // The current row comes into existence; rows added later leave it where it is.
  rows.AddRow({Int(4)});
  EXPECT_EQ(e.GetValue(true)->AsInteger(), 4);
  for (int i = 0; i < 100; ++i) rows.AddRow({Int(i)});
  EXPECT_EQ(e.GetValue(true)->AsInteger(), 4);
  // The field reads the stored row at each evaluation, so changing the cell in place shows up on
  // the next GetValue.
  rows.Row(0)[0] = Int(5);
  EXPECT_EQ(e.GetValue(true)->AsInteger(), 5);
  rows.SetCurrentRow(100);
  // Row 0 holds 4 and rows 1 to 100 hold 0 to 99, so row 100 reads 99. Row 101 is past the end and
  // reads NULL.
  EXPECT_EQ(e.GetValue(true)->AsInteger(), 99);
  rows.SetCurrentRow(101);
  EXPECT_TRUE(e.GetValue(true)->IsNull());
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Tokens are appended with AddToken after AddCommand, and SetCurrentTokenNo(0) moves the cursor
// back to the first of them. The "+" token is typed as tktString but is parsed as the operator.
// All three tokens are consumed, and with no parameter list, P + 1 evaluates to NULL.
TEST(ExpressionTokenListTest, ParsesTokensBuiltWithoutText) {
  // Statement parsers build token lists with AddToken; a parameter token may carry no value.
  Lexer lexer("", nullptr, false);
  lexer.AddCommand();
  Token p;
  p.token_type = tktParameter;
  p.text = "P";
  lexer.AddToken(p);
  Token plus;
  plus.token_type = tktString;
  plus.text = "+";
  lexer.AddToken(plus);
  Token one;
  one.token_type = tktInt;
  one.text = "1";
  lexer.AddToken(one);
  lexer.SetCurrentTokenNo(0);
  Expression e;
  e.ParseForValueExpression(&lexer);
  ASSERT_FALSE(e.IsEmpty());
  EXPECT_EQ(lexer.GetCurrentTokenNo(), 3);
  EXPECT_TRUE(e.GetValue(true)->IsNull());
}

}  // namespace
}  // namespace engine
