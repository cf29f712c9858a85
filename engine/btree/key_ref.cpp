/*
 * Builds index keys from record buffers and compares them for the tree: table-index keys through
 * RecordKeyRef and page-directory keys through PageKeyRef. AssignColumns lays out each part's
 * offsets and sizes once, and the key builders and comparers rely on that layout. A short key
 * holds a cut string or byte part as its first M bytes plus two zero bytes. When two cut parts tie
 * and full keys are allowed, CompareShortKeys rebuilds both full keys from table rows and compares
 * those instead. Partial-compare lengths and the last record buffer a short key was built from are
 * state that later comparisons read.
 */
#include "engine/btree/key_ref.h"

#include <algorithm>
#include <cstring>

#include "engine/btree/key_value_compare.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"

namespace engine {

namespace {

bool IsWideString(BaseFieldType t) { return t == bftWideChar || t == bftWideVarchar; }
bool IsAnsiString(BaseFieldType t) { return t == bftChar || t == bftVarchar; }
bool IsByteString(BaseFieldType t) { return t == bftBytes || t == bftVarBytes; }
// Strings ordered by the locale's collator (byte strings are not: no sort prefixes for them).
bool IsCollated(BaseFieldType t) { return IsWideString(t) || IsAnsiString(t); }
// Only these may be cut: a numeric value cut short would be read past its key part.
bool IsCuttable(BaseFieldType t) { return IsWideString(t) || IsAnsiString(t) || IsByteString(t); }

// Folds a value comparison: NULL sorts before every value and two NULLs are equal.
int Fold(CompareResult r) {
  // The NULL cases fold so that the side that is NULL is the lower one: a left NULL gives -1 and a
  // right NULL gives 1.
  switch (r) {
    case cmprLower:
    case cmprLeftNull:
      return -1;
    case cmprGreater:
    case cmprRightNull:
      return 1;
    default:
      return 0;
  }
}

// Characters held in `bytes` bytes of a part's data.
int32_t CharsIn(BaseFieldType t, int32_t bytes) { return IsWideString(t) ? bytes / 2 : bytes; }

}  // namespace

// Little-endian page number in bytes 0..3, slot in bytes 4..5.
PageItemID LoadRecordReference(const uint8_t* ref) {
  PageItemID id;
  id.page_no = LoadLE<int32_t>(ref);
  id.page_item_no = LoadLE<uint16_t>(ref + 4);
  return id;
}

void StoreRecordReference(uint8_t* ref, const PageItemID& id) {
  StoreLE<int32_t>(ref, id.page_no);
  StoreLE<uint16_t>(ref + 4, id.page_item_no);
}

int BTreeKeyRef::CompareReferences(const uint8_t* reference1, const uint8_t* reference2,
                                   int32_t size) {
  // A 6-byte record identifier compares by signed page number first and then by slot. For example,
  // page -1 sorts before page 0 although memcmp of the little-endian bytes would put it after.
  if (size == 6) {
    const int32_t p1 = LoadLE<int32_t>(reference1), p2 = LoadLE<int32_t>(reference2);
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    const uint16_t s1 = LoadLE<uint16_t>(reference1 + 4), s2 = LoadLE<uint16_t>(reference2 + 4);
    return s1 == s2 ? 0 : (s1 < s2 ? -1 : 1);
  }
  // Any other reference size is ordered bytewise unsigned, and the result is normalised to -1, 0
  // or 1.
  const int c = std::memcmp(reference1, reference2, static_cast<size_t>(size));
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// ---- RecordKeyRef ----

void RecordKeyRef::Assign(const IndexDef* index_def, const FieldDefs* field_defs) {
  if (field_defs == nullptr) throw EngineException(btree_error::kNilFieldDefs, "Pointer is nil");
  if (index_def == nullptr) throw EngineException(btree_error::kNilIndexDef, "Pointer is nil");
  std::vector<KeyColumn> columns;
  for (int i = 0; i < index_def->ColumnCount(); ++i) {
    const IndexColumn* column = index_def->GetIndexColumn(i);
    const FieldDef* field = field_defs->GetFieldDefByName(column->FieldName());
    if (field == nullptr) {
      throw EngineException(btree_error::kCannotFindIndexField, "Cannot find index field '%s'",
                            {column->FieldName()});
    }
    const BaseFieldType type = field->BaseFieldType();
    if (type == bftBlob || type == bftClob || type == bftWideClob) {
      throw EngineException(
          btree_error::kCannotIndexBlob,
          "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported yet, "
          "please use CAST(blob_field, string) function to convert BLOB field to a string "
          "expression before indexing.",
          {column->FieldName()});
    }
    // The field number is found by pointer identity in the definitions. It is the field's bit in
    // the record's NULL bitmap.
    int32_t field_no = 0;
    for (int f = 0; f < field_defs->Count(); ++f) {
      if (field_defs->GetDef(f) == field) field_no = f;
    }
    columns.push_back({.field_no = field_no,
                       .memory_offset = field->MemoryOffset(),
                       .memory_data_size = field->MemoryDataSize(),
                       .data_type = type,
                       .descending = column->Descending(),
                       .case_insensitive = column->CaseInsensitive(),
                       .max_indexed_size = column->MaxIndexedSize()});
  }
  AssignColumns(columns);
}

void RecordKeyRef::AssignColumns(const std::vector<KeyColumn>& columns) {
  parts_.clear();
  int32_t short_offset = 0, full_offset = 0;
  for (const KeyColumn& c : columns) {
    // A part's data size must fit 1..65535 bytes.
    if (c.memory_data_size <= 0 || c.memory_data_size > 0xFFFF) {
      throw EngineException(btree_error::kInvalidKeyPart, "Internal index error");
    }
    KeyPart part;
    part.offset_in_short_key_buffer = short_offset;
    part.offset_in_full_key_buffer = full_offset;
    part.offset_in_record_buffer = c.memory_offset;
    part.field_no = c.field_no;
    part.data_type = c.data_type;
    part.descending = c.descending;
    part.case_insensitive = c.case_insensitive;
    // The full form is the NULL flag byte plus all D data bytes.
    part.full_size = c.memory_data_size + 1;
    // A column is cut only when it is a string or byte type and 0 <= M < D. M = -1 or M >= D keeps
    // the whole value.
    if (IsCuttable(c.data_type) && c.max_indexed_size >= 0 &&
        c.max_indexed_size < c.memory_data_size) {
      // Worked example with D = 40 and M = 10: short_size = 10 + 1 flag + 2 zero bytes = 13, and
      // full_size = 41.
      part.short_size = c.max_indexed_size + 3;
      part.added_size = 2;
    } else {
      part.short_size = c.memory_data_size + 1;
      part.added_size = 0;
    }
    short_offset += part.short_size;
    full_offset += part.full_size;
    parts_.push_back(part);
  }
  short_key_size_ = short_offset;
  full_key_size_ = full_offset;
  compare_field_count_ = static_cast<int32_t>(parts_.size());
  compare_lengths_.assign(parts_.size(), -1);
}

bool RecordKeyRef::IsFieldNull(const uint8_t* record_buffer, int32_t field_no) {
  // Field 10 reads bit 2 of byte 1.
  return (record_buffer[field_no / 8] >> (field_no % 8) & 1) != 0;
}

void RecordKeyRef::MakeShortKeyFromRecordBuffer(const uint8_t* record_buffer, uint8_t* key_buffer) {
  // The zero fill supplies a cut part's two terminator bytes and leaves the data of a NULL part
  // all zero.
  std::memset(key_buffer, 0, static_cast<size_t>(short_key_size_));
  for (const KeyPart& part : parts_) {
    uint8_t* out = key_buffer + part.offset_in_short_key_buffer;
    if (IsFieldNull(record_buffer, part.field_no)) {
      out[0] = 1;
      continue;
    }
    // Copies M bytes: short_size minus the flag and the two terminator bytes. For a wide part with
    // M = 11, 10 bytes are copied.
    int32_t data = part.short_size - part.added_size - 1;
    // A wide string is cut at a whole character, so the zero bytes after it end the string.
    if (part.added_size != 0 && IsWideString(part.data_type)) data &= ~1;
    std::memcpy(out + 1, record_buffer + part.offset_in_record_buffer, static_cast<size_t>(data));
  }
  // CompareShortKeys falls back to this buffer for key1's full key when reference1 is null.
  last_record_buffer_ = record_buffer;
}

void RecordKeyRef::MakeFullKeyFromRecordBuffer(const uint8_t* record_buffer,
                                               uint8_t* key_buffer) const {
  std::memset(key_buffer, 0, static_cast<size_t>(full_key_size_));
  for (const KeyPart& part : parts_) {
    uint8_t* out = key_buffer + part.offset_in_full_key_buffer;
    if (IsFieldNull(record_buffer, part.field_no)) {
      out[0] = 1;
      continue;
    }
    std::memcpy(out + 1, record_buffer + part.offset_in_record_buffer,
                static_cast<size_t>(part.full_size - 1));
  }
}

void RecordKeyRef::SetPartialCompare(const uint8_t* record_buffer, bool partial_compare) {
  compare_lengths_.assign(parts_.size(), -1);
  if (!partial_compare) return;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const KeyPart& part = parts_[i];
    if (IsFieldNull(record_buffer, part.field_no)) continue;
    const uint8_t* p = record_buffer + part.offset_in_record_buffer;
    const int32_t bytes = part.full_size - 1;
    // An ANSI length counts bytes up to the first zero, or all D bytes. A wide length counts
    // 2-byte units up to a zero unit. Byte and non-string parts keep -1.
    if (IsAnsiString(part.data_type)) {
      const void* end = std::memchr(p, 0, static_cast<size_t>(bytes));
      compare_lengths_[i] =
          end ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - p) : bytes;
    } else if (IsWideString(part.data_type)) {
      int32_t n = 0;
      while (n < bytes / 2 && LoadLE<uint16_t>(p + 2 * n) != 0) ++n;
      compare_lengths_[i] = n;
    }
  }
}

