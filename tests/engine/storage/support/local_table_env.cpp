/*
 * Test helpers that drive a TableData the way a cursor would. MakeShape builds the five-field
 * definition, and NewRow, SetInt32 and SetString fill a memory record buffer. PostValue and
 * ReadValue move BLOB values between a row's cache and a compressed stream over a temporary
 * stream, and InsertValue combines these to insert through a cursor. ForEachRow, ScanValues and
 * IndexValues read rows back, either in physical order through the cursor or in index order
 * through record numbers. The kIdField..kNotesField numbers hold only because MakeShape adds the
 * fields in that order.
 */
#include "support/local_table_env.h"

#include <stdexcept>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/coding.h"
#include "engine/storage/temporary_stream.h"

namespace engine::testing {

// Only the Data and Notes fields take the codec; Id, Value and Name ignore it. The order of the
// add calls below fixes the field numbers kIdField..kNotesField.
LocalTableShape MakeShape(LocalCodec codec, bool unique_value, bool no_index) {
  LocalTableShape shape;
  auto add = [&](const std::string& name, AdvancedFieldType type, int32_t size) {
    FieldDef* def = shape.fields.AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(type, size);
    if (type == aftBlob || type == aftMemo) {
      def->SetBLOBCompressionAlgorithm(codec.algorithm);
      def->SetBLOBCompressionMode(codec.mode);
      def->SetBLOBBlockSize(codec.block_size);
    }
  };
  add("Id", aftAutoInc, 0);
  add("Value", aftInteger, 0);
  add("Name", aftString, 40);
  add("Data", aftBlob, 0);
  add("Notes", aftMemo, 0);
  // With no_index the shape has no index at all. Otherwise ByValue is unique only when
  // unique_value is set.
  if (!no_index) {
    IndexDef* index = shape.indexes.AddCreated();
    index->SetName("ByValue");
    index->AssignByNames({"Value"}, {"ASC"}, {"CASE"});
    index->SetUnique(unique_value);
  }
  return shape;
}

// The buffer is zero-filled and every field is flagged NULL. A field no setter touches stays NULL,
// and a numeric read of it gives 0.
std::vector<uint8_t> NewRow(TableData* table) {
  BaseFieldManager* fields = table->FieldManager();
  std::vector<uint8_t> row(static_cast<size_t>(fields->GetMemoryRecordBufferSize()), 0);
  for (int i = 0; i < fields->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
  return row;
}

// Writes little-endian at the field's memory offset and clears its NULL flag. GetInt32 below does
// not look at that flag.
void SetInt32(TableData* table, std::vector<uint8_t>& row, int field_no, int32_t v) {
  StoreLE<int32_t>(row.data() + table->FieldManager()->FieldDefs().GetDef(field_no)->MemoryOffset(),
                   v);
  SetRecordFieldNull(row.data(), field_no, false);
}

int32_t GetInt32(TableData* table, const std::vector<uint8_t>& row, int field_no) {
  return LoadLE<int32_t>(row.data() +
                         table->FieldManager()->FieldDefs().GetDef(field_no)->MemoryOffset());
}

void SetString(TableData* table, std::vector<uint8_t>& row, int field_no,
               const std::string& v) {
  const FieldDef* def = table->FieldManager()->FieldDefs().GetDef(field_no);
  uint8_t* p = row.data() + def->MemoryOffset();
  // Clearing the whole field first leaves no bytes of an earlier, longer value behind the new one.
  std::fill(p, p + def->MemoryDataSize(), 0);
  std::copy(v.begin(), v.end(), p);
  SetRecordFieldNull(row.data(), field_no, false);
}

void PostValue(TableData* table, std::vector<uint8_t>& row, int field_no,
               const std::vector<uint8_t>& value, Env* env) {
  const FieldDef* def = table->FieldManager()->FieldDefs().GetDef(field_no);
  TemporaryStream temp(env);
  // The descriptor carries the field's own block size, codec and mode, so the stored bytes match
  // what a cursor edit of this field would produce.
  BlobDescriptor d;
  d.block_size = def->BLOBBlockSize();
  d.compression_algorithm = def->BLOBCompressionAlgorithm();
  d.compression_mode = def->BLOBCompressionMode();
  CompressedBlobStream stream(&temp, false, true, d);
  // An empty value writes nothing; the stream is still handed to the BLOB manager.
  if (!value.empty()) stream.Write(value.data(), static_cast<int64_t>(value.size()));
  table->Blobs()->CopyBlobFromStreamToRecordBuffer(row.data(), field_no, temp, stream);
}

std::vector<uint8_t> ReadValue(TableData* table, std::vector<uint8_t>& row, int field_no,
                               Env* env, int32_t session_id) {
  TemporaryStream temp(env);
  BlobDescriptor d;
  // Fills the temporary stream and descriptor d from the row. The compressed stream must start
  // reading at d.start_position, hence the Seek before it is built.
  table->Blobs()->CopyBlobFromRecordBufferToStream(session_id, row.data(), temp, &d, field_no);
  temp.Seek(d.start_position);
  CompressedBlobStream stream(&temp, false, false, d);
  std::vector<uint8_t> value(static_cast<size_t>(stream.Size()));
  // A read that returns fewer bytes than Size() throws instead of yielding a truncated value. An
  // empty value skips the read.
  if (!value.empty() && stream.Read(value.data(), stream.Size()) != stream.Size()) {
    throw std::runtime_error("short read");
  }
  return value;
}

// The same size and seed always give the same bytes.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  // Each byte is a generator value reduced mod 7 (0..6) plus the offset (i/64)%5, which steps
  // every 64 bytes, so bytes range 0..10. For example, bytes 64..127 get offset 1, and bytes
  // 320..383 get offset 0 again.
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Runs of a few values: compressible, not trivially.
    bytes[i] = static_cast<uint8_t>((x >> 24) % 7 + (i / 64) % 5);
  }
  return bytes;
}

