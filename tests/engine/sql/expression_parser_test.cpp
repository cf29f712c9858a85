// The parser's own contract: where it leaves the lexer, what it returns when nothing fits, what
// it raises on an empty command, the flags it gives the nodes, and how it hands subqueries to the
// installed hooks. What the trees evaluate to is covered by expression_test.cpp.
#include "engine/sql/expression_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/sql/expr_node.h"
#include "engine/sql/lexer.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using engine::testing::CodeOf;

enum class Kind { kCondition, kValue, kRowSubquery };

std::unique_ptr<ExprNode> Parse(Kind kind, Lexer* lexer, const ExpressionParseOptions& options) {
  switch (kind) {
    case Kind::kCondition:
      return ParseConditionExpression(lexer, options);
    case Kind::kValue:
      return ParseValueExpression(lexer, options);
    case Kind::kRowSubquery:
      return ParseRowSubqueryExpression(lexer, options);
  }
  return nullptr;
}

// Installs hooks for the duration of a test and takes them away again.
class ScopedHooks {
 public:
  explicit ScopedHooks(ExpressionHooks hooks) { InstallExpressionHooks(std::move(hooks)); }
  ~ScopedHooks() { InstallExpressionHooks(ExpressionHooks{}); }
};

TEST(ExpressionParserTest, StopsAtTheFirstTokenThatCannotContinue) {
  struct Case {
    Kind kind;
    const char* text;
    bool parsed;   // a tree came back
    int32_t stop;  // the lexer's token number afterwards
  };
  const Case cases[] = {
      {.kind = Kind::kCondition, .text = "A = 1 ORDER BY A", .parsed = true, .stop = 3},
      {.kind = Kind::kCondition, .text = "A = 1 AND B < 2", .parsed = true, .stop = 7},
      {.kind = Kind::kCondition, .text = "(A = 1) GROUP BY A", .parsed = true, .stop = 5},
      {.kind = Kind::kValue, .text = "A + 1, B", .parsed = true, .stop = 3},
      {.kind = Kind::kValue, .text = "UPPER(C) FROM T", .parsed = true, .stop = 4},
      {.kind = Kind::kValue, .text = "'x' || 'y'", .parsed = true, .stop = 3},
      // No value starts here: nothing is returned and the position is where it was.
      {.kind = Kind::kValue, .text = "= 1", .parsed = false, .stop = 0},
      {.kind = Kind::kValue, .text = ", 1", .parsed = false, .stop = 0},
  };
  for (const Case& c : cases) {
    Lexer lexer(c.text, nullptr, false);
    lexer.GetNextCommand();
    std::unique_ptr<ExprNode> root = Parse(c.kind, &lexer, {});
    EXPECT_EQ(root != nullptr, c.parsed) << c.text;
    EXPECT_EQ(lexer.GetCurrentTokenNo(), c.stop) << c.text;
  }
}

TEST(ExpressionParserTest, RefusalsOfAnEmptyCommandOrAMissingCondition) {
  struct Case {
    Kind kind;
    const char* text;  // nullptr: a command without tokens
    int code;
  };
  const Case cases[] = {
      {.kind = Kind::kCondition, .text = nullptr, .code = sql_error::kEndOfCommandInCondition},
      {.kind = Kind::kValue, .text = nullptr, .code = sql_error::kEndOfCommandInValue},
      {.kind = Kind::kRowSubquery, .text = nullptr, .code = sql_error::kEndOfCommandInRowSubquery},
      {.kind = Kind::kCondition, .text = "= 1", .code = sql_error::kBooleanExpected},
      {.kind = Kind::kCondition, .text = "A = 1 OR", .code = sql_error::kBooleanExpectedAfterOr},
      // Subqueries need the hooks of the statement layer.
      {.kind = Kind::kCondition, .text = "EXISTS (SELECT 1)", .code = sql_error::kNotInstalled},
      {.kind = Kind::kRowSubquery, .text = "(SELECT 1)", .code = sql_error::kNotInstalled},
  };
  for (const Case& c : cases) {
    const int code = CodeOf([&] {
      Lexer lexer(c.text != nullptr ? c.text : "", nullptr, false);
      if (c.text != nullptr) {
        lexer.GetNextCommand();
      } else {
        lexer.AddCommand();
      }
      Parse(c.kind, &lexer, {});
    });
    EXPECT_EQ(code, c.code) << (c.text != nullptr ? c.text : "(no tokens)");
  }
}

