// The planner's side of an expression: moving conjuncts to the operators that can evaluate them,
// join columns, index scan conditions and the nodes they take out while a range is scanned,
// select-list aliases, grouping checks and subquery values.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "engine/metadata/index_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/sql/expression.h"

namespace engine {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsAndNode(const ExprNode* n) {
  return n->Operator() == doAND && dynamic_cast<const ExprNodeBoolean*>(n) != nullptr;
}

// The conjuncts of the subtree: through AND nodes, nested ones included.
void CollectConjuncts(ExprNode* node, std::vector<ExprNode*>* out) {
  if (node == nullptr) return;
  if (!IsAndNode(node)) {
    out->push_back(node);
    return;
  }
  for (auto& c : node->Children()) CollectConjuncts(c.get(), out);
}

// Takes `node` out of the AND subtree under `parent`; nullptr when it is not there.
std::unique_ptr<ExprNode> DetachFromAnd(ExprNode* parent, ExprNode* node) {
  auto& children = parent->Children();
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->get() == node) {
      std::unique_ptr<ExprNode> out = std::move(*it);
      children.erase(it);
      return out;
    }
    if (IsAndNode(it->get())) {
      std::unique_ptr<ExprNode> out = DetachFromAnd(it->get(), node);
      if (out) {
        if ((*it)->ChildCount() == 0) children.erase(it);
        return out;
      }
    }
  }
  return nullptr;
}

// A comparison of a bound column of the table with a constant, seen from the column: the
// operator as if the column were written first.
struct ColumnTest {
  ExprNodeField* field = nullptr;
  const Variant* value = nullptr;  // nullptr for IS [NOT] NULL
  DataOperator op = doUNDEFINED;
  bool case_insensitive = false;
};

DataOperator Mirrored(DataOperator op) {
  switch (op) {
    case doGT: return doLT;
    case doLT: return doGT;
    case doGE: return doLE;
    case doLE: return doGE;
    default: return op;
  }
}

bool AsColumnTest(ExprNode* node, ColumnTest* test) {
  if (auto* cmp = dynamic_cast<ExprNodeComparison*>(node)) {
    const DataOperator op = cmp->Operator();
    if (op != doEQ && op != doGT && op != doLT && op != doGE && op != doLE) return false;
    if (cmp->partial_key || cmp->ChildCount() != 2) return false;
    auto* lf = dynamic_cast<ExprNodeField*>(cmp->Child(0));
    auto* rf = dynamic_cast<ExprNodeField*>(cmp->Child(1));
    auto* lc = dynamic_cast<ExprNodeConst*>(cmp->Child(0));
    auto* rc = dynamic_cast<ExprNodeConst*>(cmp->Child(1));
    if (lf != nullptr && rc != nullptr) {
      *test = {lf, &rc->Value(), op, cmp->case_insensitive};
    } else if (rf != nullptr && lc != nullptr) {
      *test = {rf, &lc->Value(), Mirrored(op), cmp->case_insensitive};
    } else {
      return false;
    }
    // Under three-valued logic a null constant matches no row, and a null column fails "<" and
    // "<=" although nulls sort lowest in an index: such a range would return rows the
    // comparison rejects.
    if (cmp->ThreeValueLogic() &&
        (test->value->IsNull() || test->op == doLT || test->op == doLE)) {
      return false;
    }
  } else if (node->Operator() == doISNULL || node->Operator() == doISNOTNULL) {
    if (dynamic_cast<ExprNodeBoolean*>(node) == nullptr || node->ChildCount() != 1) return false;
    auto* f = dynamic_cast<ExprNodeField*>(node->Child(0));
    if (f == nullptr) return false;
    *test = {f, nullptr, node->Operator(), false};
  } else {
    return false;
  }
  return test->field->IsBound() && !test->field->GetFromParent();
}

