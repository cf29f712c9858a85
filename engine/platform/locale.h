// The engine's locale layer over ICU: locale-aware string ordering (string sort, optional
// ignore-case) for ANSI and UTF-16 text, the ANSI code page (Windows-1252) conversions, and the
// locale's date, time, number and currency texts.
//
// The process locale comes from LC_ALL, LC_COLLATE or LANG (the first one set, "C" and "POSIX"
// counting as unset), falling back to da_DK. Tests pin a locale with ScopedLocale. Index order and
// value comparison use the same routines, so the locale of a process must not change while it
// has databases open.
//
// All routines are thread-safe; SetLocale must not run concurrently with other calls.
//
// Failures are EngineException with one of the codes below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/error_codes.h"

namespace engine {
namespace locale {

// Native error codes of the locale layer: engine/platform/error_codes.h (namespace locale).

// The current locale name in ICU form, e.g. "da_DK".
std::string LocaleName();
// Switches the process locale. An empty name re-reads the environment.
void SetLocale(std::string_view name);

// Pins a locale for a scope (tests); restores the previous one afterwards.
class ScopedLocale {
 public:
  explicit ScopedLocale(std::string_view name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::string previous_;
};

// --- Ordering (string sort: punctuation is significant; lower case sorts before upper case at
// equal letters). Results are <0, 0 or >0. A length of -1 means "up to the terminating zero".

// ANSI (Windows-1252) text.
int CompareAnsi(const char* left, int32_t left_length, const char* right, int32_t right_length,
                bool ignore_case);
// UTF-16 text.
int CompareWide(const char16_t* left, int32_t left_length, const char16_t* right,
                int32_t right_length, bool ignore_case);
// Sort prefixes: the start of a text's order as up to 8 bytes, for sorting many texts with few
// collator calls. Byte i stands for character i by its primary weight (0 past the end of the
// text); the return value is how many leading bytes are known: the prefix stops before the first
// character whose weight depends on its neighbours or is not a single weight of its own (outside
// printable ASCII, in a contraction or expansion of the locale made of ASCII characters, or
// ignorable), and before a character outside ASCII as many characters earlier as a mapping
// through it may reach; the bytes not known are left 0. Two texts whose prefixes differ at a byte known in both compare as the prefixes do
// (bytewise, unsigned) with CompareAnsi / CompareWide, with or without ignore-case: a primary
// difference decides before case or accents. Nothing is told otherwise.
int32_t AnsiSortPrefix(const char* text, int32_t length, uint8_t prefix[8]);
int32_t WideSortPrefix(const char16_t* text, int32_t length, uint8_t prefix[8]);
// The collator itself, without fast paths (used to verify them).
int CompareWideCollator(const char16_t* left, int32_t left_length, const char16_t* right,
                        int32_t right_length, bool ignore_case);

// --- Code page conversions. ANSI is Windows-1252; characters it cannot represent become '?'.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
// The UTF-16 code unit of one ANSI byte.
char16_t AnsiCharToWide(uint8_t c);

// --- Locale texts (UTF-8). Date-times are floating date-times (days since 1899-12-30, fraction =
// time of day), formatted without time zone shifts.

// The decimal separator of the locale ("," for da_DK, "." for en_US).
std::string DecimalSeparator();
// Short date text, e.g. "31.12.2024" (da_DK) or "12/31/24" (en_US).
std::string FormatDate(double date_time);
// Time text with seconds.
std::string FormatTime(double date_time);
// Short date, a blank, time with seconds; the time is left out when it is midnight.
std::string FormatDateTime(double date_time);
// Parse the locale's date, time and date-time texts; false when the text does not parse whole.
bool ParseDate(std::string_view text, double* date_time);
bool ParseTime(std::string_view text, double* date_time);
bool ParseDateTime(std::string_view text, double* date_time);
// Currency amount as text: up to four decimals with the locale's decimal separator, no
// grouping and no symbol.
std::string FormatCurrency(double amount);
// Parses an amount written with the locale's decimal separator (optional sign, digits,
// optional fraction); false when the text does not parse whole.
bool ParseCurrency(std::string_view text, double* amount);
// Month (1..12) and day-of-week (1 = Monday .. 7 = Sunday) names of the locale.
std::string MonthName(int month, bool abbreviated);
std::string DayName(int day_of_week, bool abbreviated);

}  // namespace locale
}  // namespace engine
