/*
 * Converts and compares engine values held in raw little-endian buffers, where a base field type
 * selects each buffer's layout. GetResultDataType looks up the common type of two operands in a
 * fixed table. ConvertValueBuffer reads a source buffer as text, integer, float, date/time,
 * logical or raw bytes, passes it to the matching helper, and returns a fresh buffer in the target
 * layout. CompareValueBuffers settles nulls first and compares same-type buffers directly.
 * Otherwise it converts both sides to the common type, preferring a date type over a string, and
 * then compares them. Parsing and formatting of text go through the platform locale routines, so
 * the results follow its settings.
 */
#include "engine/types/value_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/iso_date_time.h"
#include "engine/types/value_errors.h"

namespace engine {
namespace {

// --- The result-type table, indexed by storage type ordinal 1..22 (bftBlob has no entries). ---

constexpr BaseFieldType kCh = bftChar, kWCh = bftWideChar, kVC = bftVarchar, kWVC = bftWideVarchar,
                        kI8 = bftSignedInt8, kI16 = bftSignedInt16, kI32 = bftSignedInt32,
                        kI64 = bftSignedInt64, kU8 = bftUnsignedInt8, kU16 = bftUnsignedInt16,
                        kU32 = bftUnsignedInt32, kSgl = bftSingle, kDbl = bftDouble,
                        kExt = bftExtended, kDt = bftDate, kTm = bftTime, kDtTm = bftDateTime,
                        kClob = bftClob, kWClob = bftWideClob, kLog = bftLogical,
                        kCur = bftCurrency, kNo = bftUnknown;

// Rows and columns in the order Ch WCh VC WVC I8 I16 I32 I64 U8 U16 U32 Sgl Dbl Ext Dt Tm DtTm
// Clob WClob Log Cur (storage ordinals 1..17 and 19..22).
constexpr BaseFieldType kResultTable[21][21] = {
    /* Ch    */ {kCh, kWCh, kVC, kWVC, kCh, kCh, kCh, kCh,  kCh, kCh, kCh,
                 kCh, kCh,  kCh, kCh,  kCh, kCh, kCh, kWCh, kCh, kCh},
    /* WCh   */ {kWCh, kWCh, kWCh, kWVC, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh,
                 kWCh, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh, kWCh},
    /* VC    */ {kVC, kWCh, kVC, kWVC, kVC, kVC, kVC, kVC,  kVC, kVC, kVC,
                 kVC, kVC,  kVC, kVC,  kVC, kVC, kVC, kWVC, kVC, kVC},
    /* WVC   */ {kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC,
                 kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC, kWVC},
    /* I8    */ {kCh,  kWCh, kVC,  kWVC, kI8, kI16,  kI32, kI64, kI16, kU16, kU32,
                 kSgl, kDbl, kExt, kDt,  kTm, kDtTm, kNo,  kNo,  kI8,  kCur},
    /* I16   */ {kCh,  kWCh, kVC,  kWVC, kI16, kI16,  kI32, kI64, kI16, kU16, kU32,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kI16, kCur},
    /* I32   */ {kCh,  kWCh, kVC,  kWVC, kI32, kI32,  kI32, kI64, kI32, kI32, kI64,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kI32, kCur},
    /* I64   */ {kCh,  kWCh, kVC,  kWVC, kI64, kI64,  kI64, kI64, kI64, kI64, kI64,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kI64, kCur},
    /* U8    */ {kCh,  kWCh, kVC,  kWVC, kI16, kI16,  kI32, kI64, kU8, kU16, kU32,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kU8, kCur},
    /* U16   */ {kCh,  kWCh, kVC,  kWVC, kI32, kI32,  kI32, kI64, kU16, kU16, kU32,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kU16, kCur},
    /* U32   */ {kCh,  kWCh, kVC,  kWVC, kI64, kI64,  kI64, kI64, kU32, kU32, kU32,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kU32, kCur},
    /* Sgl   */ {kCh,  kWCh, kVC,  kWVC, kSgl, kSgl,  kSgl, kSgl, kSgl, kSgl, kSgl,
                 kSgl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kSgl, kCur},
    /* Dbl   */ {kCh,  kWCh, kVC,  kWVC, kDbl, kDbl,  kDbl, kDbl, kDbl, kDbl, kDbl,
                 kDbl, kDbl, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kDbl, kCur},
    /* Ext   */ {kCh,  kWCh, kVC,  kWVC, kExt, kExt,  kExt, kExt, kExt, kExt, kExt,
                 kExt, kExt, kExt, kDt,  kTm,  kDtTm, kNo,  kNo,  kExt, kCur},
    /* Dt    */ {kCh, kWCh, kVC, kWVC, kDt,   kDt,   kDt, kDt, kDt, kDt, kDt,
                 kDt, kDt,  kDt, kDt,  kDtTm, kDtTm, kNo, kNo, kNo, kNo},
    /* Tm    */ {kCh, kWCh, kVC, kWVC,  kTm, kTm,   kTm, kTm, kTm, kTm, kTm,
                 kTm, kTm,  kTm, kDtTm, kTm, kDtTm, kNo, kNo, kNo, kNo},
    /* DtTm  */ {kCh,   kWCh,  kVC,   kWVC,  kDtTm, kDtTm, kDtTm, kDtTm, kDtTm, kDtTm, kDtTm,
                 kDtTm, kDtTm, kDtTm, kDtTm, kDtTm, kDtTm, kNo,   kNo,   kNo,   kNo},
    /* Clob  */ {kCh, kWCh, kVC, kWVC, kNo, kNo, kNo, kNo,  kNo, kNo, kNo,
                 kNo, kNo,  kNo, kNo,  kNo, kNo, kCh, kWCh, kNo, kNo},
    /* WClob */ {kWCh, kWCh, kWVC, kWVC, kNo, kNo, kNo,  kNo,  kNo, kNo, kNo,
                 kNo,  kNo,  kNo,  kNo,  kNo, kNo, kWCh, kWCh, kNo, kNo},
    /* Log   */ {kCh,  kWCh, kVC,  kWVC, kI8, kI16, kI32, kI64, kU8,  kU16, kU32,
                 kSgl, kDbl, kExt, kNo,  kNo, kNo,  kNo,  kNo,  kLog, kNo},
    /* Cur   */ {kCh,  kWCh, kVC,  kWVC, kCur, kCur, kCur, kCur, kCur, kCur, kCur,
                 kSgl, kDbl, kExt, kNo,  kNo,  kNo,  kNo,  kNo,  kNo,  kCur},
};

// Index of a storage type in kResultTable, or -1.
int ResultIndex(BaseFieldType t) {
  // Ordinals 1..17 map directly to rows 0..16.
  if (t >= bftChar && t <= bftDateTime) return t - 1;
  // The table has no row for ordinal 18, so ordinals 19..22 shift down by two; for example,
  // ordinal 19 (Clob in the table's order) maps to row 17.
  if (t >= bftClob && t <= bftCurrency) return t - 2;
  // Zero, ordinal 18 and anything past 22 have no row, and callers read -1 as having no common
  // type.
  return -1;
}

std::string Name(BaseFieldType t) { return BaseFieldTypeToSQLName(t); }

[[noreturn]] void CannotCast(int code, BaseFieldType from, BaseFieldType to) {
  // Thrown for an unsupported source/target pair, with the given code passed through as the error
  // code.
  throw EngineException(code, "Cannot cast from '%s' to '%s'", {Name(from), Name(to)});
}

// --- Reading buffers ---

// Length of an ANSI text buffer: up to the first zero within `size` bytes (-1: unbounded).
size_t AnsiLength(const uint8_t* p, int32_t size) {
  // A negative size means the buffer size is unknown, so the text must be zero-terminated.
  if (size < 0) return std::strlen(reinterpret_cast<const char*>(p));
  const void* z = std::memchr(p, 0, static_cast<size_t>(size));
  // When there is no zero within `size` bytes, the whole buffer counts: "ab", zero, "cd" with size
  // 5 gives 2, while "abcde" with size 5 gives 5.
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : static_cast<size_t>(size);
}

// Length in code units of a UTF-16LE buffer: up to the first zero unit within `size` bytes.
size_t WideLength(const uint8_t* p, int32_t size) {
  size_t n = 0;
  if (size < 0) {
    while (LoadLE<uint16_t>(p + 2 * n) != 0) ++n;
    return n;
  }
  // An odd byte size drops its last byte, so size 7 allows at most 3 units.
  size_t units = static_cast<size_t>(size) / 2;
  while (n < units && LoadLE<uint16_t>(p + 2 * n) != 0) ++n;
  return n;
}

std::string_view AnsiText(const uint8_t* p, int32_t size, BaseFieldType type) {
  // Character large objects hold their text without a terminator.
  size_t n = type == bftClob && size >= 0 ? static_cast<size_t>(size) : AnsiLength(p, size);
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

std::u16string WideText(const uint8_t* p, int32_t size, BaseFieldType type) {
  // As with ANSI clobs, a sized wide clob takes all size/2 units, embedded zeros included; the
  // other wide types stop at the first zero unit.
  size_t n = type == bftWideClob && size >= 0 ? static_cast<size_t>(size) / 2 : WideLength(p, size);
  std::u16string s(n, u'\0');
  // Each unit is loaded as little-endian with LoadLE, so the source may be unaligned and the
  // result is in host order.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(LoadLE<uint16_t>(p + 2 * i));
  return s;
}

int64_t ReadInteger(const uint8_t* p, BaseFieldType t) {
  // Signed types sign-extend and unsigned types zero-extend into int64; for example, byte 0xFF
  // reads as -1 for bftSignedInt8 and as 255 for bftUnsignedInt8. Any other type reads as 0.
  switch (t) {
    case bftSignedInt8:
      return static_cast<int8_t>(p[0]);
    case bftSignedInt16:
      return LoadLE<int16_t>(p);
    case bftSignedInt32:
      return LoadLE<int32_t>(p);
    case bftSignedInt64:
      return LoadLE<int64_t>(p);
    case bftUnsignedInt8:
      return p[0];
    case bftUnsignedInt16:
      return LoadLE<uint16_t>(p);
    case bftUnsignedInt32:
      return LoadLE<uint32_t>(p);
    default:
      return 0;
  }
}

long double ReadFloat(const uint8_t* p, BaseFieldType t) {
  switch (t) {
    case bftSingle:
      return LoadLE<float>(p);
    case bftDouble:
    // Currency is stored as a plain double, so it reads the same way as bftDouble.
    case bftCurrency:
      return LoadLE<double>(p);
    case bftExtended:
      return ExtendedToLongDouble(p);
    default:
      return 0;
  }
}

// --- Writing buffers ---

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

template <typename T>
std::vector<uint8_t> Fixed(T v) {
  // Always exactly sizeof(T) bytes, little-endian whatever the host order.
  std::vector<uint8_t> out(sizeof(T));
  StoreLE<T>(out.data(), v);
  return out;
}

std::vector<uint8_t> EncodeInteger(int64_t v, BaseFieldType t) {
  // Narrowing keeps the low bytes (two's complement), without a range check.
  switch (t) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      // Example: 300 into bftSignedInt8 keeps the low byte 44. Signed and unsigned types of the
      // same width share one encoding.
      return Fixed<uint8_t>(static_cast<uint8_t>(v));
    case bftSignedInt16:
    case bftUnsignedInt16:
      return Fixed<uint16_t>(static_cast<uint16_t>(v));
    case bftSignedInt32:
    case bftUnsignedInt32:
      return Fixed<uint32_t>(static_cast<uint32_t>(v));
    case bftSignedInt64:
      return Fixed<int64_t>(v);
    default:
      // Non-integer targets get an empty buffer.
      return {};
  }
}

std::vector<uint8_t> EncodeDateTime(int32_t date, int32_t time) {
  std::vector<uint8_t> out(8);
  // The date goes in bytes 0..3 and the time in bytes 4..7. ConvertValueBuffer and CompareSameType
  // read the same offsets, and CompareSameType orders by date first.
  StoreLE<int32_t>(out.data(), date);
  StoreLE<int32_t>(out.data() + 4, time);
  return out;
}

// True is stored as -1 (all bits set) and false as 0; readers treat any nonzero int16 as true.
std::vector<uint8_t> EncodeLogical(bool v) { return Fixed<int16_t>(v ? -1 : 0); }

std::vector<uint8_t> EncodeExtended(long double v) {
  std::vector<uint8_t> out(kExtendedSize);
  LongDoubleToExtended(v, out.data());
  return out;
}

// ANSI text into a text-like target; nullopt when the target is not text-like.
std::optional<std::vector<uint8_t>> EncodeAnsiText(std::string_view s, BaseFieldType t) {
  switch (t) {
    case bftChar:
    case bftVarchar:
    case bftBlob: {
      // Char, Varchar and Blob get one trailing zero byte, so "ab" becomes 3 bytes.
      std::vector<uint8_t> out(s.size() + 1, 0);
      std::memcpy(out.data(), s.data(), s.size());
      return out;
    }
    case bftClob:
      // A clob keeps only the characters with no terminator, so "ab" becomes 2 bytes.
      return Bytes(s.data(), s.size());
    default:
      break;
  }
  if (t == bftWideChar || t == bftWideVarchar || t == bftWideClob) {
    std::u16string w = locale::AnsiToWide(s);
    // Wide targets get one zero unit added, except a wide clob, so "ab" becomes 6 bytes as
    // WideVarchar and 4 bytes as WideClob.
    size_t units = w.size() + (t == bftWideClob ? 0 : 1);
    std::vector<uint8_t> out(units * 2, 0);
    for (size_t i = 0; i < w.size(); ++i) StoreLE<uint16_t>(out.data() + 2 * i, w[i]);
    return out;
  }
  // nullopt tells ConvertValueBuffer to parse the text into the non-text target instead.
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> EncodeWideText(std::u16string_view w, BaseFieldType t) {
  switch (t) {
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob:
    case bftBlob: {
      // A blob target keeps the UTF-16LE units plus one zero unit, the same as WideChar.
      size_t units = w.size() + (t == bftWideClob ? 0 : 1);
      std::vector<uint8_t> out(units * 2, 0);
      for (size_t i = 0; i < w.size(); ++i) StoreLE<uint16_t>(out.data() + 2 * i, w[i]);
      return out;
    }
    case bftChar:
    case bftVarchar:
    case bftClob:
      // Narrow targets first pass through the locale's wide-to-ANSI conversion and then take the
      // ANSI layout.
      return EncodeAnsiText(locale::WideToAnsi(w), t);
    default:
      return std::nullopt;
  }
}

// Text produced by a non-text value (UTF-8) into a string target.
std::optional<std::vector<uint8_t>> EncodeProducedText(const std::string& utf8, BaseFieldType t) {
  // Non-string targets get nullopt, which lets ConvertInteger and ConvertFloat fall through to
  // CannotCast.
  if (!IsStringDataType(t)) return std::nullopt;
  // The produced text is UTF-8, so it is converted to the target's encoding before it is laid out.
  if (IsWideStringDataType(t)) return EncodeWideText(locale::Utf8ToWide(utf8), t);
  return EncodeAnsiText(locale::Utf8ToAnsi(utf8), t);
}

// --- Text parsing (the platform's conversion routines) ---

std::string Trimmed(std::string_view s) {
  // Bytes up to and including space, control characters among them, are trimmed from both ends.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Decimal with optional sign, or hexadecimal with a "$" or "0x" prefix; leading blanks allowed.
int64_t ParseIntegerText(const std::string& text, bool wide_range) {
  auto fail = [&]() -> int64_t {
    // Always throws; the int64 return type exists only so that `return fail();` type-checks in
    // this function.
    throw ConvertError("'" + text + "' is not a valid integer value");
  };
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // Only plain spaces are skipped before the sign, and nothing is skipped after the digits, so "
  // 12" parses but "12 " fails.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  // The sign comes before the prefix, so "-$10" and "-0x10" are both accepted.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // An empty text, a lone sign or a bare prefix such as "0x" fails here.
  if (i >= text.size()) return fail();
  unsigned __int128 v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail();
    // Accumulates in 128 bits so that adding one more digit can never wrap.
    v = v * base + d;
    // Stopping once v passes 2^64 keeps v bounded, and a value that large exceeds every limit
    // checked below anyway.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return fail();
  }
  // Hexadecimal texts may spell the full unsigned range of the width (two's complement).
  unsigned __int128 limit_pos = wide_range ? INT64_MAX : INT32_MAX;
  // The negative limit is one larger than the positive one, so INT32_MIN or INT64_MIN itself
  // parses.
  unsigned __int128 limit_neg = wide_range ? static_cast<unsigned __int128>(INT64_MAX) + 1
                                           : static_cast<unsigned __int128>(INT32_MAX) + 1;
  // Example: "$FFFFFFFF" with wide_range false gives 4294967295, which is within UINT32_MAX, and
  // it returns -1 through the 32-bit reinterpretation.
  if (base == 16 && !negative) {
    unsigned __int128 umax = wide_range ? UINT64_MAX : UINT32_MAX;
    if (v > umax) return fail();
    return wide_range ? static_cast<int64_t>(static_cast<uint64_t>(v))
                      : static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  // Decimal texts and negative hex texts use the signed limits, so "2147483648" fails without
  // wide_range but parses with it.
  if (negative ? v > limit_neg : v > limit_pos) return fail();
  int64_t r = static_cast<int64_t>(static_cast<uint64_t>(v));
  // Negating in unsigned arithmetic avoids signed overflow, so v = 2^63 becomes INT64_MIN.
  return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : r;
}

// Floating text with "." as the decimal separator: blanks, sign, digits, optional fraction and
// exponent.
long double ParseFloatText(const std::string& text) {
  long double v = 0;
  // Surrounding blanks and control bytes are trimmed first, and the platform routine decides the
  // rest of the syntax.
  if (!DecimalTextToLongDouble(Trimmed(text), &v)) {
    throw ConvertError("'" + text + "' is not a valid floating point value");
  }
  return v;
}

double RoundCurrency(double v) {
  // Rounds to four decimals: 1.23456 scales to 12345.6, rounds to 12346, and becomes 1.2346.
  double rounded = std::round(v * 10000.0) / 10000.0;
  // Scaling the largest amounts overflows; they have no decimals to round anyway.
  return std::isfinite(rounded) ? rounded : v;
}

double ParseCurrencyText(const std::string& text) {
  double v;
  // The text follows the locale's currency format rather than the plain decimal rule that
  // ParseFloatText uses.
  if (!locale::ParseCurrency(text, &v)) {
    throw ConvertError("'" + text + "' is not a valid floating point value");
  }
  return RoundCurrency(v);
}

bool ParseLogicalText(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The match is case-insensitive and the text is not trimmed, so any other text, such as "yes" or
  // " true", gives false rather than an error.
  return upper == "1" || upper == "TRUE";
}

// Linear floating date-time (days since 1899-12-30) -> (engine date, engine time).
void LinearToEngine(double linear, int32_t* date, int32_t* time) {
  DateTimeToEngineDateTime(linear, date, time);
}

// Text (UTF-8) to a date/time target. `iso_first` is set for ANSI strings.
std::vector<uint8_t> ParseDateTimeText(const std::string& text, bool iso_first, BaseFieldType t) {
  int32_t date = 0, time = 0;
  double linear = 0;
  if (t == bftTime) {
    // ANSI texts try the ISO form first; if that fails, or if the text is wide, the locale's time
    // format decides.
    if (iso_first && ParseIsoTime(text, kConversionIsoForm, &time) == IsoParse::kOk) {
      return Fixed<int32_t>(time);
    }
    if (!locale::ParseTime(text, &linear)) throw ConvertError("'" + text + "' is not a valid time");
    LinearToEngine(linear, &date, &time);
    // Only the time part of the linear value is kept.
    return Fixed<int32_t>(time);
  }
  // Dates and date-times share one ISO parser, and a date target later drops the parsed time.
  bool parsed = iso_first &&
                ParseIsoDateTime(text, kConversionIsoForm, &date, &time) == IsoParse::kOk;
  if (!parsed) {
    if (t == bftDate) {
      if (!locale::ParseDate(text, &linear))
        throw ConvertError("'" + text + "' is not a valid date");
    } else if (!locale::ParseDateTime(text, &linear)) {
      throw ConvertError("'" + text + "' is not a valid date and time");
    }
    LinearToEngine(linear, &date, &time);
  }
  if (t == bftDate) return Fixed<int32_t>(date);
  return EncodeDateTime(date, time);
}

// Text (ANSI or UTF-16 source, given as both raw forms) into a non-text target.
std::vector<uint8_t> ConvertFromText(const std::string& utf8, bool ansi_string,
                                     BaseFieldType source, BaseFieldType t) {
  switch (t) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
      // 8- and 16-bit targets use the 32-bit text limits, and EncodeInteger then narrows the value
      // to the target width.
      return EncodeInteger(ParseIntegerText(utf8, false), t);
    case bftUnsignedInt32:  // the whole unsigned range must parse
    case bftSignedInt64:
      // Example: 4294967295 exceeds INT32_MAX, so bftUnsignedInt32 needs the 64-bit limits to
      // accept it.
      return EncodeInteger(ParseIntegerText(utf8, true), t);
    case bftSingle:
      return Fixed<float>(static_cast<float>(ParseFloatText(utf8)));
    case bftDouble:
      return Fixed<double>(static_cast<double>(ParseFloatText(utf8)));
    case bftExtended:
      return EncodeExtended(ParseFloatText(utf8));
    case bftCurrency:
      // Parsed with locale rules, rounded to four decimals, and then stored as a double.
      return Fixed<double>(ParseCurrencyText(utf8));
    case bftLogical:
      return EncodeLogical(ParseLogicalText(utf8));
    case bftDate:
    case bftTime:
    case bftDateTime:
      // ansi_string decides whether the ISO forms are tried first.
      return ParseDateTimeText(utf8, ansi_string, t);
    default:
      // Any target not listed above, text types included, is refused here.
      CannotCast(30051, source, t);
  }
}

// --- Number texts ---

// The general float text: `digits` significant digits, the exponent as "E" and its value
// ("1E20", "1.5E-5"), the locale's decimal separator.
std::string FloatText(long double v, int digits) {
  // NaN and infinities get fixed words instead of to_chars output.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // printf's %g in the C locale, whatever the C library's locale is.
  char buf[80];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, digits);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    // k skips the sign and then the leading zeros, keeping at least one digit, so "e+20" gives
    // "20" and "e-05" gives "5".
    size_t k = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
    while (k + 1 < exp.size() && exp[k] == '0') ++k;
    s = mantissa + "E" + (neg ? "-" : "") + exp.substr(k);
  }
  // Negative zero is printed without its sign.
  if (s == "-0") s = "0";
  size_t dot = s.find('.');
  // Only the first dot is replaced, and %g output holds at most one.
  if (dot != std::string::npos) s.replace(dot, 1, locale::DecimalSeparator());
  return s;
}

std::string FloatValueText(long double v, BaseFieldType source) {
  switch (source) {
    case bftSingle:
      // Singles show 7 significant digits; doubles and extended values show 15.
      return FloatText(v, 7);
    case bftCurrency:
      // Currency uses the locale's currency format after rounding to four decimals.
      return locale::FormatCurrency(RoundCurrency(static_cast<double>(v)));
    default:
      return FloatText(v, 15);
  }
}

std::string DateText(int32_t date) {
  // The null date formats as an empty string.
  if (date == NullDateValue) return std::string();
  return locale::FormatDate(EngineDateToDateTime(date));
}

std::string TimeText(int32_t time) { return locale::FormatTime(EngineTimeToDateTime(time)); }

std::string DateTimeText(int32_t date, int32_t time) {
  // A null date with a zero time gives an empty string, and a null date with a time shows only the
  // time.
  if (date == NullDateValue) return time == 0 ? std::string() : TimeText(time);
  return locale::FormatDateTime(EngineDateTimeToDateTime(date, time));
}

// Float truncated toward zero into int64; NaN, infinities and out-of-range values fail as the
// platform's invalid operation.
int64_t TruncToInt64(long double v) {
  long double t = std::trunc(v);
  // Comparisons with NaN are false, so NaN fails here too. The allowed range is [-2^63, 2^63), and
  // the long double literals represent both bounds exactly.
  if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) {
    throw ArithmeticError("Invalid floating point operation");
  }
  return static_cast<int64_t>(t);
}