// Whether the test can use `column` of `index`; `first` applies the session rule of the first
// column.
bool CanUseIndexColumn(const ColumnTest& test, const IndexDef* index, int column_no,
                       int32_t session_id) {
  const IndexColumn* column = index->GetIndexColumn(column_no);
  if (column == nullptr || !SameName(column->FieldName(), test.field->FieldName())) return false;
  if (column_no == 0 && index->Temporary() && index->SessionID() != session_id) return false;
  if (test.value == nullptr) return true;  // null tests need only the column and the session
  const AdvancedFieldType type = test.field->GetDataType();
  if (IsBlobFieldType(type)) return false;
  // A key holds the constant in the column's type: one that the type cannot hold exactly (2.5
  // for an integer column, 1e12 for a 32-bit one) would become another key and another range.
  const BaseFieldType base = AdvancedToBaseFieldType(type);
  if (IsIntegerDataType(base) &&
      !test.value->IsNull() && IsFloatDataType(test.value->DataType())) {
    const double v = test.value->AsDouble();
    if (!std::isfinite(v) || v != std::trunc(v) || v < -9.2e18 || v > 9.2e18) return false;
    const int64_t i = static_cast<int64_t>(v);
    if (base != bftSignedInt64 && (i < INT32_MIN || i > static_cast<int64_t>(UINT32_MAX))) {
      return false;
    }
  }
  if (IsStringFieldType(type) || IsWideStringFieldType(type)) {
    if (test.case_insensitive != column->CaseInsensitive()) return false;
    if (!test.value->IsNull() && IsStringDataType(test.value->DataType()) &&
        static_cast<int64_t>(test.value->AsWideString().size()) >= test.field->GetDataSize()) {
      return false;
    }
  }
  return true;
}

SearchCondition ConditionOf(DataOperator op, bool descending) {
  switch (op) {
    case doEQ: case doISNULL: return scEqual;
    case doGT: case doISNOTNULL: return descending ? scLower : scGreater;
    case doLT: return descending ? scGreater : scLower;
    case doGE: return descending ? scLowerEqual : scGreaterEqual;
    case doLE: return descending ? scGreaterEqual : scLowerEqual;
    default: return scNone;
  }
}

void ReplaceFieldsByPseudonyms(std::unique_ptr<ExprNode>* slot,
                               const std::vector<SelectListPseudonym>& select_list) {
  if (auto* f = dynamic_cast<ExprNodeField*>(slot->get()); f != nullptr && f->TableName().empty()) {
    for (const SelectListPseudonym& p : select_list) {
      if (!p.build || !SameName(p.pseudonym, f->FieldName())) continue;
      std::unique_ptr<ExprNode> replacement = p.build();
      if (replacement) *slot = std::move(replacement);
      return;
    }
    return;
  }
  for (auto& c : (*slot)->Children()) ReplaceFieldsByPseudonyms(&c, select_list);
}

bool UsesOnlyGroupColumns(const ExprNode* node, const std::vector<ColumnRef>& group_by_fields) {
  if (node->IsAggregated() && dynamic_cast<const ExprNodeAggregated*>(node) != nullptr) return true;
  if (const auto* f = dynamic_cast<const ExprNodeField*>(node)) {
    for (const ColumnRef& g : group_by_fields) {
      if (!SameName(g.field_name, f->FieldName())) continue;
      if (!g.table_name.empty() && !f->TableName().empty() &&
          !SameName(g.table_name, f->TableName())) {
        continue;
      }
      return true;
    }
    return false;
  }
  for (size_t i = 0; i < node->ChildCount(); ++i) {
    if (!UsesOnlyGroupColumns(node->Child(i), group_by_fields)) return false;
  }
  return true;
}

}  // namespace

