// A CSV file given to an import is outside input. Reads the input as CSV records (the first byte
// chooses the delimiter) and converts every field to a column of each kind, as the first pass of
// an import does. Neither may crash, hang or read out of bounds; a field that converts must write
// back (the export's text form) to a text that converts to the same stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/base_field_manager.h"
#include "tools/dbtool/csv_reader.h"
#include "tools/dbtool/csv_values.h"

namespace {

const engine::FieldDefs& Fields() {
  static const engine::FieldDefs* fields = [] {
    auto* defs = new engine::FieldDefs();
    const std::vector<dbtool::ColumnSpec> columns = dbtool::ParseColumnList(
        "S VARCHAR(12), W WIDESTRING(6), C CHAR(3), I8 SHORTINT, I16 SMALLINT, I INTEGER, "
        "I64 LARGEINT, U8 BYTE, U16 WORD, U32 CARDINAL, F SINGLE, D DOUBLE, E EXTENDED, "
        "M CURRENCY, B BOOLEAN, DT DATE, TM TIME, TS DATETIME, BY BYTES(4), VB VARBYTES(8), "
        "BL BLOB, ME MEMO, WM WIDEMEMO, A AUTOINC");
    for (const dbtool::ColumnSpec& column : columns) {
      engine::FieldDef* def = defs->AddCreated();
      def->SetName(column.name);
      def->SetFieldDefDataType(column.type, column.size);
    }
    defs->RecalcFieldOffsets();
    return defs;
  }();
  return *fields;
}

void CheckField(const engine::FieldDef& def, int field_no, std::string_view text,
                std::vector<uint8_t>* row, std::vector<uint8_t>* again) {
  std::vector<uint8_t> blob, blob_again;
  std::fill(row->begin(), row->end(), 0);
  if (!dbtool::ParseFieldText(def, field_no, text, row->data(), &blob).empty()) return;
  std::string written;
  if (engine::IsBlobDataType(def.BaseFieldType())) {
    dbtool::FormatBlobText(def.BaseFieldType(), blob.data(), blob.size(), &written);
  } else if (engine::IsRecordFieldNull(row->data(), field_no)) {
    return;
  } else {
    dbtool::FormatFieldText(def, row->data(), &written);
  }
  std::fill(again->begin(), again->end(), 0);
  if (!dbtool::ParseFieldText(def, field_no, written, again->data(), &blob_again).empty() ||
      *row != *again || blob != blob_again) {
    std::fprintf(stderr, "field %s: \"%.*s\" written as \"%s\" does not read back\n",
                 def.Name().c_str(), static_cast<int>(text.size()), text.data(), written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiters[] = {',', ';', '\t', '|'};
  const char delimiter = delimiters[data[0] % 4];
  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  if (in == nullptr) return 0;
  const engine::FieldDefs& fields = Fields();
  std::vector<uint8_t> row(static_cast<size_t>(fields.GetMemoryRecordBufferSize()));
  std::vector<uint8_t> again(row.size());
  try {
    dbtool::CsvReader reader(in, delimiter);
    dbtool::CsvRecord record;
    int64_t last_line = 0;
    while (reader.Next(&record)) {
      if (record.line <= last_line || record.fields.size() != record.is_null.size()) std::abort();
      last_line = record.line;
      for (size_t i = 0; i < record.Size(); ++i) {
        if (record.is_null[i]) continue;
        const int f = static_cast<int>(i % static_cast<size_t>(fields.Count()));
        CheckField(*fields.GetDef(f), f, record.fields[i], &row, &again);
      }
    }
  } catch (const dbtool::CsvError&) {
  }
  std::fclose(in);
  return 0;
}
