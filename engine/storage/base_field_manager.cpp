/*
 * Implements the field manager's conversions between record layouts, its row comparison, the
 * filling of defaults and the auto-increment counters, all driven by the field definitions it
 * owns. LoadMetadata reads the definitions, then lays out the records and resets the counters, so
 * layout queries and counter calls depend on it running first; LoadMostUpdated can then replace
 * the counters with the persisted ones. On insert, ApplyAutoincsToRecordBuffer either generates a
 * value through GetNextAutoinc and NextAutoincValue or passes an explicit value to
 * UpdateLastAutoinc. Both paths keep last_auto_inc_values_ current and, when a session is given,
 * record the value in that session as well.
 */
#include "engine/storage/base_field_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/types/stream.h"
#include "engine/types/variant.h"

namespace engine {
namespace {

// The values an auto-increment field of storage type `type` can hold.
void StorageRange(BaseFieldType type, int64_t* min_value, int64_t* max_value) {
  // UINT32_MAX fits exactly in int64_t, so every listed type has its true range. Any other type,
  // the 64-bit one included, gets the full int64_t range, which leaves only the addition overflow
  // check in NextAutoincValue to bound it.
  switch (type) {
    case bftSignedInt8:
      *min_value = INT8_MIN, *max_value = INT8_MAX;
      return;
    case bftSignedInt16:
      *min_value = INT16_MIN, *max_value = INT16_MAX;
      return;
    case bftSignedInt32:
      *min_value = INT32_MIN, *max_value = INT32_MAX;
      return;
    case bftUnsignedInt8:
      *min_value = 0, *max_value = UINT8_MAX;
      return;
    case bftUnsignedInt16:
      *min_value = 0, *max_value = UINT16_MAX;
      return;
    case bftUnsignedInt32:
      *min_value = 0, *max_value = UINT32_MAX;
      return;
    default:
      *min_value = INT64_MIN, *max_value = INT64_MAX;
      return;
  }
}

// The integer held in `size` bytes at `p`, sign-extended for the signed storage types.
int64_t ReadAutoincValue(const uint8_t* p, int32_t size, BaseFieldType type) {
  switch (type) {
    case bftSignedInt8:
      // Converting the narrow loaded value to int64_t sign-extends the signed types and
      // zero-extends the unsigned ones. Example: the byte 0xFF reads as -1 for bftSignedInt8 and
      // as 255 for bftUnsignedInt8.
      return LoadLE<int8_t>(p);
    case bftSignedInt16:
      return LoadLE<int16_t>(p);
    case bftSignedInt32:
      return LoadLE<int32_t>(p);
    case bftUnsignedInt8:
      return LoadLE<uint8_t>(p);
    case bftUnsignedInt16:
      return LoadLE<uint16_t>(p);
    case bftUnsignedInt32:
      return LoadLE<uint32_t>(p);
    // Assembles at most 8 little-endian bytes and ignores any beyond them. A shorter field is
    // zero-extended, not sign-extended. Example: the 2 bytes 0x34 0x12 give 0x1234.
    default: {
      uint64_t v = 0;
      for (int32_t i = 0; i < size && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
      return static_cast<int64_t>(v);
    }
  }
}

// Stores the low `size` bytes of the two's-complement value, least significant byte first, and
// zero-fills any bytes past the eighth. Example: -1 with size 2 gives FF FF, while 300 (0x12C)
// with size 1 keeps only 0x2C.
void WriteAutoincValue(uint8_t* p, int32_t size, int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  for (int32_t i = 0; i < size; ++i) p[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
}

// Writes a value already cast to the field's storage type into the field's `size` bytes at
// `dst`, cut so that it never runs past the field and a string keeps its terminator.
void WriteValueCut(const Variant& value, uint8_t* dst, int32_t size) {
  // Zero-filling first means every byte after a shorter value reads as zero, which supplies the
  // string terminator and keeps the unused bytes equal for CompareRecordBuffers.
  std::memset(dst, 0, static_cast<size_t>(size));
  const uint8_t* src = value.PData();
  const int32_t n = value.DataSize();
  if (IsAnsiStringDataType(value.DataType())) {
    // The length is counted up to the first zero within DataSize, and at most size - 1 bytes are
    // copied, so the last byte stays zero. Example: "hello" into a 4-byte field copies "hel" and
    // leaves byte 3 as the terminator.
    int32_t len = 0;
    while (len < n && src[len] != 0) ++len;
    std::memcpy(dst, src, static_cast<size_t>(std::min(len, size - 1)));
  } else if (IsWideStringDataType(value.DataType())) {
    // Works in 2-byte code units and keeps the last unit zero. Example: a 6-byte field takes at
    // most 2 units followed by a zero unit.
    int32_t units = 0;
    while (units < n / 2 && (src[2 * units] | src[2 * units + 1]) != 0) ++units;
    std::memcpy(dst, src, static_cast<size_t>(std::min(units, size / 2 - 1)) * 2);
  } else {
    // Any other type copies the smaller of the value's size and the field's size, so a larger
    // value never runs past the field.
    std::memcpy(dst, src, static_cast<size_t>(std::min(n, size)));
  }
}

// Raised for most-updated content that is too short or holds an impossible count.
[[noreturn]] void InvalidHeaderData() {
  throw EngineException(kErrInvalidTableHeaderData, "Invalid table header data");
}

}  // namespace

// Offsets must be recomputed before any buffer is sized or converted. The counters are set back to
// their initial values here, and a later LoadMostUpdated may overwrite them.
void BaseFieldManager::LoadMetadata(Stream& stream) {
  field_defs_.LoadFromStream(stream);
  RecalcFieldOffsets();
  InitLastAutoIncValues();
}

void BaseFieldManager::SaveMetadata(Stream& stream) const { field_defs_.SaveToStream(stream); }

void BaseFieldManager::LoadMostUpdated(const uint8_t* buffer, size_t size, size_t* offset) {
  size_t pos = *offset;
  // The pos > size test comes first, so the unsigned subtraction that follows cannot wrap; at
  // least 4 bytes must remain for the count.
  if (pos > size || size - pos < 4) InvalidHeaderData();
  const int32_t count = LoadLE<int32_t>(buffer + pos);
  pos += 4;
  // The product is taken in 64 bits, so a huge count cannot overflow it. Example: with 20 bytes
  // left, a count of 3 needs 24 bytes and raises.
  if (count < 0 || static_cast<uint64_t>(count) * 8 > size - pos) InvalidHeaderData();
  std::vector<int64_t> values(static_cast<size_t>(count));
  for (auto& v : values) {
    v = LoadLE<int64_t>(buffer + pos);
    pos += 8;
  }
  // The values are gathered in a local vector and moved in only after every check has passed, so
  // the counters and *offset change together.
  last_auto_inc_values_ = std::move(values);
  *offset = pos;
}

void BaseFieldManager::SaveMostUpdated(std::vector<uint8_t>* buffer) const {
  size_t pos = buffer->size();
  // Grows the buffer once by 4 + 8K bytes, appended after any existing content. Example: K = 3
  // appends 28 bytes.
  buffer->resize(pos + 4 + 8 * last_auto_inc_values_.size());
  StoreLE<int32_t>(buffer->data() + pos, static_cast<int32_t>(last_auto_inc_values_.size()));
  pos += 4;
  for (int64_t v : last_auto_inc_values_) {
    StoreLE<int64_t>(buffer->data() + pos, v);
    pos += 8;
  }
}

void BaseFieldManager::RecalcFieldOffsets() { field_defs_.RecalcFieldOffsets(); }

int32_t BaseFieldManager::GetMemoryRecordBufferSize() const {
  if (field_defs_.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  return field_defs_.GetMemoryRecordBufferSize();
}

int32_t BaseFieldManager::GetDiskRecordBufferSize() const {
  if (field_defs_.Count() == 0) {
    throw EngineException(kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  }
  return field_defs_.GetDiskRecordBufferSize();
}

void BaseFieldManager::DiskRecordBufferToMemRecordBuffer(const uint8_t* disk_buffer,
                                                         uint8_t* memory_buffer) const {
  // Zeroing first leaves the memory-only bytes zero, such as the link in a BLOB field's 10 bytes,
  // since only the stored DiskDataSize bytes are copied.
  std::memset(memory_buffer, 0, static_cast<size_t>(field_defs_.GetMemoryRecordBufferSize()));
  // The NULL bitmap opens both layouts and has the same size in each.
  std::memcpy(memory_buffer, disk_buffer, static_cast<size_t>(field_defs_.GetNullBitmapSize()));
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    std::memcpy(memory_buffer + def->MemoryOffset(), disk_buffer + def->DiskOffset(),
                static_cast<size_t>(def->DiskDataSize()));
  }
}

void BaseFieldManager::MemRecordBufferToDiskRecordBuffer(const uint8_t* memory_buffer,
                                                         uint8_t* disk_buffer) const {
  // Only the stored bytes of each field are copied, so the memory-only part of a BLOB field is
  // dropped.
  std::memset(disk_buffer, 0, static_cast<size_t>(field_defs_.GetDiskRecordBufferSize()));
  std::memcpy(disk_buffer, memory_buffer, static_cast<size_t>(field_defs_.GetNullBitmapSize()));
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    std::memcpy(disk_buffer + def->DiskOffset(), memory_buffer + def->MemoryOffset(),
                static_cast<size_t>(def->DiskDataSize()));
  }
}

// Reads each field at its memory offset but compares only its DiskDataSize bytes, so the
// memory-only link of a BLOB field never affects the result.
bool BaseFieldManager::CompareRecordBuffers(const uint8_t* buffer1, const uint8_t* buffer2) const {
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const bool null1 = IsRecordFieldNull(buffer1, i);
    if (null1 != IsRecordFieldNull(buffer2, i)) return false;
    // Two NULL fields count as equal whatever bytes they hold.
    if (null1) continue;
    const FieldDef* def = field_defs_.GetDef(i);
    const uint8_t* a = buffer1 + def->MemoryOffset();
    const uint8_t* b = buffer2 + def->MemoryOffset();
    const int32_t size = def->DiskDataSize();
    const BaseFieldType type = def->BaseFieldType();
    if (IsAnsiStringDataType(type)) {
      for (int32_t k = 0; k < size; ++k) {
        if (a[k] != b[k]) return false;
        // Comparison stops once a matching terminator is found. Example: "ab\0x" and "ab\0y" are
        // equal.
        if (a[k] == 0) break;
      }
    } else if (IsWideStringDataType(type)) {
      for (int32_t k = 0; k + 1 < size; k += 2) {
        if (a[k] != b[k] || a[k + 1] != b[k + 1]) return false;
        if ((a[k] | a[k + 1]) == 0) break;
      }
    } else if (std::memcmp(a, b, static_cast<size_t>(size)) != 0) {
      return false;
    }
  }
  return true;
}

// Every BLOB field is checked before returning, so a bad block size raises even when a valid BLOB
// field came before it.
bool BaseFieldManager::BlobFieldsPresent() const {
  bool present = false;
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    if (!IsBlobDataType(def->BaseFieldType())) continue;
    if (def->BLOBBlockSize() <= 0) {
      throw EngineException(kErrBlobBlockSize, "BLOB block size should be > 0 for field %s",
                            {def->Name()});
    }
    present = true;
  }
  return present;
}

void BaseFieldManager::ApplyDefaultValuesToRecordBuffer(uint8_t* record_buffer) const {
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    // Skipped fields keep their existing bytes and NULL bit.
    if (IsBlobDataType(def->BaseFieldType()) || def->DefaultValue().IsNull()) continue;
    Variant value;
    // When an expression is present it takes precedence over the stored default and is evaluated
    // again on each call.
    if (const DefaultValueExpr* expr = def->GetDefaultValueExpr()) {
      expr->Evaluate(&value);
    } else {
      value = def->DefaultValue();
    }
    value.Cast(def->BaseFieldType());
    // The cast can produce NULL; the field is then left untouched and stays NULL.
    if (value.IsNull()) continue;
    WriteValueCut(value, record_buffer + def->MemoryOffset(), def->MemoryDataSize());
    SetRecordFieldNull(record_buffer, i, false);
  }
}

