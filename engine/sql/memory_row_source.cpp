#include "engine/sql/memory_row_source.h"

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

size_t MemoryRowSource::AddRow(std::vector<Variant> values) {
  values.resize(columns_.size());
  rows_.push_back(std::move(values));
  // The rows' value arrays stay where they are when the row list grows; the current row may
  // only now have come into existence.
  SetCurrentRow(current_);
  return rows_.size() - 1;
}

bool MemoryRowSource::BindField(std::string_view table, std::string_view name,
                                RowSourceField* field) {
  int found = -1;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (!SameName(c.name, name) || (!table.empty() && !SameName(c.table, table))) continue;
    if (found >= 0) {
      throw EngineException(sql_error::kAmbiguousField, "Ambiguous field reference to '%s'",
                            {std::string(name)});
    }
    found = static_cast<int>(i);
  }
  if (found < 0) return false;
  field->slot = found;
  field->type = columns_[static_cast<size_t>(found)].type;
  field->size = columns_[static_cast<size_t>(found)].size;
  field->precision = 0;
  return true;
}

void MemoryRowSource::GetFieldValue(int32_t slot, Variant* value) {
  if (current_ >= rows_.size()) {
    value->Clear(AdvancedToBaseFieldType(columns_[static_cast<size_t>(slot)].type));
    return;
  }
  // Linked to the row: no copy per evaluation.
  value->LinkTo(rows_[current_][static_cast<size_t>(slot)]);
}

}  // namespace engine