// env is used only when data is not null. The BLOB is posted before the auto-increment values are
// applied. The finished row is then copied into the cursor's edit buffer, which InsertRecord takes
// it from.
void InsertValue(TableData* table, TableCursor* cursor, int32_t value,
                 const std::vector<uint8_t>* data, Env* env) {
  std::vector<uint8_t> row = NewRow(table);
  SetInt32(table, row, kValueField, value);
  SetString(table, row, kNameField, "row " + std::to_string(value));
  if (data != nullptr) PostValue(table, row, kDataField, *data, env);
  table->FieldManager()->ApplyAutoincsToRecordBuffer(cursor->SequenceValues(), row.data());
  cursor->EditRecordBuffer() = row;
  table->InsertRecord(cursor);
}

void ForEachRow(TableData* table, TableCursor* cursor,
                const std::function<bool(std::vector<uint8_t>& row)>& row) {
  // Positions the cursor, then steps with grmNext until the result is not grrOK. The callback gets
  // the cursor's current record buffer itself, not a copy.
  cursor->SetPosition(true, false);
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    if (!row(cursor->CurrentRecordBuffer())) return;
  }
}

std::vector<int32_t> ScanValues(TableData* table, TableCursor* cursor) {
  std::vector<int32_t> values;
  ForEachRow(table, cursor, [&](std::vector<uint8_t>& row) {
    // Returning true keeps the walk going over every row.
    values.push_back(GetInt32(table, row, kValueField));
    return true;
  });
  return values;
}

std::vector<int32_t> IndexValues(TableData* table, int32_t index_id, int32_t session_id) {
  Index* index = table->IndexManager()->GetIndex(index_id);
  std::vector<int32_t> values;
  // Record numbers here run from 1 to the record count, and the count is read again on each pass.
  for (int64_t n = 1; n <= table->GetRecordCount(session_id); ++n) {
    std::vector<uint8_t> row;
    // The index maps each record number to a record ID, and that row is then read; a failed read
    // throws.
    if (!table->ReadRecordForIndex(session_id, index->GetRecordIDByRecNo(session_id, n), &row)) {
      throw std::runtime_error("index names a row that is not there");
    }
    values.push_back(GetInt32(table, row, kValueField));
  }
  return values;
}

}  // namespace engine::testing
