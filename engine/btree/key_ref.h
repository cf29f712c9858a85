// Index keys: how a key is built from a record buffer, and how two keys compare.
//
// A tree stores fixed-size entries: the short key followed by a reference (a 6-byte record
// identifier in table indexes, a 2-byte value in the page directories, a 4-byte child page
// number in nodes). The key of one index column (a key part) is a NULL flag byte followed by the
// column's memory encoding; a string or byte column whose maximum indexed size M is below its
// data size D keeps only its first M bytes (wide strings: an even count) and two zero bytes in
// the short key, and the full key (D + 1 bytes per part) is rebuilt from the record when two cut
// parts tie.
//
// The record buffer layout is the record layer's: a NULL bitmap at offset 0 (field i is bit
// i mod 8, least significant first, of byte i div 8; a set bit means NULL) followed by every
// field's memory encoding at its memory offset. The key reference reads only that.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pager/page.h"
#include "engine/types/field_types.h"

namespace engine {

class IndexDef;
class FieldDefs;

// One index column inside a key. Sizes are bytes.
struct KeyPart {
  int32_t offset_in_short_key_buffer = 0;
  int32_t offset_in_full_key_buffer = 0;
  int32_t offset_in_record_buffer = 0;  // the field's memory offset
  int32_t field_no = 0;                 // the field's position: its bit in the NULL bitmap
  int32_t short_size = 0;
  int32_t full_size = 0;
  int32_t added_size = 0;  // 2 for a cut part, else 0
  BaseFieldType data_type = bftUnknown;
  bool descending = false;
  bool case_insensitive = false;
};

// A plain description of one indexed column, as the field and index definitions give it.
struct KeyColumn {
  int32_t field_no = 0;
  int32_t memory_offset = 0;
  int32_t memory_data_size = 0;  // D
  BaseFieldType data_type = bftUnknown;
  bool descending = false;
  bool case_insensitive = false;
  int32_t max_indexed_size = 0;  // M
};

// Reads a table row for the full-key comparison of cut keys. Implemented by the record layer;
// the buffer receives the row in the memory record layout.
class IndexRecordSource {
 public:
  virtual ~IndexRecordSource() = default;
  // False when the row cannot be read.
  virtual bool ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                                  std::vector<uint8_t>* record_buffer) = 0;
};

// Reads and writes a 6-byte record identifier reference (page number int32, slot uint16).
PageItemID LoadRecordReference(const uint8_t* ref);
void StoreRecordReference(uint8_t* ref, const PageItemID& id);

// The base of the two kinds of key reference: key sizes and the comparisons a tree runs.
class BTreeKeyRef {
 public:
  BTreeKeyRef() = default;
  virtual ~BTreeKeyRef() = default;
  BTreeKeyRef(const BTreeKeyRef&) = delete;
  BTreeKeyRef& operator=(const BTreeKeyRef&) = delete;

  // Compares two short keys on the first CompareFieldCount() parts: < 0, 0 or > 0. With
  // `may_use_full_keys` and a `reference2`, two cut parts that tie are decided by the full keys
  // (K1 from `reference1`'s row, or from the last record buffer a key was built from).
  virtual int CompareShortKeys(const uint8_t* key1, const uint8_t* key2, bool may_use_full_keys,
                               int32_t session_id, const uint8_t* reference1,
                               const uint8_t* reference2) = 0;
  virtual int CompareFullKeys(const uint8_t* key1, const uint8_t* key2) = 0;

  std::vector<uint8_t> AllocShortKeyBuffer() const {
    return std::vector<uint8_t>(short_key_size_, 0);
  }
  std::vector<uint8_t> AllocFullKeyBuffer() const {
    return std::vector<uint8_t>(full_key_size_, 0);
  }
  // 6-byte record identifiers: page number (signed), then slot; other sizes bytewise unsigned.
  static int CompareReferences(const uint8_t* reference1, const uint8_t* reference2, int32_t size);

  int32_t ShortKeySize() const { return short_key_size_; }
  int32_t FullKeySize() const { return full_key_size_; }
  uint16_t ReferenceSize() const { return reference_size_; }
  int32_t CompareFieldCount() const { return compare_field_count_; }
  void SetCompareFieldCount(int32_t count) { compare_field_count_ = count; }
  const std::vector<KeyPart>& Parts() const { return parts_; }

