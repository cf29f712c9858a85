// BaseFieldManager: a table's field definitions seen as a record layout, with the table's default
// values and auto-increment counters.
//
// Record buffers. A row travels as a buffer: a NULL bitmap of ceil(n / 8) bytes (field i is bit
// i mod 8, least significant first, of byte i div 8; set = NULL) followed by every field at its
// offset, in definition order, without gaps. The memory layout gives a BLOB field 10 bytes (the
// stored reference and a link to its cache entry), the stored (disk) layout 6 (the reference);
// every other field takes the same size in both. Record layouts are stored in files: do not
// change them.
//
// Auto-increment counters: one Int64 per field (0 for fields that are not auto-increment),
// written to the table's most-updated file as (stored in files: do not change):
//   Int32 K (number of counters), then K x Int64 (the last value of field 0 .. K-1).
// The counters change in memory as rows are inserted; the table data writes them out after every
// row change, under the table's lock.
//
// Ownership: owns the field definitions. Callers hold the table's critical section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/storage/session_sequence_values.h"

namespace engine {

class Stream;

// NULL bitmap of a record buffer.
inline bool IsRecordFieldNull(const uint8_t* record_buffer, int field_no) {
  return (record_buffer[field_no / 8] & (1u << (field_no % 8))) != 0;
}
inline void SetRecordFieldNull(uint8_t* record_buffer, int field_no, bool is_null) {
  uint8_t& byte = record_buffer[field_no / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (field_no % 8));
  byte = static_cast<uint8_t>(is_null ? (byte | mask) : (byte & ~mask));
}

class BaseFieldManager {
 public:
  BaseFieldManager() = default;
  virtual ~BaseFieldManager() = default;
  BaseFieldManager(const BaseFieldManager&) = delete;
  BaseFieldManager& operator=(const BaseFieldManager&) = delete;

  engine::FieldDefs& FieldDefs() { return field_defs_; }
  const engine::FieldDefs& FieldDefs() const { return field_defs_; }
  int FieldCount() const { return field_defs_.Count(); }

  // In a multi-user database a table's last auto-increment value is only known to the session
  // that generated it (GetLastAutoinc).
  bool MultiUser() const { return multi_user_; }
  void SetMultiUser(bool multi_user) { multi_user_ = multi_user; }

  // ---- persisted forms ----
  // The field definitions stream. Loading also lays out the records and resets the counters to
  // their initial values.
  void LoadMetadata(Stream& stream);
  void SaveMetadata(Stream& stream) const;
  // The counters' part of the most-updated content, read from `buffer` (`size` bytes) at
  // `*offset`, which advances past it. Raises "Invalid table header data" when the content is
  // short or its count impossible; the counters are unchanged then.
  void LoadMostUpdated(const uint8_t* buffer, size_t size, size_t* offset);
  // Appends the counters' part to `buffer`.
  void SaveMostUpdated(std::vector<uint8_t>* buffer) const;

  // ---- layout ----
  void RecalcFieldOffsets();
  // Buffer sizes; raise "Error creating table - no fields were specified" without fields.
  int32_t GetMemoryRecordBufferSize() const;
  int32_t GetDiskRecordBufferSize() const;
  // Stored <-> memory layout. The target is zero-filled first, then the bitmap and each field's
  // stored bytes are copied.
  void DiskRecordBufferToMemRecordBuffer(const uint8_t* disk_buffer, uint8_t* memory_buffer) const;
  void MemRecordBufferToDiskRecordBuffer(const uint8_t* memory_buffer, uint8_t* disk_buffer) const;
  // True when two memory buffers hold the same row: the same fields are NULL, and every non-NULL
  // field is equal as its type is stored: ANSI strings up to their terminator, UTF-16 strings up
  // to a zero code unit, every other type byte for byte over its stored size.
  bool CompareRecordBuffers(const uint8_t* buffer1, const uint8_t* buffer2) const;
  // True when a field has a BLOB storage type; raises "BLOB block size should be > 0 for field
  // %s" for such a field whose block size is not positive.
  bool BlobFieldsPresent() const;

  // ---- defaults and auto-increments ----
  // For every non-BLOB field with a non-NULL default (its expression's value, or the stored
  // value): the value cast to the field's storage type and cut to the field's size is written at
  // the field's memory offset, and the field is no longer NULL.
  void ApplyDefaultValuesToRecordBuffer(uint8_t* record_buffer) const;
  // On insert, in field order: a NULL auto-increment field gets the next value; a non-NULL one
  // offers its value to UpdateLastAutoinc. `session` may be null (nothing is recorded then).
  void ApplyAutoincsToRecordBuffer(SessionSequenceValues* session, uint8_t* record_buffer);
  // Generates the field's next value and records it in the session.
  int64_t GetNextAutoinc(SessionSequenceValues* session, int field_no);
  // The session's recorded value of the field; without one: in multi-user mode "No
  // SequenceLastValue in session for sequence '%s'. Call GetNextVal first", else the counter.
  int64_t GetLastAutoinc(const SessionSequenceValues* session, int field_no) const;
  // An explicit value above the counter becomes the counter and is recorded in the session.
  void UpdateLastAutoinc(SessionSequenceValues* session, int field_no, int64_t inserted_value);
  // Resets every counter: the definition's initial value for auto-increment fields, else 0.
  void InitLastAutoIncValues();
  const std::vector<int64_t>& LastAutoIncValues() const { return last_auto_inc_values_; }

 protected:
  // Computes and stores the field's next auto-increment value: the counter grows by the
  // increment (1 when 0). A value beyond the maximum (when one is set), outside the field's
  // storage type, or one the counter cannot reach without overflowing, restarts at the minimum
  // for a cycled field and otherwise raises "Autoinc max value exceeded for field '%s'".
  virtual int64_t NextAutoincValue(int field_no);

  // Raises "Field #%d not found" unless the field has a definition and a counter.
  void CheckAutoincField(int field_no) const;

  engine::FieldDefs field_defs_;
  std::vector<int64_t> last_auto_inc_values_;
  bool multi_user_ = false;
};

}  // namespace engine