int Expression::ApplyFilterParts(RowSource* source, Expression* filter, bool for_having_clause) {
  if (!root_) return 0;
  if (!IsAndNode(root_.get())) {
    if (!root_->CanBeAssigned(source, for_having_clause)) return 0;
    filter->AddNode(std::move(root_));
    return 1;
  }
  std::vector<ExprNode*> conjuncts;
  CollectConjuncts(root_.get(), &conjuncts);
  int moved = 0;
  for (ExprNode* c : conjuncts) {
    if (!c->CanBeAssigned(source, for_having_clause)) continue;
    filter->AddNode(DetachFromAnd(root_.get(), c));
    ++moved;
  }
  if (root_->ChildCount() == 0) root_.reset();
  return moved;
}

int Expression::ExtractJoinConditions(RowSource* left, RowSource* right,
                                      std::vector<ColumnRef>* fields1,
                                      std::vector<ColumnRef>* fields2) {
  if (!root_) return 0;
  std::vector<ExprNode*> conjuncts;
  CollectConjuncts(root_.get(), &conjuncts);
  int extracted = 0;
  for (ExprNode* c : conjuncts) {
    auto* cmp = dynamic_cast<ExprNodeComparison*>(c);
    if (cmp == nullptr || cmp->Operator() != doEQ || cmp->ChildCount() != 2) continue;
    auto* a = dynamic_cast<ExprNodeField*>(cmp->Child(0));
    auto* b = dynamic_cast<ExprNodeField*>(cmp->Child(1));
    if (a == nullptr || b == nullptr) continue;
    bool in_left[2], in_right[2];
    ExprNodeField* fields[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
      RowSourceField f;
      in_left[k] = left->BindField(fields[k]->TableName(), fields[k]->FieldName(), &f);
      in_right[k] = right->BindField(fields[k]->TableName(), fields[k]->FieldName(), &f);
      if (in_left[k] && in_right[k]) {
        const std::string& t = fields[k]->TableName();
        throw EngineException(k == 0 ? sql_error::kAmbiguousJoinField1 : sql_error::kAmbiguousJoinField2, "Ambiguous field reference to '%s'",
                              {t.empty() ? fields[k]->FieldName() : t + "." + fields[k]->FieldName()});
      }
    }
    ExprNodeField* l;
    ExprNodeField* r;
    if (in_left[0] && in_right[1]) {
      l = a;
      r = b;
    } else if (in_right[0] && in_left[1]) {
      l = b;
      r = a;
    } else {
      continue;
    }
    fields1->push_back({l->TableName(), l->FieldName()});
    fields2->push_back({r->TableName(), r->FieldName()});
    if (c == root_.get()) {
      root_.reset();
    } else {
      DetachFromAnd(root_.get(), c);
    }
    ++extracted;
  }
  if (root_ && IsAndNode(root_.get()) && root_->ChildCount() == 0) root_.reset();
  return extracted;
}

void Expression::CreateIndexScanConditions(const IndexDefs* index_defs, int32_t session_id,
                                           ScanSearchConditionArray* conditions) {
  if (!root_ || index_defs == nullptr || key_builder_ == nullptr) return;
  std::vector<ExprNode*> conjuncts;
  CollectConjuncts(root_.get(), &conjuncts);
  for (ExprNode* c : conjuncts) {
    TryCreateIndexScanConditionsFromNode(c, index_defs, session_id, conditions);
  }
}

bool Expression::TryCreateIndexScanConditionsFromNode(ExprNode* node, const IndexDefs* index_defs,
                                                      int32_t session_id,
                                                      ScanSearchConditionArray* conditions) {
  ColumnTest test;
  if (key_builder_ == nullptr || index_defs == nullptr || !AsColumnTest(node, &test)) return false;
  bool any = false;
  for (int i = 0; i < index_defs->Count(); ++i) {
    const IndexDef* index = index_defs->GetIndexDef(i);
    if (index == nullptr || index->ColumnCount() == 0) continue;
    if (!CanUseIndexColumn(test, index, 0, session_id)) continue;
    ScanSearchCondition c;
    c.condition = ConditionOf(test.op, index->GetIndexColumn(0)->Descending());
    key_builder_->InitKeyRecordBuffer(&c.key_record_buffer);
    key_builder_->SetKeyValue(&c.key_record_buffer, test.field->FieldName(), test.value);
    c.key_field_count = 1;
    c.index_id = index->ObjectID();
    c.created_from_expression = true;
    c.parent_expressions = {this};
    c.parent_expression_nodes = {AsScanNode(node)};
    conditions->AddCondition(c);
    any = true;
  }
  return any;
}

