// Condition lists of a table filter: entries and their errors, index conditions formed and
// extended by the expressions, pruning to the chosen conditions, and nodes taken out and given
// back. The expression is a test double holding "column = value" nodes.
#include "engine/btree/scan_conditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/metadata/index_def.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"

namespace engine {

// The test's expression node: one "column = value" comparison.
class ScanExpressionNode {
 public:
  explicit ScanExpressionNode(std::string column) : column_(std::move(column)) {}
  const std::string& Column() const { return column_; }

 private:
  std::string column_;
};

namespace {

using testing::ExpectEngineException;

// Test double whose conditions come from a set of nodes. CreateIndexScanConditions adds one
// equality condition for each node and each index that node's column leads.
// ExtendMultiFieldIndexCondition lengthens a condition by a node for the index's next column.
// RemoveExtractedNodes and AddNode take nodes out and put them back, which NodeCount lets the
// tests observe.
class EqualsExpression : public ScanConditionExpression {
 public:
  explicit EqualsExpression(std::vector<ScanExpressionNode*> nodes)
      : nodes_(nodes.begin(), nodes.end()) {}

  void CreateIndexScanConditions(const IndexDefs* index_defs, int32_t,
                                 ScanSearchConditionArray* conditions) override {
    for (ScanExpressionNode* node : nodes_) {
      for (int i = 0; i < index_defs->Count(); ++i) {
        const IndexDef* index = index_defs->GetIndexDef(i);
        // Only the leading column is compared, so a node starts a condition only on an index it
        // leads; later key columns are added by ExtendMultiFieldIndexCondition.
        if (index->GetIndexColumn(0)->FieldName() != node->Column()) continue;
        ScanSearchCondition c;
        c.condition = scEqual;
        c.index_id = index->ObjectID();
        c.key_field_count = 1;
        c.key_record_buffer.assign(8, 0);
        c.created_from_expression = true;
        // Records the expression and node a condition came from; the last test expects extraction
        // to take exactly these nodes out of their expressions.
        c.parent_expressions = {this};
        c.parent_expression_nodes = {node};
        conditions->AddCondition(c);
      }
    }
  }
  bool ExtendMultiFieldIndexCondition(const IndexDefs* index_defs,
                                      ScanSearchCondition* condition) override {
    const auto* index =
        static_cast<const IndexDef*>(index_defs->GetDefByObjectId(condition->index_id));
    // The key column right after those already in the key: with key_field_count 1 on IX2 (ID,
    // NAME, CITY) this is NAME.
    const std::string& next = index->GetIndexColumn(condition->key_field_count)->FieldName();
    for (ScanExpressionNode* node : nodes_) {
      if (node->Column() != next) continue;
      // One matching node extends the key by one column per call; in the test IX2's condition
      // reaches 2 fields and no further, since no node is CITY.
      ++condition->key_field_count;
      condition->parent_expressions.push_back(this);
      condition->parent_expression_nodes.push_back(node);
      return true;
    }
    return false;
  }
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) override {
    for (ScanExpressionNode* n : nodes) nodes_.erase(n);
  }
  void AddNode(ScanExpressionNode* node) override { nodes_.insert(node); }
  size_t NodeCount() const { return nodes_.size(); }