std::vector<uint8_t> ConvertInteger(int64_t v, BaseFieldType source, BaseFieldType t) {
  // Integer targets, 64-bit included, get the value through EncodeInteger's low-byte narrowing.
  if (IsIntegerDataType(t) || t == bftSignedInt64) return EncodeInteger(v, t);
  switch (t) {
    case bftSingle:
      return Fixed<float>(static_cast<float>(v));
    case bftDouble:
    case bftCurrency:
      return Fixed<double>(static_cast<double>(v));
    case bftExtended: {
      std::vector<uint8_t> out(kExtendedSize);
      Int64ToExtended(v, out.data());
      return out;
    }
    case bftDate:
    case bftTime:
      // Date and time targets take the low 32 bits as the stored value.
      return Fixed<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    case bftDateTime:
      // A date-time target gets the value as its date and a zero time.
      return EncodeDateTime(static_cast<int32_t>(static_cast<uint32_t>(v)), 0);
    case bftLogical:
      return EncodeLogical(v != 0);
    default:
      break;
  }
  // Text targets get the decimal digits from std::to_string in the target's encoding; for example,
  // -42 becomes "-42".
  if (auto text = EncodeProducedText(std::to_string(v), t)) return *std::move(text);
  CannotCast(30051, source, t);
}

std::vector<uint8_t> ConvertFloat(const uint8_t* p, BaseFieldType source, BaseFieldType t) {
  // Reads a Single, Double, Currency or Extended value into long double once, and most branches
  // work from that value.
  long double v = ReadFloat(p, source);
  switch (t) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32: {
      // Truncates toward zero, so -2.7 becomes -2. Values outside int64 throw, and the result is
      // then narrowed to the target width.
      return EncodeInteger(TruncToInt64(v), t);
    }
    case bftSingle:
      return Fixed<float>(static_cast<float>(v));
    case bftDouble:
      // An extended source is converted from its own bytes by ExtendedToDouble instead of through
      // the long double.
      return Fixed<double>(source == bftExtended ? ExtendedToDouble(p) : static_cast<double>(v));
    case bftCurrency:
      return Fixed<double>(source == bftExtended ? ExtendedToDouble(p) : static_cast<double>(v));
    case bftExtended: {
      std::vector<uint8_t> out(kExtendedSize);
      // Single, Double and Currency sources are widened from their double value.
      if (source == bftSingle || source == bftDouble || source == bftCurrency) {
        DoubleToExtended(static_cast<double>(v), out.data());
      } else {
        std::memcpy(out.data(), p, kExtendedSize);
      }
      return out;
    }
    case bftDate:
      // The whole part is stored as the engine date value as it is.
      return Fixed<int32_t>(static_cast<int32_t>(TruncToInt64(v)));
    case bftTime:
      // The truncated value is reduced modulo kMSecsPerDay so that it stays within one day.
      return Fixed<int32_t>(static_cast<int32_t>(TruncToInt64(v) % kMSecsPerDay));
    case bftDateTime: {
      // The whole part becomes the date and the fraction of a day becomes milliseconds, so 3.5
      // gives date 3 and time kMSecsPerDay / 2.
      long double whole = std::trunc(v);
      int64_t date = TruncToInt64(whole);
      int64_t time = TruncToInt64((v - whole) * kMSecsPerDay);
      return EncodeDateTime(static_cast<int32_t>(date), static_cast<int32_t>(time));
    }
    case bftLogical:
      return EncodeLogical(v != 0);
    default:
      break;
  }
  // Text targets get FloatValueText's locale-formatted number.
  if (auto text = EncodeProducedText(FloatValueText(v, source), t)) return *std::move(text);
  CannotCast(30051, source, t);
}

}  // namespace

