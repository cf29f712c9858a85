// The filter of one table in query evaluation, as a list of scan conditions: expressions of the
// filter, and index conditions that the expressions formed, from which the evaluator chooses a
// start and an end condition for an index range scan.
//
// The expression side (the SQL layer) implements ScanConditionExpression; the list never owns
// expressions or their nodes. While a chosen condition is scanned, the nodes it covers are taken
// out of their expressions so that they are not evaluated twice, and given back afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/btree/record_index.h"

namespace engine {

class IndexDefs;

// An opaque node of a filter expression (a comparison or an IS [NOT] NULL test).
class ScanExpressionNode;

// What a condition list needs of a filter expression.
class ScanConditionExpression {
 public:
  virtual ~ScanConditionExpression() = default;
  // Appends to `conditions` the index conditions this expression's nodes can form (one column
  // each, marked created from an expression, remembering this expression and the node).
  virtual void CreateIndexScanConditions(const IndexDefs* index_defs, int32_t session_id,
                                         class ScanSearchConditionArray* conditions) = 0;
  // Extends `condition` by its index's next column when one of this expression's nodes can;
  // true when it did.
  virtual bool ExtendMultiFieldIndexCondition(const IndexDefs* index_defs,
                                              ScanSearchCondition* condition) = 0;
  // Takes the nodes out of the expression; AddNode gives one back.
  virtual void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) = 0;
  virtual void AddNode(ScanExpressionNode* node) = 0;
};

class ScanSearchConditionArray {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  ScanSearchCondition* Item(int32_t item_no) const;

  // Appends an entry holding only the expression.
  void AddExpression(ScanConditionExpression* expression);
  // Appends a copy of a condition; one with neither an expression nor an index raises 10388
  // "Invalid scan condition - indexID = %d, count = %d".
  void AddCondition(const ScanSearchCondition& condition);
  // Removes an entry: 10413 "Invalid item number - ItemNo = %d, ItemCount = %d" out of range.
  void Delete(int32_t item_no);

  // Every expression entry appends the index conditions it can form; then every appended
  // condition on an index of two or more columns is offered to the expressions in turn, again
  // and again, until none extends it.
  void CreateIndexScanConditionsFromExpressions(const IndexDefs* index_defs, int32_t session_id);
  // Deletes every condition created from an expression but the two chosen ones (-1: none),
  // whose positions follow the deletions.
  void RemoveUnusedConditionsCreatedFromExpressions(int32_t* scan_condition_no,
                                                    int32_t* scan_end_condition_no);
  // Takes the nodes the chosen conditions cover out of their expressions, and gives them back.
  void ExtractChosenConditionsFromExpressions(int32_t scan_condition_no,
                                              int32_t scan_end_condition_no);
  void ReturnExtractedConditionsToExpressions(int32_t scan_condition_no,
                                              int32_t scan_end_condition_no);

 private:
  std::vector<std::unique_ptr<ScanSearchCondition>> items_;
};

}  // namespace engine
