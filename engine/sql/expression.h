// Expression: parses an SQL expression from the lexer's tokens into a tree of ExprNode objects
// (engine/sql/expr_node.h) and is the handle through which the engine binds and evaluates it.
//
// Parsing is recursive descent over the current command's tokens; an alternative that does not
// fit leaves the position where it was, and only a construct recognised for certain (after its
// keyword) and then malformed raises. Whether a value expression starts at a token is remembered
// per token position, so parenthesised input parses in polynomial time; nesting is capped at
// kMaxNestingDepth levels ("Expression is nested too deeply ...", sql_error::kNestingTooDeep).
//
// Constructs served by later layers (subqueries, LASTAUTOINC) are built through hooks those layers
// install (InstallExpressionHooks); while none is installed, they raise sql_error::kNotInstalled
// "%s is not available here".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/expr_node.h"
#include "engine/sql/lexer.h"
#include "engine/sql/row_source.h"
#include "engine/types/variant.h"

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

class Expression {
 public:
  Expression() = default;
  // Wraps an existing tree.
  explicit Expression(std::unique_ptr<ExprNode> root) : root_(std::move(root)) {}
  ~Expression() = default;
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  // Flags passed to the nodes the parser creates.
  void SetCaseInsensitive(bool v) { case_insensitive_ = v; }
  void SetPartialKey(bool v) { partial_key_ = v; }
  void SetThreeValueLogic(bool v) { three_value_logic_ = v; }

  // Parses a condition from the lexer's current token; stops at the first token that cannot
  // continue it (the lexer is left there). Raises 30118 when there is no token and 30066 when
  // nothing parses. Top-level ANDs are merged into one AND at the root.
  void ParseForBooleanExpression(Lexer* lexer);
  // Parses a value expression (30136 when there is no token). The result may be empty
  // (IsEmpty); the caller reports that.
  void ParseForValueExpression(Lexer* lexer);
  // UPDATE ... SET (a, b) = (SELECT ...): a row subquery (30497 when there is no token).
  void ParseForRowSubqueryExpression(Lexer* lexer);
  // Parses `default_value` (UTF-8) with a private lexer without parameters as one value
  // expression; true only when the text is exactly one statement and every token was used.
  // Never raises.
  bool ParseForDefaultValueExpression(std::string_view default_value);
  // Parses a filter text as one condition bound to `source` (parameter markers have no values
  // and fail with 30358); empty text: "Blank SQL command" (30119).
  void ParseForFilter(RowSource* source, std::string_view filter, bool case_insensitive,
                      bool partial_key);

  // Evaluates the root. A null result reads as false unless `true_false_null_logic`; the nodes'
  // own values are never changed by that. nullptr for an empty expression. The result is valid
  // until the next evaluation.
  const Variant* GetValue(bool true_false_null_logic);
  // GetValue(false) as a Boolean; raises 30110 "Value is Null" for an empty expression.
  bool GetResult();

  void AssignRowSource(RowSource* source);

  bool IsAggregated() const { return root_ != nullptr && root_->IsAggregated(); }
  bool IsAggregatedCountAll() const { return root_ != nullptr && root_->IsAggregatedCountAll(); }
  void Init();
  void Accumulate();
  void SetCountAll(int64_t record_count);

  AdvancedFieldType GetDataType() const;
  int32_t GetDataSize() const;
  int32_t GetPrecision() const;

  bool IsEmpty() const { return root_ == nullptr; }
  // The root is a single column reference.
  bool IsField() const;
  // Raises sql_error::kNodeNotField "Node is not a field" when the root is no column reference.
  void GetFieldInfo(std::string* table_name, std::string* field_name) const;
  bool RefersToFields() const { return root_ != nullptr && root_->RefersToFields(); }

  ExprNode* Root() const { return root_.get(); }
  std::unique_ptr<ExprNode> ReleaseRoot() { return std::move(root_); }

 private:
  std::unique_ptr<ExprNode> root_;
  bool case_insensitive_ = false;
  bool partial_key_ = false;
  bool three_value_logic_ = true;
  Variant result_;
};

// Installs the SQL layer's parser as the metadata layer's default-value expression parser
// (engine/metadata/default_value_expr.h). Called at start-up; idempotent.
void InstallDefaultValueExprParser();

}  // namespace engine