void RecordKeyRef::ClearPartialCompare() { compare_lengths_.assign(parts_.size(), -1); }

int RecordKeyRef::ComparePart(const KeyPart& part, size_t index, const uint8_t* key1,
                              const uint8_t* key2, bool full) const {
  const int32_t offset = full ? part.offset_in_full_key_buffer : part.offset_in_short_key_buffer;
  const uint8_t* p1 = key1 + offset;
  const uint8_t* p2 = key2 + offset;
  // The bytes the part's value occupies (the terminator bytes of a cut part included).
  const int32_t data = full ? part.full_size - 1 : part.short_size - 1;
  int32_t char_count = -1;
  // An index past the stored lengths counts as a whole-value compare.
  const int32_t length = index < compare_lengths_.size() ? compare_lengths_[index] : -1;
  if (length != -1) {
    // A short key can only show the cut value's characters, so the compare length is capped there.
    // For example, a wide part with M = 10 shows 5 characters, and a length of 8 gives char_count
    // 5.
    const int32_t available =
        CharsIn(part.data_type, full ? data : part.short_size - part.added_size - 1);
    char_count = std::min(length, available);
  }
  const CompareResult r = CompareKeyValues(p1 + 1, p2 + 1, part.data_type, p1[0] != 0, p2[0] != 0,
                                           part.case_insensitive, char_count, data);
  return Fold(r);
}