TEST(ExpressionParserTest, TopLevelAndsAreMergedIntoTheRoot) {
  Lexer lexer("A = 1 AND (B = 2 AND C = 3) AND (D = 4 OR E = 5 AND F = 6)", nullptr, false);
  lexer.GetNextCommand();
  std::unique_ptr<ExprNode> root = ParseConditionExpression(&lexer, {});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Operator(), doAND);
  ASSERT_EQ(root->Children().size(), 4u);
  // The AND under the OR stays where it is.
  EXPECT_EQ(root->Children()[3]->Operator(), doOR);
}

TEST(ExpressionParserTest, OptionsReachTheComparisons) {
  struct Case {
    ExpressionParseOptions options;
    const char* text;
    bool case_insensitive;
    bool partial_key;
    bool three_value_logic;
  };
  // options, text: case-insensitive, partial key, three-valued logic of the comparison
  const Case cases[] = {
      {{}, "A = B", false, false, true},
      {{.case_insensitive = true}, "A = B", true, false, true},
      {{.three_value_logic = false}, "A = B", false, false, false},
      // A trailing '*' of a text compared with a column asks for a prefix with partial keys only;
      // a column against a text constant never compares three-valued.
      {{.partial_key = true}, "C = 'ab*'", false, true, false},
      {{}, "C = 'ab*'", false, false, false},
  };

  for (const Case& c : cases) {
    Lexer lexer(c.text, nullptr, false);
    lexer.GetNextCommand();
    std::unique_ptr<ExprNode> root = ParseConditionExpression(&lexer, c.options);
    const auto* comparison = dynamic_cast<const ExprNodeComparison*>(root.get());
    ASSERT_NE(comparison, nullptr) << c.text;
    EXPECT_EQ(comparison->case_insensitive, c.case_insensitive) << c.text;
    EXPECT_EQ(comparison->partial_key, c.partial_key) << c.text;
    EXPECT_EQ(comparison->ThreeValueLogic(), c.three_value_logic) << c.text;
  }
}

TEST(ExpressionParserTest, SubqueriesGoToTheInstalledHookAtTheirFirstToken) {
  struct Call {
    SubqueryUse use;
    int32_t at;
    bool tested;
    DataOperator op;
  };
  std::vector<Call> calls;
  ExpressionHooks hooks;
  // Stands in for the statement layer: takes the parenthesised tokens and gives back TRUE.
  hooks.build_subquery = [&calls](Lexer* lexer, SubqueryUse use, std::unique_ptr<ExprNode> tested,
                                  DataOperator op) -> std::unique_ptr<ExprNode> {
    calls.push_back({use, lexer->GetCurrentTokenNo(), tested != nullptr, op});
    int depth = 0;
    for (int32_t n = lexer->GetCurrentTokenNo(); lexer->TokenAt(n) != nullptr; ++n) {
      const TokenType type = lexer->TokenAt(n)->token_type;
      depth += type == tktLeftParenthesis ? 1 : type == tktRightParenthesis ? -1 : 0;
      if (depth == 0) {
        lexer->SetCurrentTokenNo(n + 1);
        break;
      }
    }
    Variant v;
    v.SetAsBoolean(true);
    return std::make_unique<ExprNodeConst>(v);
  };
  ScopedHooks installed(std::move(hooks));

  struct Case {
    Kind kind;
    const char* text;
    Call expected;
    int32_t stop;
  };
  const Case cases[] = {
      {Kind::kCondition, "EXISTS (SELECT 1) ORDER", {SubqueryUse::kExists, 1, false, doEXISTS}, 5},
      {Kind::kCondition, "A IN (SELECT B FROM T)", {SubqueryUse::kIn, 2, true, doIN}, 8},
      {Kind::kCondition, "A > ALL (SELECT B FROM T)", {SubqueryUse::kQuantified, 3, true, doGT}, 9},
      {Kind::kValue, "(SELECT 1) ,", {SubqueryUse::kScalar, 0, false, doUNDEFINED}, 4},
      {Kind::kRowSubquery, "(SELECT 1, 2)", {SubqueryUse::kRow, 0, false, doUNDEFINED}, 6},
  };
  for (const Case& c : cases) {
    calls.clear();
    Lexer lexer(c.text, nullptr, false);
    lexer.GetNextCommand();
    std::unique_ptr<ExprNode> root = Parse(c.kind, &lexer, {});
    EXPECT_NE(root, nullptr) << c.text;
    ASSERT_EQ(calls.size(), 1u) << c.text;
    EXPECT_EQ(calls[0].use, c.expected.use) << c.text;
    EXPECT_EQ(calls[0].at, c.expected.at) << c.text;
    EXPECT_EQ(calls[0].tested, c.expected.tested) << c.text;
    EXPECT_EQ(calls[0].op, c.expected.op) << c.text;
    EXPECT_EQ(lexer.GetCurrentTokenNo(), c.stop) << c.text;
  }
}

}  // namespace
}  // namespace engine