bool Expression::ExtendMultiFieldIndexCondition(const IndexDefs* index_defs,
                                                ScanSearchCondition* condition) {
  if (!root_ || key_builder_ == nullptr || index_defs == nullptr) return false;
  if (condition->condition != scEqual) return false;
  const auto* index = static_cast<const IndexDef*>(index_defs->GetDefByObjectId(condition->index_id));
  if (index == nullptr || condition->key_field_count >= index->ColumnCount()) return false;
  std::vector<ExprNode*> conjuncts;
  CollectConjuncts(root_.get(), &conjuncts);
  for (ExprNode* c : conjuncts) {
    ColumnTest test;
    if (!AsColumnTest(c, &test) || (test.op != doEQ && test.op != doISNULL)) continue;
    if (!CanUseIndexColumn(test, index, condition->key_field_count, -1)) continue;
    key_builder_->SetKeyValue(&condition->key_record_buffer, test.field->FieldName(), test.value);
    ++condition->key_field_count;
    condition->parent_expressions.push_back(this);
    condition->parent_expression_nodes.push_back(AsScanNode(c));
    return true;
  }
  return false;
}

void Expression::RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) {
  for (ScanExpressionNode* n : nodes) {
    ExprNode* node = FromScanNode(n);
    if (!root_ || node == nullptr) continue;
    if (node == root_.get()) {
      extracted_.push_back(std::move(root_));
      continue;
    }
    if (!IsAndNode(root_.get())) continue;
    std::unique_ptr<ExprNode> out = DetachFromAnd(root_.get(), node);
    if (!out) continue;
    extracted_.push_back(std::move(out));
    if (root_->ChildCount() == 0) root_.reset();
  }
}

void Expression::AddNode(ScanExpressionNode* node) {
  ExprNode* target = FromScanNode(node);
  for (auto it = extracted_.begin(); it != extracted_.end(); ++it) {
    if (it->get() != target) continue;
    std::unique_ptr<ExprNode> n = std::move(*it);
    extracted_.erase(it);
    AddNode(std::move(n));
    return;
  }
}

void Expression::AddNode(std::unique_ptr<ExprNode> node) {
  if (!node) return;
  if (!root_) {
    root_ = std::move(node);
    return;
  }
  if (!IsAndNode(root_.get())) {
    auto a = std::make_unique<ExprNodeBoolean>(doAND);
    a->AddChild(std::move(root_));
    root_ = std::move(a);
  }
  if (IsAndNode(node.get())) {
    for (auto& c : node->Children()) root_->AddChild(std::move(c));
    node->Children().clear();
  } else {
    root_->AddChild(std::move(node));
  }
}

void Expression::AddAndMoveNodesFromExpression(Expression* source) {
  if (source == nullptr || source == this || !source->root_) return;
  AddNode(std::move(source->root_));
}

void Expression::ReplacePseudonyms(const std::vector<SelectListPseudonym>& select_list) {
  if (root_) ReplaceFieldsByPseudonyms(&root_, select_list);
}

bool Expression::CanBeUsedInGroupBy(const std::vector<ColumnRef>& group_by_fields) const {
  return !root_ || UsesOnlyGroupColumns(root_.get(), group_by_fields);
}

void Expression::ResetSubqueryFieldValues() {
  if (root_) root_->ResetSubqueryFieldValues();
}

const Variant& Expression::GetSubqueryFieldValue(int32_t field_no) {
  if (!root_) throw EngineException(sql_error::kNodeNotSubquery, "Node is not a subquery");
  return root_->GetSubqueryFieldValue(field_no);
}

}  // namespace engine