bool RecordKeyRef::CutPartMayContinue(const KeyPart& part, const uint8_t* key) {
  const uint8_t* p = key + part.offset_in_short_key_buffer;
  // A NULL part holds no value that could continue.
  if (p[0] != 0) return false;  // NULL
  const int32_t data = part.short_size - part.added_size - 1;
  // Fixed bytes and ANSI strings end at a zero byte within the cut bytes. If no zero byte is
  // found, the value may run past M.
  if (IsAnsiString(part.data_type) || part.data_type == bftBytes) {
    return std::memchr(p + 1, 0, static_cast<size_t>(data)) == nullptr;
  }
  if (IsWideString(part.data_type)) {
    for (int32_t i = 0; i + 1 < data; i += 2) {
      if (LoadLE<uint16_t>(p + 1 + i) == 0) return false;
    }
    return true;
  }
  // Variable-byte parts always count as possibly longer.
  return true;
}

void RecordKeyRef::ReadFullKey(int32_t session_id, const uint8_t* reference,
                               const uint8_t* fallback_record, uint8_t* full_key) {
  if (reference != nullptr) {
    // The row is read into scratch_record_, which the next read overwrites. Each full key is
    // therefore built before the next call.
    if (record_source_ == nullptr ||
        !record_source_->ReadRecordForIndex(session_id, LoadRecordReference(reference),
                                            &scratch_record_)) {
      throw EngineException(btree_error::kCannotRetrieveRecord, "Cannot retrieve record for index");
    }
    MakeFullKeyFromRecordBuffer(scratch_record_.data(), full_key);
    return;
  }
  if (fallback_record == nullptr) {
    throw EngineException(btree_error::kCannotRetrieveRecord, "Cannot retrieve record for index");
  }
  MakeFullKeyFromRecordBuffer(fallback_record, full_key);
}