void BaseFieldManager::ApplyAutoincsToRecordBuffer(SessionSequenceValues* session,
                                                   uint8_t* record_buffer) {
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    if (!IsAutoIncFieldType(def->AdvancedFieldType())) continue;
    uint8_t* field = record_buffer + def->MemoryOffset();
    // A NULL auto-increment field means a value must be generated. A non-NULL one can only raise
    // the counter, never lower it.
    if (IsRecordFieldNull(record_buffer, i)) {
      const int64_t value = GetNextAutoinc(session, i);
      WriteAutoincValue(field, def->MemoryDataSize(), value);
      SetRecordFieldNull(record_buffer, i, false);
    } else {
      UpdateLastAutoinc(session, i,
                        ReadAutoincValue(field, def->MemoryDataSize(), def->BaseFieldType()));
    }
  }
}

// Both a definition and a counter slot are needed. After LoadMostUpdated has loaded fewer counters
// than there are fields, the fields past the last counter raise here.
void BaseFieldManager::CheckAutoincField(int field_no) const {
  if (field_no < 0 || field_no >= field_defs_.Count() ||
      static_cast<size_t>(field_no) >= last_auto_inc_values_.size()) {
    throw EngineException(kErrAutoincFieldNotFound, "Field #%d not found", {field_no});
  }
}

