// The expression parser: recursive descent over the current command's tokens of a Lexer, building
// a tree of ExprNode objects (engine/sql/expr_node.h). Expression (engine/sql/expression.h) is the
// handle that keeps, binds and evaluates the trees; this file only builds them.
//
// What it accepts
//   condition   OR of AND of [NOT] tests; a test is a predicate optionally followed by
//               IS [NOT] TRUE | FALSE | UNKNOWN. Predicates: TRUE, FALSE, a parenthesised
//               condition, EXISTS (subquery), a comparison (= <> < > <= >=, also against
//               ALL | ANY | SOME (subquery)), [NOT] LIKE ... [ESCAPE ...], IS [NOT] NULL,
//               [NOT] BETWEEN ... AND ..., [NOT] IN (value list | subquery), a Boolean parameter,
//               and any value operand read as a condition.
//   value       numeric arithmetic (+ - * /, unary signs), date arithmetic, text concatenation
//               (|| or +), TRUE, FALSE, NULL, MIMETOBIN(...); primaries are numbers, quoted
//               texts, parameter markers, DATE / TIME / TIMESTAMP literals ('YYYY-MM-DD',
//               'HH:MM:SS', 'YYYY-MM-DD HH:MM:SS'), column references ([table.]name, table.*),
//               aggregates (COUNT, SUM, AVG, MIN, MAX with DISTINCT or ALL), COALESCE, CASE, CAST,
//               the built-in functions and parenthesised values or scalar subqueries.
// An alternative that does not fit leaves the position where it was; only a construct recognised
// for certain (after its keyword) and then malformed raises. Whether a value starts at a token is
// remembered per token position, so parenthesised input parses in polynomial time; nesting is
// capped at kMaxNestingDepth levels ("Expression is nested too deeply at line %d, column %d",
// sql_error::kNestingTooDeep).
//
// Constructs served by later layers (subqueries, LASTAUTOINC) are built through hooks those layers
// install (InstallExpressionHooks); while none is installed, they raise sql_error::kNotInstalled
// "%s is not available here".
//
// Ownership: every tree is returned to the caller as a std::unique_ptr that owns all of its nodes;
// the parser keeps nothing after it returns. The trees are not bound to a row source.
// Errors: malformed input raises EngineException with the codes of sql_error
// (engine/platform/error_codes.h) and a message naming the offending token, its line and column.
// On a raise nothing is returned and the lexer's position is unspecified.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/sql/expr_node.h"
#include "engine/sql/lexer.h"

namespace engine {

inline constexpr int kMaxNestingDepth = 256;

// How a subquery is used where it is written.
enum class SubqueryUse { kScalar, kRow, kIn, kQuantified, kExists };

struct ExpressionHooks {
  // Builds a subquery node from the lexer's current token (the '(' or SELECT that starts it) and
  // leaves the position after it. `tested` is the operand of IN / quantified comparisons
  // (ownership passes to the node), `op` the comparison operator.
  std::function<std::unique_ptr<ExprNode>(Lexer* lexer, SubqueryUse use,
                                          std::unique_ptr<ExprNode> tested, DataOperator op)>
      build_subquery;
  // Builds LASTAUTOINC(table [MEMORY], column).
  std::function<std::unique_ptr<ExprNode>(const std::string& table, bool in_memory,
                                          const std::string& column)>
      build_last_auto_inc;
};
// Installs the hooks process-wide (at start-up, before expressions are parsed).
void InstallExpressionHooks(ExpressionHooks hooks);

// Flags given to the nodes the parser creates.
struct ExpressionParseOptions {
  bool case_insensitive = false;
  bool partial_key = false;
  bool three_value_logic = true;
};

// Parses a condition from the lexer's current token and stops at the first token that cannot
// continue it; the lexer is left there. Top-level ANDs are merged into one AND at the root.
// Raises sql_error::kEndOfCommandInCondition (30118) when there is no token and
// sql_error::kBooleanExpected (30066) when nothing parses. Never returns nullptr.
std::unique_ptr<ExprNode> ParseConditionExpression(Lexer* lexer,
                                                   const ExpressionParseOptions& options);

// Parses a value expression from the lexer's current token; the lexer is left after it.
// Raises sql_error::kEndOfCommandInValue (30136) when there is no token. Returns nullptr when no
// value starts there (the caller reports that).
std::unique_ptr<ExprNode> ParseValueExpression(Lexer* lexer, const ExpressionParseOptions& options);

// A row subquery (UPDATE ... SET (a, b) = (SELECT ...)), built by the installed subquery hook,
// which leaves the lexer after it. Raises sql_error::kEndOfCommandInRowSubquery (30497) when
// there is no token.
std::unique_ptr<ExprNode> ParseRowSubqueryExpression(Lexer* lexer,
                                                     const ExpressionParseOptions& options);

}  // namespace engine