BaseFieldType GetResultDataType(BaseFieldType left, BaseFieldType right, bool prefer_date) {
  // Types outside the table, such as bftBlob, have no common type.
  int l = ResultIndex(left), r = ResultIndex(right);
  if (l < 0 || r < 0) return bftUnknown;
  // With prefer_date, a string meeting a date, time or date-time type yields the date type, where
  // the table would yield the string type. CompareValueBuffers passes true, so such pairs compare
  // as dates.
  if (prefer_date) {
    if (IsStringDataType(left) && IsDateTimeDataType(right)) return right;
    if (IsDateTimeDataType(left) && IsStringDataType(right)) return left;
  }
  // The row is the left operand and the column the right. Examples: I8 with U8 gives I16, Dt with
  // Tm gives DtTm, Clob with Clob gives Ch, and Log with Dt gives bftUnknown.
  return kResultTable[l][r];
}

AdvancedFieldType GetResultAdvancedDataType(AdvancedFieldType left, AdvancedFieldType right,
                                            bool prefer_date) {
  BaseFieldType result =
      GetResultDataType(AdvancedToBaseFieldType(left), AdvancedToBaseFieldType(right), prefer_date);
  // An operand whose base type already equals the result keeps its own advanced type, with the
  // left operand checked first; only otherwise is an advanced type built from the base result.
  if (AdvancedToBaseFieldType(left) == result) return left;
  if (AdvancedToBaseFieldType(right) == result) return right;
  return BaseToAdvancedFieldType(result);
}

