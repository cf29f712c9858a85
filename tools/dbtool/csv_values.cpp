/*
 * Converts between CSV field text and the engine's stored field values. Parsers write a value into
 * a record's memory layout, or into a separate buffer for BLOB types. They return an empty string
 * on success and a reason otherwise, so a caller can report a bad record without an exception.
 * Formatters turn stored bytes back into text and throw when a value has no text form. The forms
 * are chosen so that exported text imports as the same bytes: integers and floats in the shortest
 * from_chars/to_chars form, dates and times in ISO form, ANSI and UTF-16 strings as UTF-8, and
 * byte strings as padded base64.
 */
#include "tools/dbtool/csv_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/sql/column_definition.h"
#include "engine/storage/base_field_manager.h"
#include "engine/types/iso_date_time.h"
#include "engine/types/utf8.h"
#include "engine/types/value_codec.h"

namespace dbtool {
namespace {

using engine::AdvancedFieldType;
using engine::BaseFieldType;
using engine::FieldDef;
using engine::LoadLE;
using engine::StoreLE;

// Texts quoted in a reason are cut to this many characters.
constexpr size_t kShownChars = 40;

// ---- UTF-8 ----

using engine::AppendUtf8;
using engine::DecodeUtf8Char;
using engine::IsValidUtf8;

// True when every byte is ASCII and none is zero: such text is the same in UTF-8, Windows-1252
// and (unit for unit) UTF-16.
bool IsPlainAscii(std::string_view text) {
  // OR-ing every byte leaves bit 7 set exactly when some byte is 0x80 or above; zero bytes are
  // tracked apart because an OR cannot reveal them.
  unsigned char any_high = 0;
  bool zero = false;
  for (char c : text) {
    any_high |= static_cast<unsigned char>(c);
    zero |= c == '\0';
  }
  return any_high < 0x80 && !zero;
}

// ---- Windows-1252 ----

// The code page in the direction UTF-16 -> byte, as the exact inverse of the engine's byte ->
// UTF-16 table (taken from ICU, undefined bytes as the C1 control of the same value), so that
// every stored byte written out as text reads back as the same byte, and a character no byte
// stands for is refused instead of becoming '?'.
class AnsiEncoder {
 public:
  // Pairs each high byte with its UTF-16 unit and sorts by unit so that Encode can binary-search;
  // the bytes below 0x80 need no table entry since they encode as themselves.
  AnsiEncoder() {
    for (int b = 0x80; b < 0x100; ++b) {
      high_[static_cast<size_t>(b - 0x80)] = {
          engine::locale::AnsiCharToWide(static_cast<uint8_t>(b)), static_cast<uint8_t>(b)};
    }
    std::sort(high_.begin(), high_.end());
  }
  // The byte of `ch`, or -1 when the code page has none.
  int Encode(char32_t ch) const {
    // ASCII maps to itself, and that includes U+0000, so callers that must refuse zero check for
    // it themselves; a code point above 0xFFFF cannot match any single-unit entry.
    if (ch < 0x80) return static_cast<int>(ch);
    if (ch > 0xFFFF) return -1;
    // Searching with byte 0 lands on the first pair holding this unit, whatever its byte.
    const auto it = std::lower_bound(high_.begin(), high_.end(),
                                     std::pair<char16_t, uint8_t>{static_cast<char16_t>(ch), 0});
    return it != high_.end() && it->first == ch ? it->second : -1;
  }

 private:
  std::array<std::pair<char16_t, uint8_t>, 128> high_{};
};

// Built on first use as a function-local static and then shared by every conversion.
const AnsiEncoder& Ansi() {
  static const AnsiEncoder encoder;
  return encoder;
}

// ASCII bytes are copied as they are; high bytes go through the engine's byte-to-UTF-16 table and
// then to UTF-8.
void AppendAnsiAsUtf8(const uint8_t* bytes, size_t size, std::string* out) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] < 0x80) {
      out->push_back(static_cast<char>(bytes[i]));
    } else {
      AppendUtf8(engine::locale::AnsiCharToWide(bytes[i]), out);
    }
  }
}

// `units` UTF-16LE code units; an unpaired surrogate becomes U+FFFD.
void AppendUtf16AsUtf8(const uint8_t* bytes, size_t units, std::string* out) {
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = LoadLE<uint16_t>(bytes + 2 * i);
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t next = LoadLE<uint16_t>(bytes + 2 * i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (next - 0xDC00), out);
        ++i;
        continue;
      }
    }
    // A lone low surrogate, or a high one at the end or before a non-low unit, is written as
    // U+FFFD.
    AppendUtf8(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : char32_t(u), out);
  }
}

