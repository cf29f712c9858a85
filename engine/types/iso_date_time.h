// The one reader of ISO 8601 date and time texts ("YYYY-MM-DD", "HH:MM:SS[.fff]",
// "YYYY-MM-DD HH:MM:SS") into engine dates (days, 0001-01-01 = 1) and times (milliseconds since
// midnight). Its callers differ only in how much of the form they accept, which an IsoForm says:
//   kSqlIsoForm         DATE / TIME / TIMESTAMP literals of SQL: exactly "YYYY-MM-DD",
//                       "HH:MM:SS", "YYYY-MM-DD HH:MM:SS".
//   kCsvIsoForm         dbtool's CSV values: 'T' or one blank between date and time, a fraction
//                       of 1 to 9 digits, a date-time may be a time alone (no-date value).
//   kConversionIsoForm  text converted to a date or time value: any one non-digit character
//                       between the groups (and one may end the text), a date-time may be a date
//                       alone (midnight), no fraction; what does not read falls back to the
//                       locale's forms.
// Nothing here allocates or depends on the process locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine {

// What a text is, read against a form.
//   kOk                     read; the outputs are set.
//   kNotTheForm             not the digits and separators of the form.
//   kNoSuchValue            the form, but no such day or time of day (2023-02-29, 24:00:00).
//   kFinerThanMilliseconds  a time whose fraction has non-zero digits past the third, which an
//                           engine time cannot hold (never rounded).
// The outputs are left as they were unless kOk.
enum class IsoParse : uint8_t { kOk, kNotTheForm, kNoSuchValue, kFinerThanMilliseconds };

struct IsoForm {
  // false: '-' between the date's groups and ':' between the time's. true: any one character
  // that is not a digit between any two groups, and one such character may follow the last.
  bool any_separator = false;
  // The characters allowed between a date-time's date and time (any_separator: any non-digit).
  std::string_view date_time_separators = " ";
  // Most fraction digits after the seconds' '.', 0 for none.
  uint8_t max_fraction_digits = 0;
  // A date-time may be a date alone (its time is midnight).
  bool date_alone = false;
  // A date-time may be a time alone (its date is NullDateValue): text whose third character is
  // ':' is read as a time.
  bool time_alone = false;
};

inline constexpr IsoForm kSqlIsoForm{};
inline constexpr IsoForm kCsvIsoForm{false, "T ", 9, false, true};
inline constexpr IsoForm kConversionIsoForm{true, "", 0, true, false};

// The largest number of fraction digits any form reads (nanoseconds).
inline constexpr uint8_t kMaxIsoFractionDigits = 9;

IsoParse ParseIsoDate(std::string_view text, const IsoForm& form, int32_t* date);
IsoParse ParseIsoTime(std::string_view text, const IsoForm& form, int32_t* time);
// kNotTheForm when either part is not the form, else kNoSuchValue when either part is no such
// value, else the time's result.
IsoParse ParseIsoDateTime(std::string_view text, const IsoForm& form, int32_t* date, int32_t* time);

}  // namespace engine
