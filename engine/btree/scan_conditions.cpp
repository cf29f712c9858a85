/*
 * Holds a table scan's conditions and prepares them for an index range scan. Plain filter
 * expressions are added, each is asked to append index conditions to the same array, and each
 * multi-column condition is widened by the expressions. After a start and end condition are
 * chosen, the other conditions formed from expressions are deleted. The chosen ones' source nodes
 * are taken out of their expressions for the scan and can be put back afterwards, so extract and
 * return calls are meant to run in pairs on the same numbers.
 */
#include "engine/btree/scan_conditions.h"

#include "engine/metadata/index_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

ScanSearchCondition* ScanSearchConditionArray::Item(int32_t item_no) const {
  if (item_no < 0 || item_no >= Count()) {
    throw EngineException(btree_error::kInvalidScanItemNo,
                          "Invalid item number - ItemNo = %d, ItemCount = %d", {item_no, Count()});
  }
  ScanSearchCondition* item = items_[static_cast<size_t>(item_no)].get();
  // The unique_ptr slots are only filled by the Add methods, so a null slot is reported rather
  // than returned.
  if (item == nullptr) throw EngineException(btree_error::kNilScanItem, "Nil pointer occured");
  return item;
}

void ScanSearchConditionArray::AddExpression(ScanConditionExpression* expression) {
  auto item = std::make_unique<ScanSearchCondition>();
  item->expression = expression;
  items_.push_back(std::move(item));
}

void ScanSearchConditionArray::AddCondition(const ScanSearchCondition& condition) {
  // A condition tied to neither an expression nor an index could not take part in a scan. Accepted
  // conditions are stored as copies, so the caller's key buffer stays its own.
  if (condition.expression == nullptr && condition.index_id == -1) {
    throw EngineException(btree_error::kInvalidScanCondition,
                          "Invalid scan condition - indexID = %d, count = %d",
                          {condition.index_id, condition.key_field_count});
  }
  items_.push_back(std::make_unique<ScanSearchCondition>(condition));
}

void ScanSearchConditionArray::Delete(int32_t item_no) {
  // Validates item_no (and throws) before erase, which would otherwise go out of range.
  Item(item_no);
  items_.erase(items_.begin() + item_no);
}

void ScanSearchConditionArray::CreateIndexScanConditionsFromExpressions(const IndexDefs* index_defs,
                                                                        int32_t session_id) {
  // The expressions are gathered before any are asked, so conditions they append (from first_new
  // on) are never treated as expressions themselves.
  const int32_t first_new = Count();
  std::vector<ScanConditionExpression*> expressions;
  for (int32_t i = 0; i < first_new; ++i) {
    ScanSearchCondition* item = Item(i);
    if (item->expression != nullptr && item->index_id == -1) {
      expressions.push_back(item->expression);
    }
  }
  for (ScanConditionExpression* e : expressions) {
    e->CreateIndexScanConditions(index_defs, session_id, this);
  }
  for (int32_t i = first_new; i < Count(); ++i) {
    ScanSearchCondition* condition = Item(i);
    const IndexDef* index =
        index_defs ? static_cast<const IndexDef*>(index_defs->GetDefByObjectId(condition->index_id))
                   : nullptr;
    if (index == nullptr || index->ColumnCount() < 2) continue;
    // Repeats whole passes while any expression adds a column. For example, a condition on column
    // 1 of a 3-column index may reach 2 and then 3 columns, and the loop stops once all are
    // covered.
    for (bool extended = true; extended && condition->key_field_count < index->ColumnCount();) {
      extended = false;
      for (ScanConditionExpression* e : expressions) {
        if (condition->key_field_count >= index->ColumnCount()) break;
        if (e->ExtendMultiFieldIndexCondition(index_defs, condition)) extended = true;
      }
    }
  }
}

void ScanSearchConditionArray::RemoveUnusedConditionsCreatedFromExpressions(
    int32_t* scan_condition_no, int32_t* scan_end_condition_no) {
  // Walks backwards, so deleting item i never shifts an item not yet visited. The chosen numbers
  // are shifted down instead: with start 5, deleting item 2 makes it 4.
  for (int32_t i = Count() - 1; i >= 0; --i) {
    if (i == *scan_condition_no || i == *scan_end_condition_no) continue;
    if (!Item(i)->created_from_expression) continue;
    Delete(i);
    if (*scan_condition_no > i) --*scan_condition_no;
    if (*scan_end_condition_no > i) --*scan_end_condition_no;
  }
}

void ScanSearchConditionArray::ExtractChosenConditionsFromExpressions(
    int32_t scan_condition_no, int32_t scan_end_condition_no) {
  for (int32_t no : {scan_condition_no, scan_end_condition_no}) {
    if (no < 0) continue;
    const ScanSearchCondition* c = Item(no);
    // Node k is removed from expression k; only pairs present in both vectors are used.
    for (size_t k = 0; k < c->parent_expressions.size() && k < c->parent_expression_nodes.size();
         ++k) {
      c->parent_expressions[k]->RemoveExtractedNodes({c->parent_expression_nodes[k]});
    }
    // When start and end are the same condition, it is handled once.
    if (scan_end_condition_no == scan_condition_no) break;
  }
}

void ScanSearchConditionArray::ReturnExtractedConditionsToExpressions(
    int32_t scan_condition_no, int32_t scan_end_condition_no) {
  for (int32_t no : {scan_condition_no, scan_end_condition_no}) {
    if (no < 0) continue;
    const ScanSearchCondition* c = Item(no);
    for (size_t k = 0; k < c->parent_expressions.size() && k < c->parent_expression_nodes.size();
         ++k) {
      // Puts back each node that extraction removed, in the same pairing.
      c->parent_expressions[k]->AddNode(c->parent_expression_nodes[k]);
    }
    if (scan_end_condition_no == scan_condition_no) break;
  }
}

}  // namespace engine
