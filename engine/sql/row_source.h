// The source of column values for expression evaluation: the current row of a cursor, of an
// operator of the query tree, or of a test table.
//
// Column references bind once to a slot of a source (BindField) and then read that slot's value
// for the current row at every evaluation (GetFieldValue). A correlated reference that the source
// does not know is looked up in the parent source (the enclosing query's row).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/types/field_types.h"

namespace engine {

class Variant;

struct RowSourceField {
  int32_t slot = -1;
  AdvancedFieldType type = aftUnknown;
  int32_t size = 0;
  int32_t precision = 0;
};

class RowSource {
 public:
  virtual ~RowSource() = default;

  // Binds the column `name` (of table or alias `table`, empty for any) to a slot. Names are
  // compared without regard to case. Returns false when no column matches; raises sql_error::kAmbiguousField
  // "Ambiguous field reference to '%s'" when `table` is empty and two tables have the column.
  virtual bool BindField(std::string_view table, std::string_view name, RowSourceField* field) = 0;

  // The value of `slot` in the current row, into `value` (which may link to the row's memory
  // until the row changes).
  virtual void GetFieldValue(int32_t slot, Variant* value) = 0;

  // The enclosing query's row source for correlated references, or nullptr. Not owned.
  virtual RowSource* Parent() const { return nullptr; }

  // The current row as values, one per slot, when the source keeps its row that way; nullptr
  // when it does not or when there is no current row. Column references read these directly
  // (GetFieldValue gives the same values, through a virtual call per value). Valid until the
  // current row changes.
  const Variant* CurrentValues() const { return current_values_; }

 protected:
  // Kept up to date by sources that offer CurrentValues.
  const Variant* current_values_ = nullptr;
};

}  // namespace engine