int64_t BaseFieldManager::NextAutoincValue(int field_no) {
  CheckAutoincField(field_no);
  const FieldDef* def = field_defs_.GetDef(field_no);
  // An increment of 0 is treated as 1.
  const int64_t increment = def->AutoincIncrement() != 0 ? def->AutoincIncrement() : 1;
  int64_t type_min = 0, type_max = 0;
  StorageRange(def->BaseFieldType(), &type_min, &type_max);
  int64_t next = 0;
  // Example: for bftSignedInt8 with a counter of 127 and an increment of 1, next is 128 >
  // type_max, so the value restarts at the minimum. When the field is not cycled, this raises
  // instead.
  const bool overflow = __builtin_add_overflow(last_auto_inc_values_[field_no], increment, &next);
  const int64_t max_value = def->AutoincMaxValue();
  // A maximum of 0 means no maximum is set.
  if (overflow || next < type_min || next > type_max || (max_value != 0 && next > max_value)) {
    next = def->AutoincMinValue();
    // The restart value must itself fit the storage type.
    if (!def->AutoincCycled() || next < type_min || next > type_max) {
      throw EngineException(kErrAutoincMaxExceeded, "Autoinc max value exceeded for field '%s'",
                            {def->Name()});
    }
  }
  // The counter is stored only once the value is accepted; a raise leaves it unchanged.
  last_auto_inc_values_[field_no] = next;
  return next;
}