 protected:
  int32_t short_key_size_ = 0;
  int32_t full_key_size_ = 0;
  uint16_t reference_size_ = 0;
  bool key_is_reference_ = false;
  int32_t compare_field_count_ = 0;
  std::vector<KeyPart> parts_;
};

// The key of a table index: parts built from record buffers, references are record identifiers.
class RecordKeyRef : public BTreeKeyRef {
 public:
  RecordKeyRef() { reference_size_ = 6; }

  // Builds the parts from the index columns. Raises 20043 "Cannot find index field '%s'" for a
  // column without a field, 20295 for a BLOB column, 20044 / 20045 "Pointer is nil" without
  // definitions.
  void Assign(const IndexDef* index_def, const FieldDefs* field_defs);
  // The same from plain column descriptions.
  void AssignColumns(const std::vector<KeyColumn>& columns);

  // Writes the short key of `record_buffer` into `key_buffer` (ShortKeySize() bytes) and
  // remembers the record buffer for the full-key comparison. The buffer must outlive its use.
  void MakeShortKeyFromRecordBuffer(const uint8_t* record_buffer, uint8_t* key_buffer);
  void MakeFullKeyFromRecordBuffer(const uint8_t* record_buffer, uint8_t* key_buffer) const;
  // Partial compare: each part whose field is a non-NULL string gets the string's length in
  // characters as its compare length; every other part (and all without the flag) -1.
  void SetPartialCompare(const uint8_t* record_buffer, bool partial_compare);
  void ClearPartialCompare();
  const std::vector<int32_t>& CompareLengths() const { return compare_lengths_; }
  void SetCompareLengths(const std::vector<int32_t>& lengths) { compare_lengths_ = lengths; }

  // The source of rows for full-key comparisons (not owned; may be null, then a tie of cut parts
  // that needs a row raises 20170 "Cannot retrieve record for index").
  void SetRecordSource(IndexRecordSource* source) { record_source_ = source; }
  const uint8_t* LastRecordBuffer() const { return last_record_buffer_; }
  void SetLastRecordBuffer(const uint8_t* record_buffer) { last_record_buffer_ = record_buffer; }

  // Whether the record's field is NULL (the record layout's NULL bitmap).
  static bool IsFieldNull(const uint8_t* record_buffer, int32_t field_no);

  int CompareShortKeys(const uint8_t* key1, const uint8_t* key2, bool may_use_full_keys,
                       int32_t session_id, const uint8_t* reference1,
                       const uint8_t* reference2) override;
  int CompareFullKeys(const uint8_t* key1, const uint8_t* key2) override;
  // ---- keys gathered for sorting (building an index over existing rows) ----
  // Whether keys have sort prefixes: the first compared part is a string of the locale's order,
  // compared whole.
  bool HasSortPrefix() const;
  // The sort prefix of a short key (8 bytes, locale::AnsiSortPrefix / WideSortPrefix of the first
  // part's value; all zero and all known for NULL; the known bytes complemented for a
  // descending part, the others 0); returns how many leading bytes are known. Two keys whose
  // prefixes differ at a byte known in both compare as the prefixes do (bytewise) under
  // CompareShortKeys, full keys allowed; nothing is told otherwise.
  int32_t MakeSortPrefix(const uint8_t* short_key, uint8_t prefix[8]) const;

 private:
  // One part of two keys (`full` picks the offsets and sizes of the full form).
  int ComparePart(const KeyPart& part, size_t index, const uint8_t* key1, const uint8_t* key2,
                  bool full) const;
  // Whether the cut part of a short key may hold a longer value than the key shows.
  static bool CutPartMayContinue(const KeyPart& part, const uint8_t* key);
  void ReadFullKey(int32_t session_id, const uint8_t* reference, const uint8_t* fallback_record,
                   uint8_t* full_key);

  std::vector<int32_t> compare_lengths_;
  const uint8_t* last_record_buffer_ = nullptr;
  IndexRecordSource* record_source_ = nullptr;
  std::vector<uint8_t> scratch_record_;
};

// The key of the page directories: one ascending signed int32 (a page number); references are
// 2-byte values.
class PageKeyRef : public BTreeKeyRef {
 public:
  PageKeyRef();
  int CompareShortKeys(const uint8_t* key1, const uint8_t* key2, bool may_use_full_keys,
                       int32_t session_id, const uint8_t* reference1,
                       const uint8_t* reference2) override;
  int CompareFullKeys(const uint8_t* key1, const uint8_t* key2) override;
};

}  // namespace engine
