/*
 * Implements the condition's three roles over one table's field definitions. Parse builds the
 * expression with this object as both its row source and its key builder. BindField then maps each
 * column reference once to a field number. GetFieldValue reads that field from the record last set
 * by AssignRecordBuffer at every evaluation. SetKeyValue and SetRecordValue convert constants to
 * the column's type and write them into memory records, setting or clearing the per-field NULL
 * flags.
 */
#include "engine/sql/table_row_condition.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/storage/base_field_manager.h"
#include "engine/types/field_types.h"

namespace engine {
namespace {

// Compares byte by byte with std::tolower, so only single bytes fold; multi-byte UTF-8 letters
// compare exactly, and non-ASCII bytes depend on the C locale.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TableRowCondition::TableRowCondition(const FieldDefs* fields, std::string table_name)
    : fields_(fields), table_name_(std::move(table_name)) {}

void TableRowCondition::Parse(std::string_view condition, bool case_insensitive) {
  expression_.ParseForFilter(this, condition, case_insensitive, false);
  // Registered after parsing, so later index planning writes its key constants through this
  // table's SetKeyValue.
  expression_.SetScanKeyBuilder(this);
}

// Linear search; the first matching field wins, and -1 means no such column.
int TableRowCondition::FieldNo(std::string_view name) const {
  for (int i = 0; i < fields_->Count(); ++i) {
    if (SameName(fields_->GetDef(i)->Name(), name)) return i;
  }
  return -1;
}

bool TableRowCondition::BindField(std::string_view table, std::string_view name,
                                  RowSourceField* field) {
  // A reference qualified with another name is not this table's and stays unbound; an unqualified
  // one is tried against the columns.
  if (!table.empty() && !SameName(table, table_name_)) return false;
  const int no = FieldNo(name);
  if (no < 0) return false;
  const FieldDef* def = fields_->GetDef(no);
  // The slot is the field number, which GetFieldValue uses directly both for the definition and
  // for the record's NULL flag.
  field->slot = no;
  field->type = def->AdvancedFieldType();
  field->size = def->FieldSize();
  field->precision = 0;
  return true;
}

void TableRowCondition::GetFieldValue(int32_t slot, Variant* value) {
  const FieldDef* def = fields_->GetDef(slot);
  const BaseFieldType type = def->BaseFieldType();
  // No bound record, a NULL flag or a BLOB type all give a typed NULL.
  if (row_ == nullptr || IsRecordFieldNull(row_, slot) || IsBlobDataType(type)) {
    value->Clear(type);
    return;
  }
  const uint8_t* data = row_ + def->MemoryOffset();
  const int32_t size = def->MemoryDataSize();
  if (!IsStringDataType(type)) {
    value->SetData(data, size, type, false);
    return;
  }
  // The stored string ends at its terminator or at the field's end; the value wants one.
  const int32_t unit = IsWideStringDataType(type) ? 2 : 1;
  int32_t length = 0;
  // Example: a 5-byte narrow field holding "ab\0.." stops at length 2; "abcde" runs to length 5. A
  // wide field stops only at a zero byte pair.
  while (length + unit <= size && !(data[length] == 0 && (unit == 1 || data[length + 1] == 0))) {
    length += unit;
  }
  std::vector<uint8_t> text(data, data + length);
  // Appends one zero unit, so both examples end terminated: "ab\0" (3 bytes) and "abcde\0" (6
  // bytes).
  text.resize(static_cast<size_t>(length + unit), 0);
  value->SetData(text.data(), static_cast<int32_t>(text.size()), type, true);
}

void TableRowCondition::InitKeyRecordBuffer(std::vector<uint8_t>* buffer) {
  buffer->assign(static_cast<size_t>(fields_->GetMemoryRecordBufferSize()), 0);
  // Every field starts flagged NULL, so columns no comparison sets stay NULL in the key.
  for (int i = 0; i < fields_->Count(); ++i) SetRecordFieldNull(buffer->data(), i, true);
}

void TableRowCondition::SetKeyValue(std::vector<uint8_t>* buffer, std::string_view field_name,
                                    const Variant* value) {
  // Only a buffer smaller than a record is reset; a full-size buffer keeps the key values written
  // earlier.
  if (buffer->size() < static_cast<size_t>(fields_->GetMemoryRecordBufferSize())) {
    InitKeyRecordBuffer(buffer);
  }
  SetRecordValue(buffer->data(), field_name, value);
}

bool TableRowCondition::SetRecordValue(uint8_t* record_buffer, std::string_view field_name,
                                       const Variant* value) const {
  const int no = FieldNo(field_name);
  if (no < 0) return false;
  const FieldDef* def = fields_->GetDef(no);
  if (value == nullptr || value->IsNull()) {
    SetRecordFieldNull(record_buffer, no, true);
    return true;
  }
  Variant v(*value);
  v.Cast(def->BaseFieldType());
  // A non-NULL value that casts to NULL counts as not converting, and the record is left
  // untouched.
  if (v.IsNull()) return false;
  uint8_t* dst = record_buffer + def->MemoryOffset();
  const int32_t size = def->MemoryDataSize();
  // Zeroing first pads shorter values and leaves string terminators in place.
  std::memset(dst, 0, static_cast<size_t>(size));
  const int32_t n = v.DataSize();
  if (IsStringDataType(v.DataType())) {
    // Cut so that the terminator stays inside the field.
    const int32_t unit = IsWideStringDataType(v.DataType()) ? 2 : 1;
    // Example: a 5-byte narrow field and a value of DataSize 8 give keep = min(7, 4) = 4, so
    // dst[4] stays 0. The max(0, ...) covers values or fields shorter than one unit.
    const int32_t keep = std::max(0, std::min(n - unit, size - unit));
    std::memcpy(dst, v.PData(), static_cast<size_t>(keep));
  } else {
    // Non-string data is cut to the field's memory size.
    std::memcpy(dst, v.PData(), static_cast<size_t>(std::min(n, size)));
  }
  // The NULL flag is cleared only once the data is written.
  SetRecordFieldNull(record_buffer, no, false);
  return true;
}

}  // namespace engine