int RecordKeyRef::CompareShortKeys(const uint8_t* key1, const uint8_t* key2, bool may_use_full_keys,
                                   int32_t session_id, const uint8_t* reference1,
                                   const uint8_t* reference2) {
  // A negative compare field count compares no parts, and a count above the part count is capped
  // at the part count.
  const size_t count =
      std::min(parts_.size(), static_cast<size_t>(std::max<int32_t>(compare_field_count_, 0)));
  for (size_t i = 0; i < count; ++i) {
    const KeyPart& part = parts_[i];
    int r = ComparePart(part, i, key1, key2, false);
    if (r == 0 && part.added_size != 0) {
      // Equal as far as the cut values go: only the full values can tell more.
      if (compare_lengths_[i] != -1 &&
          compare_lengths_[i] <= CharsIn(part.data_type, part.short_size - part.added_size - 1)) {
        continue;  // a partial compare that the cut value covers
      }
      // If both values end inside the cut bytes, the tie is real and comparison moves to the next
      // part.
      if (!CutPartMayContinue(part, key1) && !CutPartMayContinue(part, key2)) continue;
      // Without a row for key2, a tie of cut values is reported as equal.
      if (!may_use_full_keys || reference2 == nullptr) return 0;
      std::vector<uint8_t> full1(static_cast<size_t>(full_key_size_));
      std::vector<uint8_t> full2(static_cast<size_t>(full_key_size_));
      const uint8_t* fallback = last_record_buffer_;
      ReadFullKey(session_id, reference1, fallback, full1.data());
      ReadFullKey(session_id, reference2, nullptr, full2.data());
      // Compares every part of the full keys from the first part. Descending order is applied
      // there, so the result is returned as is.
      return CompareFullKeys(full1.data(), full2.data());
    }
    // A descending part turns the sign round, so a greater value sorts first.
    if (r != 0) return part.descending ? -r : r;
  }
  return 0;
}

bool RecordKeyRef::HasSortPrefix() const {
  // Prefixes need a collated first part that is compared whole. A compare length on it would make
  // the locale prefix say more than the comparison uses.
  return !parts_.empty() && compare_field_count_ >= 1 && IsCollated(parts_[0].data_type) &&
         compare_lengths_[0] == -1;
}

int32_t RecordKeyRef::MakeSortPrefix(const uint8_t* short_key, uint8_t prefix[8]) const {
  const KeyPart& part = parts_[0];
  const uint8_t* p = short_key + part.offset_in_short_key_buffer;
  std::memset(prefix, 0, 8);
  int32_t known = 8;  // a NULL is all zero: below every text but the empty one
  // A flag byte of 0 means the value is present.
  if (p[0] == 0) {
    // The value as ComparePart takes it: up to its terminator within the part's bytes.
    const int32_t bytes = part.short_size - 1;
    if (IsWideString(part.data_type)) {
      // Only the characters a prefix can look at are copied (to aligned storage).
      char16_t wide[256] = {};
      int32_t n = 0;
      while (n < 256 && n < bytes / 2 && (wide[n] = LoadLE<uint16_t>(p + 1 + 2 * n)) != 0) ++n;
      known = locale::WideSortPrefix(wide, n, prefix);
      if (n == 256) known = 0;  // longer than looked at: nothing is known
    } else {
      // Only ANSI strings reach here, because HasSortPrefix excludes byte strings. The length is
      // the bytes before the first zero, or all of the part's bytes.
      const void* end = std::memchr(p + 1, 0, static_cast<size_t>(bytes));
      const int32_t n =
          end ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - (p + 1)) : bytes;
      known = locale::AnsiSortPrefix(reinterpret_cast<const char*>(p + 1), n, prefix);
    }
  }
  // Only the known bytes turn round for a descending part; the others stay 0.
  if (part.descending) {
    // For example, known = 3 complements bytes 0..2 and leaves bytes 3..7 zero.
    for (int32_t i = 0; i < known; ++i) prefix[i] = static_cast<uint8_t>(~prefix[i]);
  }
  return known;
}

int RecordKeyRef::CompareFullKeys(const uint8_t* key1, const uint8_t* key2) {
  const size_t count =
      std::min(parts_.size(), static_cast<size_t>(std::max<int32_t>(compare_field_count_, 0)));
  for (size_t i = 0; i < count; ++i) {
    const KeyPart& part = parts_[i];
    int r = ComparePart(part, i, key1, key2, true);
    if (r != 0) return part.descending ? -r : r;
  }
  return 0;
}

// ---- PageKeyRef ----

PageKeyRef::PageKeyRef() {
  // Page keys have one ascending 4-byte part, with no NULL flag in use and no cut, so the short
  // and full forms are the same.
  KeyPart part;
  part.short_size = 4;
  part.full_size = 4;
  part.data_type = bftSignedInt32;
  parts_.push_back(part);
  short_key_size_ = 4;
  full_key_size_ = 4;
  reference_size_ = 2;
  compare_field_count_ = 1;
}

int PageKeyRef::CompareShortKeys(const uint8_t* key1, const uint8_t* key2, bool, int32_t,
                                 const uint8_t*, const uint8_t*) {
  // Nothing is ever cut, so the full-key arguments are ignored and the short key is compared
  // directly.
  return CompareFullKeys(key1, key2);
}

int PageKeyRef::CompareFullKeys(const uint8_t* key1, const uint8_t* key2) {
  // Signed comparison of the little-endian page numbers.
  const int32_t a = LoadLE<int32_t>(key1), b = LoadLE<int32_t>(key2);
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace engine