// With a null session only the counter advances.
int64_t BaseFieldManager::GetNextAutoinc(SessionSequenceValues* session, int field_no) {
  const int64_t value = NextAutoincValue(field_no);
  if (session != nullptr) {
    const FieldDef* def = field_defs_.GetDef(field_no);
    session->SetSequenceLastValue(def->ObjectID(), def->Name(), value);
  }
  return value;
}

int64_t BaseFieldManager::GetLastAutoinc(const SessionSequenceValues* session, int field_no) const {
  CheckAutoincField(field_no);
  const FieldDef* def = field_defs_.GetDef(field_no);
  int64_t value = 0;
  // The session's own recorded value takes precedence. Only in single-user mode does the code fall
  // back to the counter shared by every session.
  if (session != nullptr && session->GetSequenceLastValue(def->ObjectID(), def->Name(), &value)) {
    return value;
  }
  if (multi_user_) {
    throw EngineException(kErrNoSequenceLastValue,
                          "No SequenceLastValue in session for sequence '%s'. Call GetNextVal "
                          "first",
                          {def->Name()});
  }
  return last_auto_inc_values_[field_no];
}

void BaseFieldManager::UpdateLastAutoinc(SessionSequenceValues* session, int field_no,
                                         int64_t inserted_value) {
  CheckAutoincField(field_no);
  // A value at or below the counter is ignored, so an explicit lower value never rewinds the
  // sequence, and the session is updated only when the counter moves.
  if (inserted_value <= last_auto_inc_values_[field_no]) return;
  last_auto_inc_values_[field_no] = inserted_value;
  if (session != nullptr) {
    const FieldDef* def = field_defs_.GetDef(field_no);
    session->SetSequenceLastValue(def->ObjectID(), def->Name(), inserted_value);
  }
}

void BaseFieldManager::InitLastAutoIncValues() {
  // One slot for every field, including fields that are not auto-increment, so a field's number
  // indexes its counter directly.
  last_auto_inc_values_.assign(static_cast<size_t>(field_defs_.Count()), 0);
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const FieldDef* def = field_defs_.GetDef(i);
    if (IsAutoIncFieldType(def->AdvancedFieldType())) {
      last_auto_inc_values_[i] = def->AutoincInitialValue();
    }
  }
}

}  // namespace engine