std::vector<uint8_t> ConvertValueBuffer(const void* source, int32_t size, BaseFieldType source_type,
                                        BaseFieldType target_type) {
  const uint8_t* p = static_cast<const uint8_t*>(source);
  // The type checks come before the null check, so an unsupported type is reported even for a null
  // buffer.
  if (source_type == bftUnknown || source_type >= bftBFile)
    CannotCast(30052, source_type, target_type);
  if (target_type == bftUnknown || target_type >= bftBFile)
    CannotCast(30051, source_type, target_type);
  // A null pointer raises the same error that CompareValueBuffers uses for null values.
  if (p == nullptr) throw EngineException(value_error::kCompareNull, "Value is Null");

  switch (source_type) {
    case bftChar:
    case bftVarchar:
    case bftClob: {
      std::string_view text = AnsiText(p, size, source_type);
      // Text and blob targets are laid out directly; nullopt means a non-text target, which is
      // then parsed from UTF-8.
      if (auto out = EncodeAnsiText(text, target_type)) return *std::move(out);
      // Char and Varchar sources try the ISO date forms first, but clobs do not.
      return ConvertFromText(locale::AnsiToUtf8(text), source_type != bftClob, source_type,
                             target_type);
    }
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob: {
      std::u16string text = WideText(p, size, source_type);
      // UTF-16 text has no defined form as a byte BLOB beyond the plain strings.
      if (!(source_type == bftWideClob && target_type == bftBlob)) {
        // WideChar and WideVarchar sources keep their UTF-16LE bytes when the target is Blob.
        if (auto out = EncodeWideText(text, target_type)) return *std::move(out);
      }
      // Reached for WideClob to Blob, and for any wide text that EncodeWideText did not lay out as
      // a blob.
      if (target_type == bftBlob) CannotCast(30051, source_type, target_type);
      // Wide texts never try the ISO date forms first.
      return ConvertFromText(locale::WideToUtf8(text), false, source_type, target_type);
    }
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32:
      // Every integer width is widened to int64 first, so a single routine serves all integer
      // sources.
      return ConvertInteger(ReadInteger(p, source_type), source_type, target_type);
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
      // A same-type float copy keeps the stored bytes and avoids any round trip through long
      // double.
      if (target_type == source_type)
        return Bytes(p, static_cast<size_t>(GetValueDataSize(source_type, 0)));
      return ConvertFloat(p, source_type, target_type);
    case bftDate: {
      int32_t d = LoadLE<int32_t>(p);
      if (target_type == bftDate) return Fixed<int32_t>(d);
      if (target_type == bftDateTime) return EncodeDateTime(d, 0);
      // Any date other than the null date counts as true.
      if (target_type == bftLogical) return EncodeLogical(d != NullDateValue);
      if (IsStringDataType(target_type)) return *EncodeProducedText(DateText(d), target_type);
      // Numeric targets receive the stored engine date number as an integer.
      if (IsNumericDataType(target_type)) return ConvertInteger(d, source_type, target_type);
      CannotCast(30051, source_type, target_type);
    }
    case bftTime: {
      int32_t t = LoadLE<int32_t>(p);
      if (target_type == bftTime) return Fixed<int32_t>(t);
      // The date half is set to the null date, so DateTimeText later shows only the time.
      if (target_type == bftDateTime) return EncodeDateTime(NullDateValue, t);
      // A zero time counts as false.
      if (target_type == bftLogical) return EncodeLogical(t != 0);
      if (IsStringDataType(target_type)) return *EncodeProducedText(TimeText(t), target_type);
      if (IsNumericDataType(target_type)) return ConvertInteger(t, source_type, target_type);
      CannotCast(30051, source_type, target_type);
    }
    case bftDateTime: {
      int32_t d = LoadLE<int32_t>(p), t = LoadLE<int32_t>(p + 4);
      if (target_type == bftDateTime) return EncodeDateTime(d, t);
      if (target_type == bftDate) return Fixed<int32_t>(d);
      if (target_type == bftTime) return Fixed<int32_t>(t);
      // False only when both halves are empty, that is, a null date and a zero time.
      if (target_type == bftLogical) return EncodeLogical(!(d == NullDateValue && t == 0));
      if (IsStringDataType(target_type)) {
        return *EncodeProducedText(DateTimeText(d, t), target_type);
      }
      // Date-time sources have no numeric branch, unlike date and time sources.
      CannotCast(30051, source_type, target_type);
    }
    case bftLogical: {
      // Any nonzero int16 is true, not only -1.
      bool v = LoadLE<int16_t>(p) != 0;
      if (target_type == bftLogical) return EncodeLogical(v);
      if (IsStringDataType(target_type)) {
        // Produces "True" or "False", which ParseLogicalText reads back case-insensitively to the
        // same value.
        return *EncodeProducedText(v ? "True" : "False", target_type);
      }
      if (IsNumericDataType(target_type))
        return ConvertInteger(v ? 1 : 0, source_type, target_type);
      CannotCast(30051, source_type, target_type);
    }
    case bftBlob:
    case bftBytes:
    case bftVarBytes:
      // Raw bytes convert only to their own type.
      if (target_type == source_type && size >= 0) return Bytes(p, static_cast<size_t>(size));
      CannotCast(30051, source_type, target_type);
    default:
      // Source types without an explicit case above, but below bftBFile, end here.
      CannotCast(30052, source_type, target_type);
  }
}

