// Tables of the in-memory and temporary databases for the tests: a database object of each kind
// of its own (not the process-wide ones) over an in-memory file system behind a fault injector,
// a table shape with an auto-increment Id, an integer Value, a string Name, a BLOB Data and a
// memo Notes, and helpers that build rows, post BLOB values and read them back as a cursor does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/metadata/compression_algorithm.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/local_table_data.h"
#include "engine/storage/table_data.h"
#include "engine/storage/table_cursor.h"

namespace engine::testing {

struct LocalCodec {
  CompressionAlgorithm algorithm = acaNone;
  uint8_t mode = 0;
  int32_t block_size = 4096;
};

// Field numbers of the shape.
inline constexpr int kIdField = 0;
inline constexpr int kValueField = 1;
inline constexpr int kNameField = 2;
inline constexpr int kDataField = 3;
inline constexpr int kNotesField = 4;

struct LocalTableShape {
  FieldDefs fields;
  IndexDefs indexes;
  ConstraintDefs constraints;
};
// The five fields, and an index "ByValue" on Value (unique when asked) unless `no_index`.
LocalTableShape MakeShape(LocalCodec codec = {}, bool unique_value = false, bool no_index = false);

// A memory record of the table with every field NULL.
std::vector<uint8_t> NewRow(TableData* table);
void SetInt32(TableData* table, std::vector<uint8_t>& row, int field_no, int32_t v);
int32_t GetInt32(TableData* table, const std::vector<uint8_t>& row, int field_no);
void SetString(TableData* table, std::vector<uint8_t>& row, int field_no,
               const std::string& v);
// Posts `value` into the field's cache entry through a compressed stream of the field's codec,
// as a cursor edit posts it.
void PostValue(TableData* table, std::vector<uint8_t>& row, int field_no,
               const std::vector<uint8_t>& value, Env* env);
// Reads the field's value back through a compressed stream.
std::vector<uint8_t> ReadValue(TableData* table, std::vector<uint8_t>& row, int field_no,
                               Env* env, int32_t session_id = kSystemSessionID);
// Bytes of a repeatable pattern that compresses a little.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

// Inserts a row with Value = value and Name "row <value>" (and Data = data when not null).
void InsertValue(TableData* table, TableCursor* cursor, int32_t value,
                 const std::vector<uint8_t>* data = nullptr, Env* env = nullptr);
// Calls `row` with every row in physical order, read through the cursor (its current record
// buffer); stops early when it returns false.
void ForEachRow(TableData* table, TableCursor* cursor,
                const std::function<bool(std::vector<uint8_t>& row)>& row);
// Values in physical order, read through the cursor.
std::vector<int32_t> ScanValues(TableData* table, TableCursor* cursor);
// Values in the order of the index, read through the index's record numbers.
std::vector<int32_t> IndexValues(TableData* table, int32_t index_id, int32_t session_id);

}  // namespace engine::testing
