// Value encodings of the storage types, their conversions and their comparison.
//
// Encodings (little-endian, stored in records, index keys and value streams: do not change):
// integers two's complement / unsigned of their width; bftSingle / bftDouble IEEE binary32 /
// binary64; bftExtended the x87 80-bit format (64-bit mantissa with explicit integer bit, 15-bit
// biased exponent, sign); bftDate / bftTime int32 engine date / time; bftDateTime the date then
// the time; bftLogical int16 (true written as -1); bftCurrency binary64 holding the amount;
// strings zero-terminated ANSI (Windows-1252) or UTF-16LE; bftClob / bftWideClob the text without
// a terminator; bftBlob in a value holder a zero-terminated byte string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/types/field_types.h"

namespace engine {

inline constexpr int kExtendedSize = 10;

// Exact conversions between IEEE binary64 and the 80-bit extended encoding. Extended to double
// rounds to nearest, ties to even (overflow gives infinity, tiny values become subnormal or 0).
void DoubleToExtended(double value, uint8_t out[kExtendedSize]);
double ExtendedToDouble(const uint8_t in[kExtendedSize]);
// Exact for every int64.
void Int64ToExtended(int64_t value, uint8_t out[kExtendedSize]);
// Truncates toward zero; values outside int64 give the int64 minimum (the x87 "integer
// indefinite"), NaN as well.
int64_t ExtendedToInt64Trunc(const uint8_t in[kExtendedSize]);
// Through the host's long double (exact where it is the x87 format, rounded elsewhere).
void LongDoubleToExtended(long double value, uint8_t out[kExtendedSize]);
long double ExtendedToLongDouble(const uint8_t in[kExtendedSize]);
// Reads a decimal floating text with "." as the point ([sign] digits [. digits] [e [sign] digits],
// at least one digit in the mantissa, nothing around it) as the nearest long double, ties to
// even, whatever the C library's locale. Values beyond the largest long double give infinity,
// values below the smallest subnormal half give zero. Returns false when the text does not
// have that form.
bool DecimalTextToLongDouble(std::string_view text, long double* value);
// Numeric order of two extended values: <0, 0, >0; `unordered` is set when either is a NaN.
int CompareExtended(const uint8_t a[kExtendedSize], const uint8_t b[kExtendedSize],
                    bool* unordered);

// The common type of two operands (bftUnknown when incompatible). With `prefer_date` a string
// type paired with a date/time type gives the date/time type.
BaseFieldType GetResultDataType(BaseFieldType left, BaseFieldType right, bool prefer_date);
AdvancedFieldType GetResultAdvancedDataType(AdvancedFieldType left, AdvancedFieldType right,
                                            bool prefer_date);

// Converts `size` bytes of a `source_type` value to the `target_type` encoding, into a new
// buffer. Raises 30051 / 30052 "Cannot cast from '%s' to '%s'" for unsupported pairs and
// ConvertError for text that does not parse.
std::vector<uint8_t> ConvertValueBuffer(const void* source, int32_t size, BaseFieldType source_type,
                                        BaseFieldType target_type);

// Compares two values given as buffers. `left_size` / `right_size` are the byte counts of the
// buffers (needed for bftClob / bftWideClob and to bound string reads; -1 = the value's fixed
// size or up to the terminating zero). `char_count` is -1 for whole strings, or n to compare
// only the first n characters. Allocates nothing when both types are equal, except for strings
// longer than the stack buffers of the collation (over 128 characters).
CompareResult CompareValueBuffers(const void* left, const void* right, BaseFieldType left_type,
                                  BaseFieldType right_type, bool left_is_null, bool right_is_null,
                                  bool case_insensitive, int32_t char_count, int32_t left_size = -1,
                                  int32_t right_size = -1);

}  // namespace engine
