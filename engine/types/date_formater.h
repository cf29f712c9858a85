// The date format model behind the SQL date functions (TO_CHAR / TO_DATE style formats).
//
// A format such as "DD.MM.YYYY HH24:NN" is cut once into tokens; the tokens then format a
// floating date-time (days since 1899-12-30, fraction = time of day) as text, parse text back
// into a floating date-time, give the longest text a format can produce and tell whether the
// format describes a date, a time or both.
//
// Tokenising: the format is read left to right. A single or double quote starts a literal that
// runs to the next quote of the same kind (or to the end of the format); its inner text becomes
// one dfText token. Elsewhere the longest token name (5 characters down to 1, compared
// upper-cased, in the order of DateFormatType) wins; characters that start no token gather into a
// dfText token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/field_types.h"

namespace engine {

// Kind of one format token. The token names recognised in a format are these names without the
// "df" prefix, searched in this order.
enum DateFormatType : uint8_t {
  dfYYYY = 0,
  dfYY = 1,
  dfYEAR = 2,
  dfQ = 3,
  dfMONTH = 4,
  dfMON = 5,
  dfMM = 6,
  dfM = 7,
  dfRM = 8,
  dfDDD = 9,
  dfDD = 10,
  dfDAY = 11,
  dfDY = 12,
  dfDW = 13,
  dfD = 14,
  dfHH12 = 15,
  dfHH24 = 16,
  dfHH = 17,
  dfH12 = 18,
  dfH24 = 19,
  dfH = 20,
  dfNN = 21,
  dfN = 22,
  dfSS = 23,
  dfS = 24,
  dfAMPM = 25,
  dfText = 26,
};

// One token: its kind and the text of the format it was cut from (as written, not upper-cased;
// for a literal, the literal's text).
struct DateFormatToken {
  DateFormatType type;
  std::string text;
};

class DateFormater {
 public:
  // Tokenises `format`.
  explicit DateFormater(std::string_view format);
  // Uses the given tokens as they are (no tokenising).
  explicit DateFormater(std::vector<DateFormatToken> tokens);

  // Formats a floating date-time. Month and day names come from the process locale, cut to the
  // sizes GetStringMaxSize counts for them (3, 9, 3 and 12 characters). Raises
  // kErrUnknownDateFormatType "Unknown DateFormatType" for a token kind outside the enumeration
  // (ToDate too).
  std::string ToString(double date_time) const;

  // Parses `text` by the format and returns the floating date-time. When the format leaves the
  // year, month or day unset the date part is 1899-12-30 (0). Raises 30129 for a bad AM/PM
  // word and ConvertError for digits that are missing or a date or time that does not exist.
  double ToDate(std::string_view text) const;

  // The longest text ToString can produce, in characters.
  int32_t GetStringMaxSize() const;

  // aftDate when every non-literal token is a date token, aftTime when every one is a time
  // token, aftDateTime otherwise (also for a format of literals only).
  AdvancedFieldType GetDataType() const;

  // The tokens one per line: "<n> <df<NAME>> = '<text>'", numbered from 1; literals show as
  // "<n> <dfText> = '<text>'".
  std::string DebugGetTotenList() const;

  const std::vector<DateFormatToken>& Tokens() const { return date_format_; }

 private:
  std::vector<DateFormatToken> date_format_;
};

// The token name of a token kind without the "df" prefix ("YYYY", ..., "AMPM", "Text").
std::string_view DateFormatTypeName(DateFormatType type);

}  // namespace engine