namespace {

// Maps a three-way integer result from the locale and extended routines to a CompareResult.
CompareResult FromSign(int c) { return c < 0 ? cmprLower : (c > 0 ? cmprGreater : cmprEqual); }

template <typename T>
CompareResult Order(T a, T b) {
  return a == b ? cmprEqual : (a < b ? cmprLower : cmprGreater);
}

// Floats: a NaN is not equal to anything and sorts as greater.
template <typename T>
CompareResult FloatOrder(T a, T b) {
  if (a == b) return cmprEqual;
  // If either side is NaN, both tests fail and the result is cmprGreater, whichever side holds the
  // NaN.
  return a < b ? cmprLower : cmprGreater;
}

int32_t CharCount(size_t length, int32_t char_count) {
  // char_count limits both sides to a prefix, and a negative value means the whole text: with
  // lengths 10 and 4, char_count 3 compares 3 characters on each side, while -1 compares 10
  // against 4.
  if (char_count >= 0 && static_cast<size_t>(char_count) < length) return char_count;
  return static_cast<int32_t>(length);
}

// Both buffers hold values of `type`.
CompareResult CompareSameType(const uint8_t* l, const uint8_t* r, BaseFieldType type,
                              bool case_insensitive, int32_t char_count, int32_t left_size,
                              int32_t right_size) {
  switch (type) {
    case bftChar:
    case bftVarchar:
    case bftBytes: {
      // bftBytes is compared as ANSI text as well, so it stops at its first zero byte.
      int32_t ln = CharCount(AnsiLength(l, left_size), char_count);
      int32_t rn = CharCount(AnsiLength(r, right_size), char_count);
      return FromSign(locale::CompareAnsi(reinterpret_cast<const char*>(l), ln,
                                          reinterpret_cast<const char*>(r), rn, case_insensitive));
    }
    case bftWideChar:
    case bftWideVarchar: {
      int32_t ln = CharCount(WideLength(l, left_size), char_count);
      int32_t rn = CharCount(WideLength(r, right_size), char_count);
      // The buffers may be unaligned (record buffers); copy short texts to aligned storage.
      char16_t lbuf[128], rbuf[128];
      std::u16string lheap, rheap;
      const char16_t* lp = lbuf;
      const char16_t* rp = rbuf;
      // Texts of up to 128 units use the stack, and longer ones get a heap copy. The copies are
      // not terminated, because CompareWide receives the lengths.
      if (ln <= 128) {
        std::memcpy(lbuf, l, static_cast<size_t>(ln) * 2);
      } else {
        lheap.assign(static_cast<size_t>(ln), u'\0');
        std::memcpy(lheap.data(), l, static_cast<size_t>(ln) * 2);
        lp = lheap.data();
      }
      if (rn <= 128) {
        std::memcpy(rbuf, r, static_cast<size_t>(rn) * 2);
      } else {
        rheap.assign(static_cast<size_t>(rn), u'\0');
        std::memcpy(rheap.data(), r, static_cast<size_t>(rn) * 2);
        rp = rheap.data();
      }
      return FromSign(locale::CompareWide(lp, ln, rp, rn, case_insensitive));
    }
    case bftSignedInt8:
      return Order(static_cast<int8_t>(l[0]), static_cast<int8_t>(r[0]));
    case bftSignedInt16:
      return Order(LoadLE<int16_t>(l), LoadLE<int16_t>(r));
    case bftSignedInt32:
      return Order(LoadLE<int32_t>(l), LoadLE<int32_t>(r));
    case bftSignedInt64: {
      // High halves signed, then low halves unsigned: the same as signed 64-bit order.
      return Order(LoadLE<int64_t>(l), LoadLE<int64_t>(r));
    }
    case bftUnsignedInt8:
      return Order(l[0], r[0]);
    case bftUnsignedInt16:
      return Order(LoadLE<uint16_t>(l), LoadLE<uint16_t>(r));
    case bftUnsignedInt32:
      return Order(LoadLE<uint32_t>(l), LoadLE<uint32_t>(r));
    case bftSingle:
      return FloatOrder(LoadLE<float>(l), LoadLE<float>(r));
    case bftDouble:
    case bftCurrency:
      return FloatOrder(LoadLE<double>(l), LoadLE<double>(r));
    case bftExtended: {
      bool unordered = false;
      int c = CompareExtended(l, r, &unordered);
      // An unordered pair, with a NaN on either side, sorts as greater, the same as FloatOrder.
      return unordered ? cmprGreater : FromSign(c);
    }
    case bftDate:
    case bftTime:
      return Order(LoadLE<int32_t>(l), LoadLE<int32_t>(r));
    case bftDateTime: {
      CompareResult c = Order(LoadLE<int32_t>(l), LoadLE<int32_t>(r));
      // When the dates tie, the time half decides.
      return c != cmprEqual ? c : Order(LoadLE<int32_t>(l + 4), LoadLE<int32_t>(r + 4));
    }
    case bftLogical: {
      bool a = LoadLE<int16_t>(l) != 0, b = LoadLE<int16_t>(r) != 0;
      // False sorts before true.
      return a == b ? cmprEqual : (a ? cmprGreater : cmprLower);
    }
    default:
      // Types without a case here, bftBlob among them, are refused.
      throw EngineException(value_error::kCompareUnknownType, "Unknown DataType: '%s'", {BaseFieldTypeToSQLName(type)});
  }
}

}  // namespace