// ---- base64 (RFC 4648, padded) ----

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' and for any character outside the alphabet, which is how Base64Size rejects
// them.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void AppendBase64(const uint8_t* bytes, size_t size, std::string* out) {
  size_t i = 0;
  // Each full group of three bytes (24 bits) becomes four digits of six bits each.
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out->push_back(kBase64Digits[v >> 18]);
    out->push_back(kBase64Digits[(v >> 12) & 63]);
    out->push_back(kBase64Digits[(v >> 6) & 63]);
    out->push_back(kBase64Digits[v & 63]);
  }
  // One leftover byte fills two digits, the second with four zero bits, then "==": 0x41 gives v =
  // 0x410000, digits 16 and 16, so "QQ==".
  if (size - i == 1) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out->push_back(kBase64Digits[v >> 18]);
    out->push_back(kBase64Digits[(v >> 12) & 63]);
    out->append("==");
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out->push_back(kBase64Digits[v >> 18]);
    out->push_back(kBase64Digits[(v >> 12) & 63]);
    out->push_back(kBase64Digits[(v >> 6) & 63]);
    out->push_back('=');
  }
}

// The number of bytes `text` stands for, or -1 when it is not base64 in the one form
// AppendBase64 writes (length a multiple of 4, padding only at the end, unused bits zero), so
// that text and bytes correspond one to one.
int64_t Base64Size(std::string_view text) {
  // Empty text passes every check and stands for zero bytes.
  if (text.size() % 4 != 0) return -1;
  size_t padding = 0;
  // A '=' before the last two positions is caught in the digit loop, since Base64Value('=') is -1.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t digits = text.size() - padding;
  for (size_t i = 0; i < digits; ++i) {
    if (Base64Value(text[i]) < 0) return -1;
  }
  // With two pads the last digit carries only two bits of the final byte, so its low four must be
  // zero; with one pad, its low two. "QQ==" passes ('Q' is 16, 16 & 0x0F = 0) as 4 / 4 * 3 - 2 = 1
  // byte, while "QR==" is refused.
  if (padding == 2 && (Base64Value(text[digits - 1]) & 0x0F) != 0) return -1;
  if (padding == 1 && (Base64Value(text[digits - 1]) & 0x03) != 0) return -1;
  return static_cast<int64_t>(text.size() / 4 * 3 - padding);
}

// REQUIRES: Base64Size(text) >= 0; `out` has room for that many bytes.
void DecodeBase64(std::string_view text, uint8_t* out) {
  // `bits` collects up to four digits (24 bits), flushed as three bytes.
  size_t n = 0;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(Base64Value(c));
    if (++count == 4) {
      out[n++] = static_cast<uint8_t>(bits >> 16);
      out[n++] = static_cast<uint8_t>(bits >> 8);
      out[n++] = static_cast<uint8_t>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Digits left before the padding: three digits (18 bits) hold two bytes plus two zero bits, two
  // digits (12 bits) hold one byte plus four. For "QQ==", bits = 16 * 64 + 16 = 1040 and 1040 >> 4
  // = 0x41.
  if (count == 3) {
    out[n++] = static_cast<uint8_t>(bits >> 10);
    out[n++] = static_cast<uint8_t>(bits >> 2);
  } else if (count == 2) {
    out[n++] = static_cast<uint8_t>(bits >> 4);
  }
}

// ---- reasons ----

std::string TypeName(const FieldDef& field) {
  // The column's SQL type name, used in every reason that names a type.
  return engine::AdvancedFieldTypeToSQLName(field.AdvancedFieldType());
}

// `text` as a reason shows it: at most kShownChars characters, cut ones marked with "...".
std::string Shown(std::string_view text) {
  // Counts code points, not bytes, so a cut never splits a UTF-8 sequence: a 50-character text is
  // shown as its first 40 characters plus "...". A byte that fails to decode also ends the shown
  // part.
  size_t pos = 0;
  size_t chars = 0;
  char32_t ch;
  while (pos < text.size() && chars < kShownChars && DecodeUtf8Char(text, &pos, &ch)) ++chars;
  std::string shown(text.substr(0, pos));
  if (pos < text.size()) shown += "...";
  return shown;
}

// "<what>: <text>", or "invalid UTF-8" when the text itself is the fault.
std::string Refused(std::string_view what, std::string_view text) {
  // Checking validity first keeps undecodable bytes out of the reason text itself.
  if (!IsValidUtf8(text)) return "invalid UTF-8";
  std::string reason(what);
  reason += ": ";
  reason += Shown(text);
  return reason;
}

std::string CharRefused(char32_t ch, const FieldDef& field) {
  // "%04X" writes at least four hex digits and up to six for code points above U+FFFF, well within
  // the 16 bytes.
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(ch));
  std::string reason = "character ";
  reason += code;
  // The character itself is shown only when printable: controls up to and including space, DEL and
  // the C1 range appear as their code alone.
  if (ch > 0x20 && !(ch >= 0x7F && ch <= 0x9F)) {
    reason += " (";
    AppendUtf8(ch, &reason);
    reason += ")";
  }
  reason += " cannot be stored in " + TypeName(field);
  // U+0000 is refused as the stored terminator, whatever the code page.
  if (ch != 0 && (engine::IsAnsiStringDataType(field.BaseFieldType()) ||
                  field.BaseFieldType() == engine::bftClob)) {
    reason += " (Windows-1252)";
  }
  return reason;
}

