// Expression: the handle through which the engine keeps, binds and evaluates an SQL expression: a
// tree of ExprNode objects (engine/sql/expr_node.h) that it owns. The trees come from the
// expression parser (engine/sql/expression_parser.h), which says what SQL it accepts and what it
// raises; the ParseFor... methods run it with this expression's flags, or build a locate or key
// condition directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/btree/scan_conditions.h"
#include "engine/sql/expr_node.h"
#include "engine/sql/expression_parser.h"
#include "engine/sql/lexer.h"
#include "engine/sql/row_source.h"
#include "engine/types/variant.h"

namespace engine {

// Writes search values into the key record buffer of an index scan condition. The table layer
// provides it: it knows where each column lives in a memory record of the table.
class ScanKeyBuilder {
 public:
  virtual ~ScanKeyBuilder() = default;
  // An empty key record buffer of the table (every column null).
  virtual void InitKeyRecordBuffer(std::vector<uint8_t>* buffer) = 0;
  // Stores `value` (nullptr: null) as the value of column `field_name` in `buffer`.
  virtual void SetKeyValue(std::vector<uint8_t>* buffer, std::string_view field_name,
                           const Variant* value) = 0;
};

// A column named by its table (or alias; empty when not given) and its name.
struct ColumnRef {
  std::string table_name;
  std::string field_name;
};

// An alias of the select list and a builder of a fresh tree of the aliased expression (the
// statement parses it again from its tokens).
struct SelectListPseudonym {
  std::string pseudonym;
  std::function<std::unique_ptr<ExprNode>()> build;
};

class Expression : public ScanConditionExpression {
 public:
  Expression() = default;
  // Wraps an existing tree.
  explicit Expression(std::unique_ptr<ExprNode> root) : root_(std::move(root)) {}
  ~Expression() override = default;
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
  // The condition of a locate: `field_names` separated by ';' (blanks around a name are
  // ignored), one key value per name, compared by '=' (an AND of the comparisons for several
  // names) with the given flags and without three-valued logic, so a null key finds a null
  // column. Raises 30112 when the counts differ and sql_error::kFieldNotFound for an unknown
  // column or a list without names; bound to `source`.
  void ParseForLocate(RowSource* source, std::string_view field_names,
                      const std::vector<Variant>& key_values, bool case_insensitive,
                      bool partial_key);
  void ParseForLocate(RowSource* source, std::string_view field_names, const Variant& key_value,
                      bool case_insensitive, bool partial_key);
  // The condition of a key search: the column `field_name` compared with `value` by `op`
  // (doEQ, doNE, doGT, doLT, doGE or doLE; another raises sql_error::kUnknownOperator), with
  // the expression's case-insensitive and partial-key flags and without three-valued logic;
  // bound to `source`.
  void ParseForIsAnyRecordMatchCondition(RowSource* source, std::string_view field_name,
                                         DataOperator op, const Variant& value);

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

  // ---- Query planning and index scans ----
  //
  // A condition is seen as the list of its conjuncts: the children of a root AND (nested ANDs
  // included), or the whole condition when the root is no AND.

  // Moves every conjunct that `source` can evaluate (ExprNode::CanBeAssigned) into `filter`
  // (ANDed to what it holds); an AND left empty disappears. Returns the number moved. The
  // operator tree decides which operators are offered the condition, and in which order.
  int ApplyFilterParts(RowSource* source, Expression* filter, bool for_having_clause);
  // Takes out the conjuncts that join `left` and `right`: an = between two columns of which one
  // is found only in `left` and the other only in `right`; appends the left column to
  // `fields1` and the right one to `fields2`. A column found in both inputs raises "Ambiguous
  // field reference to '%s'" (10404 for the first operand, 10405 for the second). Returns the
  // number taken out.
  int ExtractJoinConditions(RowSource* left, RowSource* right, std::vector<ColumnRef>* fields1,
                            std::vector<ColumnRef>* fields2);

  // The table layer's key writer for the index conditions formed below (not owned). Without
  // one no index condition is formed.
  void SetScanKeyBuilder(ScanKeyBuilder* builder) { key_builder_ = builder; }
  // Every comparison and null test among the conjuncts is offered to each index of
  // `index_defs` in definition order (TryCreateIndexScanConditionsFromNode). The expression
  // must be bound to the table's row source.
  void CreateIndexScanConditions(const IndexDefs* index_defs, int32_t session_id,
                                 ScanSearchConditionArray* conditions) override;
  // Appends one index condition (key count 1) for each index whose first column `node` can
  // use; true when it appended any.
  bool TryCreateIndexScanConditionsFromNode(ExprNode* node, const IndexDefs* index_defs,
                                            int32_t session_id,
                                            ScanSearchConditionArray* conditions);
  // Adds the next index column to an equality condition from an = comparison or IS NULL among
  // the conjuncts.
  bool ExtendMultiFieldIndexCondition(const IndexDefs* index_defs,
                                      ScanSearchCondition* condition) override;
  // Takes conjuncts out of the condition (they are kept aside, owned); AddNode gives one back.
  // Nodes that are not conjuncts of this expression are passed over.
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) override;
  void AddNode(ScanExpressionNode* node) override;
  // ANDs `node` to the condition.
  void AddNode(std::unique_ptr<ExprNode> node);
  // Moves the conjuncts of `source` into this condition; `source` is left empty.
  void AddAndMoveNodesFromExpression(Expression* source);
  // Replaces every column reference without table name whose name is an alias of the select
  // list by a tree of the aliased expression.
  void ReplacePseudonyms(const std::vector<SelectListPseudonym>& select_list);
  // True when the expression is an aggregate or uses only the grouping columns.
  bool CanBeUsedInGroupBy(const std::vector<ColumnRef>& group_by_fields) const;
  void ResetSubqueryFieldValues();
  // The value of result column `field_no` of a root subquery.
  const Variant& GetSubqueryFieldValue(int32_t field_no);

  static ScanExpressionNode* AsScanNode(ExprNode* node) {
    return reinterpret_cast<ScanExpressionNode*>(node);
  }
  static ExprNode* FromScanNode(ScanExpressionNode* node) {
    return reinterpret_cast<ExprNode*>(node);
  }

  ExprNode* Root() const { return root_.get(); }
  std::unique_ptr<ExprNode> ReleaseRoot() { return std::move(root_); }

 private:
  ExpressionParseOptions ParseOptions() const;

  std::unique_ptr<ExprNode> root_;
  bool case_insensitive_ = false;
  bool partial_key_ = false;
  bool three_value_logic_ = true;
  Variant result_;
  ScanKeyBuilder* key_builder_ = nullptr;
  // Conjuncts taken out for an index scan.
  std::vector<std::unique_ptr<ExprNode>> extracted_;
};

// Installs the SQL layer's parser as the metadata layer's default-value expression parser
// (engine/metadata/default_value_expr.h). Called at start-up; idempotent.
void InstallDefaultValueExprParser();

}  // namespace engine