CompareResult CompareValueBuffers(const void* left, const void* right, BaseFieldType left_type,
                                  BaseFieldType right_type, bool left_is_null, bool right_is_null,
                                  bool case_insensitive, int32_t char_count, int32_t left_size,
                                  int32_t right_size) {
  // Nulls are settled from the flags alone, before any pointer or type check, and two nulls are
  // reported as cmprBothNull rather than equal.
  if (left_is_null && right_is_null) return cmprBothNull;
  if (left_is_null) return cmprLeftNull;
  if (right_is_null) return cmprRightNull;
  const uint8_t* l = static_cast<const uint8_t*>(left);
  const uint8_t* r = static_cast<const uint8_t*>(right);
  // Equal non-clob types compare in place. Clobs continue below, because CompareSameType has no
  // clob case and the table maps Clob with Clob to Ch and WideClob with WideClob to WideChar.
  if (left_type == right_type && left_type != bftClob && left_type != bftWideClob) {
    if (l == nullptr || r == nullptr) throw EngineException(value_error::kCompareNull, "Value is Null");
    return CompareSameType(l, r, left_type, case_insensitive, char_count, left_size, right_size);
  }
  // prefer_date is true, so a string compared against a date type is parsed as a date instead of
  // compared as text.
  BaseFieldType common = GetResultDataType(left_type, right_type, true);
  if (common == bftUnknown) {
    throw EngineException(value_error::kIncompatibleCompare, "Cannot compare Incompatible DataTypes: '%s' and '%s'",
                          {BaseFieldTypeToSQLName(left_type), BaseFieldTypeToSQLName(right_type)});
  }
  if (l == nullptr || r == nullptr) throw EngineException(value_error::kCompareNull, "Value is Null");
  std::vector<uint8_t> lconv, rconv;
  // Only a side whose type differs from the common type is converted, and its size becomes the
  // converted buffer's length. The vectors stay alive until the comparison below returns.
  if (left_type != common) {
    lconv = ConvertValueBuffer(l, left_size, left_type, common);
    l = lconv.data();
    left_size = static_cast<int32_t>(lconv.size());
  }
  if (right_type != common) {
    rconv = ConvertValueBuffer(r, right_size, right_type, common);
    r = rconv.data();
    right_size = static_cast<int32_t>(rconv.size());
  }
  // Example: a Varchar against a SignedInt32 gets the common type Varchar from the table, so the
  // integer is formatted as text and the two compare as strings.
  return CompareSameType(l, r, common, case_insensitive, char_count, left_size, right_size);
}

}  // namespace engine