// For example "longer than 10 characters".
std::string TooLong(int32_t size, const char* unit) {
  return "longer than " + std::to_string(size) + " " + unit;
}

// ---- numbers ----

// A leading '+' that from_chars does not take.
std::string_view WithoutPlus(std::string_view text) {
  // Only a single '+' before a digit or other character is dropped, so "+5" becomes "5" while
  // "+-5", "++5" and a lone "+" stay as they are and are refused by from_chars.
  if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') {
    return text.substr(1);
  }
  return text;
}

// Bounds for each integer type; other types return false and leave the outputs as they were.
// UINT32_MAX fits an int64, so one signed comparison covers the unsigned types too.
bool IntegerRange(BaseFieldType type, int64_t* lowest, int64_t* highest) {
  switch (type) {
    case engine::bftSignedInt8:
      *lowest = INT8_MIN, *highest = INT8_MAX;
      return true;
    case engine::bftSignedInt16:
      *lowest = INT16_MIN, *highest = INT16_MAX;
      return true;
    case engine::bftSignedInt32:
      *lowest = INT32_MIN, *highest = INT32_MAX;
      return true;
    case engine::bftSignedInt64:
      *lowest = INT64_MIN, *highest = INT64_MAX;
      return true;
    case engine::bftUnsignedInt8:
      *lowest = 0, *highest = UINT8_MAX;
      return true;
    case engine::bftUnsignedInt16:
      *lowest = 0, *highest = UINT16_MAX;
      return true;
    case engine::bftUnsignedInt32:
      *lowest = 0, *highest = UINT32_MAX;
      return true;
    default:
      return false;
  }
}

std::string ParseInteger(const FieldDef& field, std::string_view text, uint8_t* at) {
  const std::string_view digits = WithoutPlus(text);
  int64_t value = 0;
  // Parsed as int64 first and bounds-checked after, so an 8-bit field given 200 gets the range
  // reason rather than a parse failure.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = end == digits.data() + digits.size();
  // Overflow counts as out of range only when the whole text is a number: "99999999999999999999"
  // is out of range, while "9999999999999999999x" is not an integer.
  if (ec == std::errc::result_out_of_range && whole) {
    return Refused("out of range for " + TypeName(field), text);
  }
  if (ec != std::errc() || !whole) return Refused("not an integer", text);
  int64_t lowest = 0, highest = 0;
  IntegerRange(field.BaseFieldType(), &lowest, &highest);
  if (value < lowest || value > highest)
    return Refused("out of range for " + TypeName(field), text);
  // The value is already within the type's range, so each narrowing cast is exact; the default
  // case is reached only by bftUnsignedInt32.
  switch (field.BaseFieldType()) {
    case engine::bftSignedInt8:
      StoreLE<int8_t>(at, static_cast<int8_t>(value));
      break;
    case engine::bftSignedInt16:
      StoreLE<int16_t>(at, static_cast<int16_t>(value));
      break;
    case engine::bftSignedInt32:
      StoreLE<int32_t>(at, static_cast<int32_t>(value));
      break;
    case engine::bftSignedInt64:
      StoreLE<int64_t>(at, value);
      break;
    case engine::bftUnsignedInt8:
      StoreLE<uint8_t>(at, static_cast<uint8_t>(value));
      break;
    case engine::bftUnsignedInt16:
      StoreLE<uint16_t>(at, static_cast<uint16_t>(value));
      break;
    default:
      StoreLE<uint32_t>(at, static_cast<uint32_t>(value));
      break;
  }
  return std::string();
}

