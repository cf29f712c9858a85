// The text forms of field values in dbtool's CSV import and export, and the column list of an
// import (--columns).
//
// Every text form is independent of the process locale, and reading back what was written gives
// the stored value exactly: Parse(Format(v)) == v. The forms, by storage type:
//   integers (every width, signed and unsigned, auto-increment too)
//       decimal, optional '-' or '+', range-checked against the storage width.
//   bftSingle, bftDouble, bftCurrency (a double holding the amount)
//       the shortest text that reads back to the same bits ("0.1", "-0", "1e+308", "5e-324"),
//       '.' as the decimal point, an exponent allowed on input. Infinities are written "inf" /
//       "-inf" and every NaN "nan" / "-nan"; input takes those (and "infinity") in any case. A
//       NaN reads back as the quiet NaN of its sign (its payload is not kept). Text whose value
//       lies beyond the type's range, or that underflows to zero, is refused.
//   bftExtended (the x87 80-bit encoding)
//       the same, through long double: the 10 bytes of every canonical encoding come back
//       exactly. Non-canonical encodings (the engine never writes them) are written as the value
//       the engine's conversions read them as.
//   bftDate      "YYYY-MM-DD", 0001-01-01 .. 9999-12-31.
//   bftTime      "HH:MM:SS", or "HH:MM:SS.mmm" when the milliseconds are not zero. Read with no
//                fraction or one of 1 to 9 digits ("16:13:02.088000", as many tools write);
//                digits past the millisecond must be 0 (finer times are refused, not rounded).
//   bftDateTime  "YYYY-MM-DDTHH:MM:SS[.mmm]" (the time as above), read with 'T' or one blank
//                between the parts. A
//                date-time without a date (the engine's no-date value, e.g. a time cast to a
//                date-time) is written and read as its time alone.
//   bftLogical   "true" / "false"; read true/false/1/0 in any case. Stored as int16, true = -1
//                (any non-zero value is true and is written "true").
//   bftChar, bftVarchar (GUID columns too)
//                UTF-8 in the CSV, stored in Windows-1252. A character the code page cannot hold,
//                or U+0000 (the stored terminator), is refused; never replaced. The length is
//                checked against the declared size in characters.
//   bftWideChar, bftWideVarchar
//                UTF-8 in the CSV, stored in UTF-16LE; the length is counted in UTF-16 units.
//   bftBytes, bftVarBytes
//                base64 (RFC 4648, with padding, no line breaks). The memory record holds the
//                declared size of bytes and a zero byte; no length is stored, so a shorter value
//                is padded with zero bytes and trailing zero bytes are not written (a non-NULL
//                value of zero bytes only is written as one zero byte, "AA==").
//   bftClob (memo) UTF-8 <-> Windows-1252; bftWideClob (wide memo) UTF-8 <-> UTF-16LE;
//   bftBlob (BLOB, GRAPHIC) base64 as above.
// Invalid UTF-8 is refused in every text. Stored UTF-16 with an unpaired surrogate (which UTF-8
// cannot carry) is written with U+FFFD in its place.
//
// Empty text: the engine keeps an empty string or byte string as NULL (its record writers store
// an empty value as NULL), so for those types empty text makes the field NULL; for BLOB-like types
// it gives an empty value, which the table stores as NULL. For every other type empty text is an
// error. Telling NULL from an empty value in the CSV (an empty unquoted field) is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/types/field_types.h"

namespace dbtool {

// One column of an import's --columns list.
struct ColumnSpec {
  std::string name;
  engine::AdvancedFieldType type;
  int32_t size;
  bool not_null;
};

// The size a GUID column gets when its declaration has none: the registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
inline constexpr int32_t kGuidTextSize = 38;

// Parses "NAME TYPE[(SIZE)][ NOT NULL], ..." into columns in list order with the engine's
// column-definition parser (engine/sql/column_definition.h): names are ASCII letters, digits and
// '_' (case kept); type names come from the engine's SQL type-name table in any case; SIZE is
// required for the string and byte-string types and refused for the others (a GUID column gets
// kGuidTextSize); NOT NULL (or NULL) in any case and spacing. Throws std::invalid_argument with
// the engine's message naming the column by number and text, e.g.
// `column 3 ("AMOUNT NUMERIC"): unknown type NUMERIC`; names that differ only in case are
// duplicates.
std::vector<ColumnSpec> ParseColumnList(std::string_view text);

// Converts the text of one CSV field into the record. `record` is a memory record buffer of the
// field's table (NULL bitmap first); `field_no` is the field's number in it (its NULL bit).
// Non-BLOB types: the value goes to record + field.MemoryOffset() and the NULL bit is cleared (or
// set, for empty text in a string or byte-string field; the value's area is zeroed then). The
// unused tail of a string or byte-string area is zeroed, so equal values give equal records.
// BLOB-like storage types (bftBlob, bftClob, bftWideClob): the stored bytes (raw, Windows-1252,
// UTF-16LE) replace *blob, which must not be null; the record is not touched.
// Returns "" on success, else the reason, short and lower-case, to be shown as
// "line 12, column AMOUNT: <reason>" (e.g. "out of range for SMALLINT: 70000"; types are named
// by the first name of the type-name table, so a DOUBLE column says FLOAT and a VARCHAR one
// STRING). The text is quoted cut to 40 characters. On failure the record and *blob are left as
// they were. Values of every non-BLOB type are converted without allocating (extended floats
// aside); only a refusal builds its reason.
std::string ParseFieldText(const engine::FieldDef& field, int field_no, std::string_view text,
                           uint8_t* record, std::vector<uint8_t>* blob);
// The same, with field.FieldNoReference() as the field's number in the record.
// REQUIRES: FieldNoReference() holds the field's number (a cursor's visible field definitions
// carry it; a table's own definitions do not unless the caller sets it).
std::string ParseFieldText(const engine::FieldDef& field, std::string_view text, uint8_t* record,
                           std::vector<uint8_t>* blob);

// Appends the text form of the field's value in the memory record `record` (its NULL bit must be
// clear). Not for BLOB-like types (FormatBlobText). Throws std::out_of_range for a date or time
// no text form holds (a date outside 0001-01-01 .. 9999-12-31, a time outside one day); the
// engine does not produce them, and writing them in some other form would give a file the import
// refuses.
void FormatFieldText(const engine::FieldDef& field, const uint8_t* record, std::string* out);

// Appends the text form of a BLOB-like value given as its stored bytes: bftClob Windows-1252 ->
// UTF-8, bftWideClob UTF-16LE -> UTF-8 (an odd last byte is ignored), bftBlob base64.
void FormatBlobText(engine::BaseFieldType type, const uint8_t* bytes, size_t size,
                    std::string* out);

}  // namespace dbtool
