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

// Every record of the input as one reader reads it, and the error that ended it ("" for none).
struct Reading {
  std::vector<std::vector<std::string>> fields;
  std::vector<std::vector<bool>> nulls;
  std::vector<int64_t> lines;
  std::string error;
  bool operator==(const Reading&) const = default;
};

Reading Read(const uint8_t* data, size_t size, char delimiter, bool split_plain_lines) {
  Reading reading;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) std::abort();
  try {
    dbtool::CsvReader reader(in, delimiter, split_plain_lines);
    dbtool::CsvRecord record;
    while (reader.Next(&record)) {
      if (record.fields.size() != record.is_null.size() ||
          (!reading.lines.empty() && record.line < reading.lines.back())) {
        std::abort();
      }
      reading.fields.emplace_back(record.fields.begin(), record.fields.end());
      reading.nulls.push_back(record.is_null);
      reading.lines.push_back(record.line);
    }
  } catch (const dbtool::CsvError& e) {
    reading.error = e.what();
  }
  std::fclose(in);
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char delimiters[] = {',', ';', '\t', '|'};
  const char delimiter = delimiters[data[0] % 4];
  // Lines split here and lines read by libcsv give the same records and the same errors.
  const Reading reading = Read(data + 1, size - 1, delimiter, true);
  if (!(Read(data + 1, size - 1, delimiter, false) == reading)) {
    std::fprintf(stderr, "plain lines split apart from libcsv\n");
    std::abort();
  }
  const engine::FieldDefs& fields = Fields();
  std::vector<uint8_t> row(static_cast<size_t>(fields.GetMemoryRecordBufferSize()));
  std::vector<uint8_t> again(row.size());
  for (size_t r = 0; r < reading.fields.size(); ++r) {
    for (size_t i = 0; i < reading.fields[r].size(); ++i) {
      if (reading.nulls[r][i]) continue;
      const int f = static_cast<int>(i % static_cast<size_t>(fields.Count()));
      CheckField(*fields.GetDef(f), f, reading.fields[r][i], &row, &again);
    }
  }
  return 0;
}