 private:
  // A set, so adding a node it already holds keeps one copy, and erasing one it lacks changes
  // nothing.
  std::set<ScanExpressionNode*> nodes_;
};

IndexDef* AddIndex(IndexDefs& defs, int32_t id, const std::vector<std::string>& columns) {
  IndexDef* def = defs.AddCreated();
  def->SetName("IX" + std::to_string(id));
  def->SetObjectID(id);
  def->SetColumnCount(static_cast<int>(columns.size()));
  for (size_t i = 0; i < columns.size(); ++i) {
    def->GetIndexColumn(static_cast<int>(i))->SetFieldName(columns[i]);
  }
  return def;
}

TEST(ScanConditionsTest, EntriesAndTheirErrors) {
  ScanSearchConditionArray list;
  EqualsExpression e({});
  list.AddExpression(&e);
  ASSERT_EQ(1, list.Count());
  EXPECT_EQ(&e, list.Item(0)->expression);
  // An expression entry carries no condition: kind scNone, index -1 and 0 key fields.
  EXPECT_EQ(scNone, list.Item(0)->condition);
  EXPECT_EQ(-1, list.Item(0)->index_id);
  EXPECT_EQ(0, list.Item(0)->key_field_count);
  // A default condition has index -1 and 0 fields and is refused, with both values in the message.
  ExpectEngineException([&] { list.AddCondition(ScanSearchCondition{}); },
                        btree_error::kInvalidScanCondition,
                        "Invalid scan condition - indexID = -1, count = 0");
  // Item numbers run from 0 to Count - 1, so 1 is out of range with one entry.
  ExpectEngineException([&] { list.Delete(1); }, btree_error::kInvalidScanItemNo,
                        "Invalid item number - ItemNo = 1, ItemCount = 1");
  ScanSearchCondition c;
  c.index_id = 3;
  c.key_record_buffer = {1, 2, 3};
  list.AddCondition(c);
  c.key_record_buffer[0] = 9;
  EXPECT_EQ(1, list.Item(1)->key_record_buffer[0]) << "the list holds its own copy";
  // Deleting entry 0 shifts the condition from 1 down to 0.
  list.Delete(0);
  EXPECT_EQ(3, list.Item(0)->index_id);
}

TEST(ScanConditionsTest, ExpressionsFormExtendAndLendTheChosenConditions) {
  IndexDefs indexes;
  AddIndex(indexes, 1, {"ID"});
  AddIndex(indexes, 2, {"ID", "NAME", "CITY"});
  AddIndex(indexes, 3, {"CITY"});
  ScanExpressionNode id("ID"), name("NAME"), other("OTHER");
  EqualsExpression first({&id, &other});
  EqualsExpression second({&name});
  ScanSearchConditionArray list;
  list.AddExpression(&first);
  list.AddExpression(&second);
  // ID leads IX1 and IX2, NAME leads no index, and no node names CITY or matches OTHER, so exactly
  // two conditions follow the two expression entries, at 2 and 3.
  list.CreateIndexScanConditionsFromExpressions(&indexes, 0);
  // ID = on IX1 and on IX2; IX2's condition extended by NAME = of the second expression.
  ASSERT_EQ(4, list.Count());
  EXPECT_EQ(1, list.Item(2)->index_id);
  EXPECT_EQ(1, list.Item(2)->key_field_count);
  EXPECT_EQ(2, list.Item(3)->index_id);
  EXPECT_EQ(2, list.Item(3)->key_field_count);
  // The evaluator chose IX2's condition as the start and none as the end.
  int32_t scan = 3, end = -1;
  // IX1's unchosen condition at 2 is dropped, so the chosen one moves from 3 to 2 and scan moves
  // with it; -1 means no end condition and stays as it is.
  list.RemoveUnusedConditionsCreatedFromExpressions(&scan, &end);
  ASSERT_EQ(3, list.Count());
  EXPECT_EQ(2, scan);
  EXPECT_EQ(-1, end);
  EXPECT_EQ(2, list.Item(scan)->index_id);
  list.ExtractChosenConditionsFromExpressions(scan, end);
  EXPECT_EQ(1u, first.NodeCount()) << "ID = is evaluated by the scan, OTHER = still by the filter";
  EXPECT_EQ(0u, second.NodeCount());
  // Giving the nodes back restores both expressions' counts.
  list.ReturnExtractedConditionsToExpressions(scan, end);
  EXPECT_EQ(2u, first.NodeCount());
  EXPECT_EQ(1u, second.NodeCount());
}

}  // namespace
}  // namespace engine
