// TableRowCondition: an SQL condition on the rows of one table, as a cursor's view filters,
// searches (Locate) and the planner of index ranges use it (ViewCondition, engine/storage).
//
// It parses the condition's text with the table's columns as its row source, evaluates it on
// the memory record the table data binds (AssignRecordBuffer), and writes the constants of the
// comparisons an index can serve into key records of the table (ScanKeyBuilder). BLOB columns
// read as NULL here.
//
// Ownership: owns its expression; the field definitions belong to the open table and must
// outlive it. The bound record is not owned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/sql/expression.h"
#include "engine/sql/row_source.h"
#include "engine/storage/record_view.h"

namespace engine {

class TableRowCondition : public ViewCondition, public RowSource, public ScanKeyBuilder {
 public:
  // `table_name` qualifies column references ("T.A"); any case.
  TableRowCondition(const FieldDefs* fields, std::string table_name);

  // Parses `condition` (raises the parser's errors: 30119 for blank text, an unknown column, ...).
  void Parse(std::string_view condition, bool case_insensitive = false);

  // ---- ViewCondition ----
  void AssignRecordBuffer(const uint8_t* record_buffer) override { row_ = record_buffer; }
  bool GetResult() override { return expression_.GetResult(); }
  bool IsEmpty() const override { return expression_.IsEmpty(); }
  void CreateIndexScanConditions(const IndexDefs* index_defs, int32_t session_id,
                                 ScanSearchConditionArray* conditions) override {
    expression_.CreateIndexScanConditions(index_defs, session_id, conditions);
  }
  bool ExtendMultiFieldIndexCondition(const IndexDefs* index_defs,
                                      ScanSearchCondition* condition) override {
    return expression_.ExtendMultiFieldIndexCondition(index_defs, condition);
  }
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) override {
    expression_.RemoveExtractedNodes(nodes);
  }
  void AddNode(ScanExpressionNode* node) override { expression_.AddNode(node); }

  // ---- RowSource: the columns of the bound record ----
  bool BindField(std::string_view table, std::string_view name, RowSourceField* field) override;
  void GetFieldValue(int32_t slot, Variant* value) override;

  // ---- ScanKeyBuilder: key records of the table ----
  void InitKeyRecordBuffer(std::vector<uint8_t>* buffer) override;
  void SetKeyValue(std::vector<uint8_t>* buffer, std::string_view field_name,
                   const Variant* value) override;

  // Writes `value` (nullptr: NULL) as the column's value into a memory record of the table;
  // false when the table has no such column or the value does not convert to its type.
  bool SetRecordValue(uint8_t* record_buffer, std::string_view field_name,
                      const Variant* value) const;

 private:
  int FieldNo(std::string_view name) const;

  const FieldDefs* fields_;
  std::string table_name_;
  Expression expression_;
  const uint8_t* row_ = nullptr;
};

}  // namespace engine
