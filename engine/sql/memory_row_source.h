// A row source over rows held in memory: named, typed columns and a current row. Serves the
// tools, tests and benchmarks that evaluate expressions without a table behind them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/sql/row_source.h"
#include "engine/types/variant.h"

namespace engine {

class MemoryRowSource : public RowSource {
 public:
  struct Column {
    std::string table;
    std::string name;
    AdvancedFieldType type = aftInteger;
    int32_t size = 0;
  };

  explicit MemoryRowSource(std::vector<Column> columns, RowSource* parent = nullptr)
      : columns_(std::move(columns)), parent_(parent) {}

  // Appends a row (one value per column) and returns its index.
  size_t AddRow(std::vector<Variant> values);
  // A row past the last one is no row: its columns read as NULL.
  void SetCurrentRow(size_t row) {
    current_ = row;
    current_values_ = row < rows_.size() ? rows_[row].data() : nullptr;
  }
  size_t RowCount() const { return rows_.size(); }
  // The values of a row, to change in place.
  std::span<Variant> Row(size_t row) { return rows_[row]; }

  bool BindField(std::string_view table, std::string_view name, RowSourceField* field) override;
  void GetFieldValue(int32_t slot, Variant* value) override;
  RowSource* Parent() const override { return parent_; }

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Variant>> rows_;
  size_t current_ = 0;
  RowSource* parent_;
};

}  // namespace engine