void FormatInteger(BaseFieldType type, const uint8_t* at, std::string* out) {
  int64_t value;
  switch (type) {
    case engine::bftSignedInt8:
      value = LoadLE<int8_t>(at);
      break;
    case engine::bftSignedInt16:
      value = LoadLE<int16_t>(at);
      break;
    case engine::bftSignedInt32:
      value = LoadLE<int32_t>(at);
      break;
    case engine::bftSignedInt64:
      value = LoadLE<int64_t>(at);
      break;
    case engine::bftUnsignedInt8:
      value = LoadLE<uint8_t>(at);
      break;
    case engine::bftUnsignedInt16:
      value = LoadLE<uint16_t>(at);
      break;
    default:
      value = LoadLE<uint32_t>(at);
      break;
  }
  // 24 bytes hold any int64, the longest being "-9223372036854775808" at 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

// True when the digits of a decimal mantissa (before any exponent) are not all zero.
bool HasNonZeroDigit(std::string_view text) {
  // Stops at the exponent, so "0e5" counts as all zeros while "1e-99999" does not; this tells a
  // written zero from a value that underflowed to zero.
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

// Single, double and currency. from_chars reads the nearest value, and refuses values beyond
// the type's range and non-zero values that round to zero.
template <typename F>
std::string ParseFloat(const FieldDef& field, std::string_view text, uint8_t* at) {
  // chars_format::general accepts fixed and scientific notation but not hexadecimal.
  const std::string_view number = WithoutPlus(text);
  F value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::general);
  const bool whole = end == number.data() + number.size();
  // The same whole-text rule as for integers: an overflowing number gets the range reason, and
  // trailing junk gets "not a number".
  if (ec == std::errc::result_out_of_range && whole) {
    return Refused("out of range for " + TypeName(field), text);
  }
  if (ec != std::errc() || !whole) return Refused("not a number", text);
  // Currency is stored as a double too, as ParseFieldText sends it here with F = double.
  StoreLE<F>(at, value);
  return std::string();
}

template <typename F>
void FormatFloat(F value, std::string* out) {
  // to_chars without a format writes the shortest text that reads back as the same value, which is
  // what lets ParseFloat restore the stored bits.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

// `lower` must already be lowercase; only ASCII letters of `text` are folded.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The sign is read off first so that "-inf", "+Infinity" and "-nan" are handled here; for other
// text the converter gets the full text, sign included.
std::string ParseExtended(const FieldDef& field, std::string_view text, uint8_t* at) {
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  long double value;
  if (EqualsIgnoringCase(body, "inf") || EqualsIgnoringCase(body, "infinity")) {
    value = negative ? -HUGE_VALL : HUGE_VALL;
  } else if (EqualsIgnoringCase(body, "nan")) {
    // A negative NaN keeps its sign bit, matching the "-nan" that FormatExtended writes.
    value = negative ? -std::nanl("") : std::nanl("");
  } else {
    if (!engine::DecimalTextToLongDouble(text, &value)) return Refused("not a number", text);
    // A finite text that overflows to infinity, or a non-zero mantissa that underflows to zero, is
    // refused: "1e-99999" is out of range, while "0.0e5" stores 0.
    if (std::isinf(value) || (value == 0 && HasNonZeroDigit(text))) {
      return Refused("out of range for " + TypeName(field), text);
    }
  }
  engine::LongDoubleToExtended(value, at);
  return std::string();
}

void FormatExtended(const uint8_t* at, std::string* out) {
  const long double value = engine::ExtendedToLongDouble(at);
  // NaN is written by this function together with its sign; every other value uses FormatFloat's
  // shortest form.
  if (std::isnan(value)) {
    out->append(std::signbit(value) ? "-nan" : "nan");
    return;
  }
  FormatFloat(value, out);
}

// ---- logical ----

std::string ParseLogical(std::string_view text, uint8_t* at) {
  int16_t value;
  // True is stored as -1 (all bits of the int16 set) and false as 0; FormatFieldText writes "true"
  // for any non-zero value.
  if (text == "1" || EqualsIgnoringCase(text, "true")) {
    value = -1;
  } else if (text == "0" || EqualsIgnoringCase(text, "false")) {
    value = 0;
  } else {
    return Refused("not a boolean (true/false/1/0)", text);
  }
  StoreLE<int16_t>(at, value);
  return std::string();
}

// ---- dates and times ----

// Engine date of 9999-12-31, the last day a date text can hold.
constexpr int32_t kLastEngineDate = 3652059;

using engine::IsoParse;
using engine::kCsvIsoForm;

// Fixed width with leading zeros, so AppendDigits(7, 2, out) writes "07"; `count` must cover every
// digit of the value, and the callers keep years to four digits and other parts to two or three.
void AppendDigits(int value, int count, std::string* out) {
  char digits[8];
  for (int i = count - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out->append(digits, static_cast<size_t>(count));
}

void FormatIsoDate(int32_t date, std::string* out) {
  // Days outside the four-digit-year range throw rather than produce text that does not fit the
  // YYYY-MM-DD form.
  if (date < 1 || date > kLastEngineDate) {
    throw std::out_of_range("date outside 0001-01-01 .. 9999-12-31 (engine day " +
                            std::to_string(date) + ")");
  }
  int year, month, day;
  engine::DecodeEngineDate(date, &year, &month, &day);
  AppendDigits(year, 4, out);
  out->push_back('-');
  AppendDigits(month, 2, out);
  out->push_back('-');
  AppendDigits(day, 2, out);
}

void FormatIsoTime(int32_t time, std::string* out) {
  if (time < 0 || time >= engine::kMSecsPerDay) {
    throw std::out_of_range("time outside one day (" + std::to_string(time) + " ms)");
  }
  // For 45296789 ms: 45296789 / 3600000 = 12, / 60000 % 60 = 34, / 1000 % 60 = 56 and % 1000 =
  // 789, giving "12:34:56.789"; whole seconds are written without a fraction.
  AppendDigits(time / 3600000, 2, out);
  out->push_back(':');
  AppendDigits(time / 60000 % 60, 2, out);
  out->push_back(':');
  AppendDigits(time / 1000 % 60, 2, out);
  if (time % 1000 != 0) {
    out->push_back('.');
    AppendDigits(time % 1000, 3, out);
  }
}

constexpr const char* kFinerThanMilliseconds =
    "finer than a millisecond, the precision of stored times (up to 9 fraction digits are "
    "read, those past the third must be 0)";

// Maps each parser's outcome to a reason. The date parser's "finer than milliseconds" outcome is
// reported as "no such date", since a date carries no time part.
std::string ParseDateTimeField(const FieldDef& field, std::string_view text, uint8_t* at) {
  int32_t date = 0, time = 0;
  switch (field.BaseFieldType()) {
    case engine::bftDate:
      switch (engine::ParseIsoDate(text, kCsvIsoForm, &date)) {
        case IsoParse::kOk:
          StoreLE<int32_t>(at, date);
          return std::string();
        case IsoParse::kNotTheForm:
          return Refused("not a date (YYYY-MM-DD)", text);
        case IsoParse::kNoSuchValue:
        case IsoParse::kFinerThanMilliseconds:
          return Refused("no such date", text);
      }
      break;
    case engine::bftTime:
      switch (engine::ParseIsoTime(text, kCsvIsoForm, &time)) {
        case IsoParse::kOk:
          StoreLE<int32_t>(at, time);
          return std::string();
        case IsoParse::kNotTheForm:
          return Refused("not a time (HH:MM:SS[.mmm])", text);
        case IsoParse::kNoSuchValue:
          return Refused("no such time", text);
        case IsoParse::kFinerThanMilliseconds:
          return Refused(kFinerThanMilliseconds, text);
      }
      break;
    default:
      switch (engine::ParseIsoDateTime(text, kCsvIsoForm, &date, &time)) {
        case IsoParse::kOk:
          StoreLE<int32_t>(at, date);
          StoreLE<int32_t>(at + 4, time);
          return std::string();
        case IsoParse::kNotTheForm:
          return Refused("not a date-time (YYYY-MM-DDTHH:MM:SS[.mmm])", text);
        case IsoParse::kNoSuchValue:
          return Refused("no such date-time", text);
        case IsoParse::kFinerThanMilliseconds:
          return Refused(kFinerThanMilliseconds, text);
      }
      break;
  }
  // Reached only when a parser returns a result that none of the cases lists.
  return Refused("not a date-time", text);
}

// ---- strings and byte strings ----

// ANSI text into `at` (size + 1 bytes): the bytes, then zeros to the end of the area.
std::string ParseAnsi(const FieldDef& field, std::string_view text, uint8_t* at) {
  // Fast path for plain ASCII: one byte per character and no encoding step.
  const size_t size = static_cast<size_t>(field.FieldSize());
  if (IsPlainAscii(text)) {
    if (text.size() > size) return TooLong(field.FieldSize(), "characters");
    std::memcpy(at, text.data(), text.size());
    // The area is size + 1 bytes, so even a full-length value is followed by a zero: size 10 and
    // "abc" store three bytes, then eight zeros.
    std::memset(at + text.size(), 0, size + 1 - text.size());
    return std::string();
  }
  // A first pass checks and counts every character before anything is written, so a refused value
  // leaves the area as it was.
  const AnsiEncoder& ansi = Ansi();
  size_t count = 0;
  char32_t ch;
  for (size_t pos = 0; pos < text.size(); ++count) {
    if (!DecodeUtf8Char(text, &pos, &ch)) return "invalid UTF-8";
    // U+0000 is refused explicitly because Encode maps it to byte 0, which would end the stored
    // string.
    if (ch == 0 || ansi.Encode(ch) < 0) return CharRefused(ch, field);
  }
  // Each accepted character becomes one byte, so the character count is the stored length.
  if (count > size) return TooLong(field.FieldSize(), "characters");
  size_t n = 0;
  // This pass cannot fail, since the first one proved that every character decodes and has a byte.
  for (size_t pos = 0; pos < text.size();) {
    DecodeUtf8Char(text, &pos, &ch);
    at[n++] = static_cast<uint8_t>(ansi.Encode(ch));
  }
  std::memset(at + n, 0, size + 1 - n);
  return std::string();
}

// UTF-16 text into `at` ((size + 1) * 2 bytes): the units, then zeros to the end of the area.
std::string ParseWide(const FieldDef& field, std::string_view text, uint8_t* at) {
  // The limit counts UTF-16 units: one for a character up to U+FFFF, two (a surrogate pair) above
  // it.
  const size_t size = static_cast<size_t>(field.FieldSize());
  size_t units = 0;
  if (IsPlainAscii(text)) {
    if (text.size() > size) return TooLong(field.FieldSize(), "UTF-16 units");
    for (char c : text) StoreLE<uint16_t>(at + 2 * units++, static_cast<uint16_t>(c));
  } else {
    char32_t ch;
    for (size_t pos = 0; pos < text.size();) {
      if (!DecodeUtf8Char(text, &pos, &ch)) return "invalid UTF-8";
      if (ch == 0) return CharRefused(ch, field);
      // For example, "a" followed by U+1F600 counts 1 + 2 = 3 units.
      units += ch > 0xFFFF ? 2 : 1;
    }
    if (units > size) return TooLong(field.FieldSize(), "UTF-16 units");
    units = 0;
    for (size_t pos = 0; pos < text.size();) {
      DecodeUtf8Char(text, &pos, &ch);
      if (ch > 0xFFFF) {
        // U+1F600 gives 0xD800 + (0xF600 >> 10) = D83D and 0xDC00 + 0x200 = DE00. Here ch & 0x3FF
        // equals (ch - 0x10000) & 0x3FF because 0x10000 is a multiple of 0x400.
        StoreLE<uint16_t>(at + 2 * units++, static_cast<uint16_t>(0xD800 + ((ch - 0x10000) >> 10)));
        StoreLE<uint16_t>(at + 2 * units++, static_cast<uint16_t>(0xDC00 + (ch & 0x3FF)));
      } else {
        StoreLE<uint16_t>(at + 2 * units++, static_cast<uint16_t>(ch));
      }
    }
  }
  // The zeros fill the rest of the (size + 1) * 2 bytes, so at least one zero unit ends the value.
  std::memset(at + 2 * units, 0, 2 * (size + 1 - units));
  return std::string();
}

std::string ParseBytes(const FieldDef& field, std::string_view text, uint8_t* at) {
  const int64_t n = Base64Size(text);
  // The reason tells non-UTF-8 text apart from well-formed text that is not base64.
  if (n < 0) return IsValidUtf8(text) ? "invalid base64" : "invalid UTF-8";
  const size_t size = static_cast<size_t>(field.FieldSize());
  // The decoded length is checked against the field size before decoding, so DecodeBase64 writes
  // at most `size` bytes, and the zeros then fill up to size + 1.
  if (static_cast<uint64_t>(n) > size) return TooLong(field.FieldSize(), "bytes");
  DecodeBase64(text, at);
  std::memset(at + n, 0, size + 1 - static_cast<size_t>(n));
  return std::string();
}

// ---- BLOB-like values ----

std::string ParseBlob(const FieldDef& field, std::string_view text, std::vector<uint8_t>* blob) {
  // BLOB values do not go into the record; `blob` is resized to exactly the value's bytes.
  if (blob == nullptr) throw std::invalid_argument("a BLOB field needs a value buffer");
  char32_t ch;
  switch (field.BaseFieldType()) {
    // Memo text is stored as Windows-1252, one byte per character, and is checked in full before
    // the buffer is resized.
    case engine::bftClob: {
      const AnsiEncoder& ansi = Ansi();
      size_t count = 0;
      for (size_t pos = 0; pos < text.size(); ++count) {
        if (!DecodeUtf8Char(text, &pos, &ch)) return "invalid UTF-8";
        if (ansi.Encode(ch) < 0) return CharRefused(ch, field);
      }
      blob->resize(count);
      size_t n = 0;
      for (size_t pos = 0; pos < text.size();) {
        DecodeUtf8Char(text, &pos, &ch);
        (*blob)[n++] = static_cast<uint8_t>(ansi.Encode(ch));
      }
      return std::string();
    }
    // Wide memo text is stored as UTF-16LE, with surrogate pairs above U+FFFF, and has no length
    // limit and no terminator.
    case engine::bftWideClob: {
      size_t units = 0;
      for (size_t pos = 0; pos < text.size();) {
        if (!DecodeUtf8Char(text, &pos, &ch)) return "invalid UTF-8";
        units += ch > 0xFFFF ? 2 : 1;
      }
      blob->resize(2 * units);
      uint8_t* at = blob->data();
      for (size_t pos = 0; pos < text.size();) {
        DecodeUtf8Char(text, &pos, &ch);
        if (ch > 0xFFFF) {
          StoreLE<uint16_t>(at, static_cast<uint16_t>(0xD800 + ((ch - 0x10000) >> 10)));
          StoreLE<uint16_t>(at + 2, static_cast<uint16_t>(0xDC00 + (ch & 0x3FF)));
          at += 4;
        } else {
          StoreLE<uint16_t>(at, static_cast<uint16_t>(ch));
          at += 2;
        }
      }
      return std::string();
    }
    // Binary BLOB types take base64 in the same strict form as byte strings, without a size limit.
    default: {
      const int64_t n = Base64Size(text);
      if (n < 0) return IsValidUtf8(text) ? "invalid base64" : "invalid UTF-8";
      blob->resize(static_cast<size_t>(n));
      DecodeBase64(text, blob->data());
      return std::string();
    }
  }
}

}  // namespace

// Column definitions are parsed by the engine's SQL parser, and its exception is rethrown as
// std::invalid_argument with the same message.
std::vector<ColumnSpec> ParseColumnList(std::string_view text) {
  std::vector<engine::SQLFieldDef> defs;
  try {
    defs = engine::ParseColumnDefinitionList(text);
  } catch (const engine::EngineException& e) {
    throw std::invalid_argument(e.Message());
  }
  std::vector<ColumnSpec> columns;
  columns.reserve(defs.size());
  for (engine::SQLFieldDef& def : defs) {
    // The size is the declared length when one is given, kGuidTextSize for a GUID without one, and
    // 0 otherwise.
    const int32_t size = def.new_length                      ? def.length
                         : def.field_type == engine::aftGuid ? kGuidTextSize
                                                             : 0;
    columns.push_back({std::move(def.field_name), def.field_type, size, def.required});
  }
  return columns;
}

std::string ParseFieldText(const FieldDef& field, int field_no, std::string_view text,
                           uint8_t* record, std::vector<uint8_t>* blob) {
  // BLOB types are handled before the empty-text check, so empty text gives a zero-length value
  // rather than NULL, and the record's null flag is left alone.
  const BaseFieldType type = field.BaseFieldType();
  if (engine::IsBlobDataType(type)) return ParseBlob(field, text, blob);
  uint8_t* at = record + field.MemoryOffset();
  const bool string_like =
      engine::IsStringDataType(type) || type == engine::bftBytes || type == engine::bftVarBytes;
  // Empty text means NULL only for string and byte types; other types have no empty text form and
  // refuse it. The data area is zeroed so that a NULL field holds no leftover bytes.
  if (text.empty()) {
    if (!string_like) return "no value (empty text) for " + TypeName(field);
    std::memset(at, 0, static_cast<size_t>(field.MemoryDataSize()));
    engine::SetRecordFieldNull(record, field_no, true);
    return std::string();
  }
  std::string reason;
  switch (type) {
    case engine::bftSignedInt8:
    case engine::bftSignedInt16:
    case engine::bftSignedInt32:
    case engine::bftSignedInt64:
    case engine::bftUnsignedInt8:
    case engine::bftUnsignedInt16:
    case engine::bftUnsignedInt32:
      reason = ParseInteger(field, text, at);
      break;
    case engine::bftSingle:
      reason = ParseFloat<float>(field, text, at);
      break;
    case engine::bftDouble:
    case engine::bftCurrency:
      reason = ParseFloat<double>(field, text, at);
      break;
    case engine::bftExtended:
      reason = ParseExtended(field, text, at);
      break;
    case engine::bftDate:
    case engine::bftTime:
    case engine::bftDateTime:
      reason = ParseDateTimeField(field, text, at);
      break;
    case engine::bftLogical:
      reason = ParseLogical(text, at);
      break;
    case engine::bftChar:
    case engine::bftVarchar:
      reason = ParseAnsi(field, text, at);
      break;
    case engine::bftWideChar:
    case engine::bftWideVarchar:
      reason = ParseWide(field, text, at);
      break;
    case engine::bftBytes:
    case engine::bftVarBytes:
      reason = ParseBytes(field, text, at);
      break;
    default:
      return "no text form for " + TypeName(field);
  }
  // Each parser above checks the whole text before storing anything, so a refused value leaves the
  // field's area and its null flag as they were.
  if (reason.empty()) engine::SetRecordFieldNull(record, field_no, false);
  return reason;
}

std::string ParseFieldText(const FieldDef& field, std::string_view text, uint8_t* record,
                           std::vector<uint8_t>* blob) {
  // Uses the field's own number as the index of its null flag.
  return ParseFieldText(field, field.FieldNoReference(), text, record, blob);
}

void FormatFieldText(const FieldDef& field, const uint8_t* record, std::string* out) {
  // Reads the value at the field's offset in the record without looking at the null flag.
  const uint8_t* at = record + field.MemoryOffset();
  const BaseFieldType type = field.BaseFieldType();
  const size_t size = static_cast<size_t>(field.FieldSize());
  switch (type) {
    case engine::bftSignedInt8:
    case engine::bftSignedInt16:
    case engine::bftSignedInt32:
    case engine::bftSignedInt64:
    case engine::bftUnsignedInt8:
    case engine::bftUnsignedInt16:
    case engine::bftUnsignedInt32:
      FormatInteger(type, at, out);
      return;
    case engine::bftSingle:
      FormatFloat(LoadLE<float>(at), out);
      return;
    case engine::bftDouble:
    case engine::bftCurrency:
      FormatFloat(LoadLE<double>(at), out);
      return;
    case engine::bftExtended:
      FormatExtended(at, out);
      return;
    case engine::bftDate:
      FormatIsoDate(LoadLE<int32_t>(at), out);
      return;
    case engine::bftTime:
      FormatIsoTime(LoadLE<int32_t>(at), out);
      return;
    case engine::bftDateTime: {
      const int32_t date = LoadLE<int32_t>(at);
      // A date equal to NullDateValue writes only the time part, with no "T".
      if (date != engine::NullDateValue) {
        FormatIsoDate(date, out);
        out->push_back('T');
      }
      FormatIsoTime(LoadLE<int32_t>(at + 4), out);
      return;
    }
    case engine::bftLogical:
      out->append(LoadLE<int16_t>(at) != 0 ? "true" : "false");
      return;
    case engine::bftChar:
    case engine::bftVarchar: {
      // A stored string ends at its first zero byte, or fills all `size` bytes when it has none.
      const void* zero = std::memchr(at, 0, size);
      const size_t length =
          zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - at) : size;
      AppendAnsiAsUtf8(at, length, out);
      return;
    }
    case engine::bftWideChar:
    case engine::bftWideVarchar: {
      size_t units = 0;
      while (units < size && LoadLE<uint16_t>(at + 2 * units) != 0) ++units;
      AppendUtf16AsUtf8(at, units, out);
      return;
    }
    case engine::bftBytes:
    case engine::bftVarBytes: {
      // Trailing zero bytes are the padding of a shorter value; one is kept so that a value of
      // zero bytes only is not written as empty text (which reads back as NULL).
      size_t length = size;
      while (length > 1 && at[length - 1] == 0) --length;
      AppendBase64(at, length, out);
      return;
    }
    default:
      // BLOB types and any type without a text form throw here, unlike the parsers, which return a
      // reason.
      throw std::invalid_argument("no text form in a record for " + TypeName(field));
  }
}

// Formats a BLOB's bytes as read from storage in the same forms that ParseBlob reads.
void FormatBlobText(BaseFieldType type, const uint8_t* bytes, size_t size, std::string* out) {
  switch (type) {
    case engine::bftClob:
      AppendAnsiAsUtf8(bytes, size, out);
      return;
    case engine::bftWideClob:
      // The length is counted in whole two-byte units.
      AppendUtf16AsUtf8(bytes, size / 2, out);
      return;
    case engine::bftBlob:
      AppendBase64(bytes, size, out);
      return;
    default:
      throw std::invalid_argument("not a BLOB type: " + engine::BaseFieldTypeToSQLName(type));
  }
}

}  // namespace dbtool
