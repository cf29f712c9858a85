/*
 * Converts between floating date-times and text under a date format. The text constructor splits a
 * format into tokens, taking the longest token name, quoted literals and runs of other characters.
 * ToString decodes the value and appends each token's field. ToDate walks the same tokens, taking
 * a fixed or one-to-two digit width from the input per field. GetStringMaxSize and GetDataType
 * derive the output width and the value kind from the token list. Token type values index
 * kTokenNames, so the enum order and this table must agree.
 */
#include "engine/types/date_formater.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/value_errors.h"

namespace engine {

namespace {

// The extra last entry lets DateFormatTypeName name dfText, while LookUpTokenName stops before it.
constexpr int kTokenNameCount = 26;  // dfYYYY .. dfAMPM; dfText has no name in a format
constexpr std::string_view kTokenNames[kTokenNameCount + 1] = {
    "YYYY", "YY",  "YEAR", "Q",  "MONTH", "MON", "MM",   "M",    "RM",
    "DDD",  "DD",  "DAY",  "DY", "DW",    "D",   "HH12", "HH24", "HH",
    "H12",  "H24", "H",    "NN", "N",     "SS",  "S",    "AMPM", "Text"};

constexpr const char* kRomanMonths[12] = {"I",   "II",   "III", "IV", "V",  "VI",
                                          "VII", "VIII", "IX",  "X",  "XI", "XII"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Finds the token whose name equals `candidate` upper-cased; -1 when none.
int LookUpTokenName(std::string_view candidate) {
  // Matching ignores ASCII case: "yyyy" and "YyYy" both find YYYY.
  std::string upper(candidate);
  for (char& c : upper) c = AsciiUpper(c);
  for (int i = 0; i < kTokenNameCount; ++i) {
    if (kTokenNames[i] == upper) return i;
  }
  return -1;
}

// At least `digits` digits, zero-padded on the left (after a minus sign).
std::string Padded(int value, int digits) {
  // The negation is done in 64 bits so the smallest int does not overflow. Padded(-5, 3) gives
  // "-005", and longer values are never cut: Padded(12345, 4) gives "12345".
  std::string text = std::to_string(value < 0 ? -static_cast<int64_t>(value) : value);
  if (text.size() < static_cast<size_t>(digits)) text.insert(0, digits - text.size(), '0');
  return value < 0 ? "-" + text : text;
}

[[noreturn]] void ThrowUnknownDateFormatType() {
  throw EngineException(kErrUnknownDateFormatType, "Unknown DateFormatType");
}

std::string Plain(int value) { return std::to_string(value); }

// The first `max_chars` characters of a UTF-8 text. Locale names are cut to the size the format
// promises (GetStringMaxSize): some locales abbreviate with a period ("tirs.").
std::string CutChars(std::string text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Counts characters by skipping UTF-8 continuation bytes (top bits 10). It cuts at the lead
    // byte of the character past the limit: "tirs." with 3 gives "tir".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// The calendar and clock fields of a floating date-time. Its whole days are counted toward minus
// infinity, as the engine's date conversions count them, so that a date-time before 1899-12-30
// keeps a time of day that runs forward from midnight (-0.75 is 1899-12-29 06:00).
struct DateTimeParts {
  int year, month, day, hour, minute, second;
  int32_t engine_date;
};

DateTimeParts Decode(double date_time) {
  // NaN, infinities and magnitudes over 3,000,000 days are rejected before any integer cast.
  if (!std::isfinite(date_time) || std::fabs(date_time) > 3.0e6) {
    throw ConvertError("Invalid floating point date-time value");
  }
  // floor keeps the time of day positive for negative values: -0.75 gives whole -1 and fraction
  // 0.25, that is 21,600,000 ms or 06:00.
  double whole = std::floor(date_time);
  int64_t ms = static_cast<int64_t>(std::nearbyint((date_time - whole) * kMSecsPerDay));
  int32_t engine_date = static_cast<int32_t>(whole) + kDateDelta;
  // A fraction such as 0.9999999999 rounds to 86,400,000 ms, which becomes 00:00 of the next day.
  if (ms >= kMSecsPerDay) {  // rounding reached the next midnight
    ms -= kMSecsPerDay;
    ++engine_date;
  }
  DateTimeParts p{};
  p.engine_date = engine_date;
  DecodeEngineDate(engine_date, &p.year, &p.month, &p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  return p;
}

// Day of the week, 1 = Monday .. 7 = Sunday (0001-01-01, engine day 1, was a Monday).
int DayOfWeek(int32_t engine_date) {
  // C++ % keeps the dividend's sign, so negatives are corrected. Engine day 8 gives 0, Monday;
  // engine day 0 gives -1, then 6, then 7, Sunday.
  int64_t r = (static_cast<int64_t>(engine_date) - 1) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

int DayOfYear(const DateTimeParts& p) {
  int32_t first = 0;
  // When January 1 of the year cannot be encoded, the engine day number itself is returned.
  if (!EncodeEngineDate(p.year, 1, 1, &first)) return p.engine_date;
  return static_cast<int>(p.engine_date - first) + 1;
}

// Reads `count` characters at `*pos` as a decimal number and moves past them (also when they
// are not all there, as a substring copy would).
int ReadNumber(std::string_view text, size_t* pos, size_t count) {
  // substr stops at the end of the text, so short input gives fewer digits. Empty or non-digit
  // input raises ConvertError.
  std::string_view digits = *pos < text.size() ? text.substr(*pos, count) : std::string_view();
  *pos += count;
  bool ok = !digits.empty();
  int value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok) throw ConvertError("'" + std::string(digits) + "' is not a valid integer value");
  return value;
}

// One or two digits: two when the character after the first one is a digit.
int ReadShortNumber(std::string_view text, size_t* pos) {
  // "7/3" at position 0 reads one digit; "12/3" reads two.
  size_t count = (*pos + 1 < text.size() && IsDigit(text[*pos + 1])) ? 2 : 1;
  return ReadNumber(text, pos, count);
}

}  // namespace

std::string_view DateFormatTypeName(DateFormatType type) {
  // Values past dfText give "Unknown" instead of indexing beyond the table.
  if (type > dfText) return "Unknown";
  return kTokenNames[type];
}

DateFormater::DateFormater(std::vector<DateFormatToken> tokens) : date_format_(std::move(tokens)) {}

DateFormater::DateFormater(std::string_view format) {
  std::string text;
  auto flush_text = [&] {
    if (!text.empty()) {
      date_format_.push_back({dfText, std::move(text)});
      text.clear();
    }
  };
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    // Text up to the matching quote of the same kind is literal, and an unterminated quote runs to
    // the end. Two adjacent quotes add an empty text token.
    if (c == '\'' || c == '"') {
      flush_text();
      size_t end = format.find(c, i + 1);
      if (end == std::string_view::npos) end = format.size();
      date_format_.push_back({dfText, std::string(format.substr(i + 1, end - i - 1))});
      i = end < format.size() ? end + 1 : end;
      continue;
    }
    // The longest name wins, up to 5 characters. "MONTH" beats "MON" and "M", and "MMDD" splits
    // into MM then DD.
    size_t longest = std::min<size_t>(5, format.size() - i);
    int found = -1;
    size_t length = 0;
    for (size_t len = longest; len >= 1 && found < 0; --len) {
      found = LookUpTokenName(format.substr(i, len));
      length = len;
    }
    if (found < 0) {
      // Unmatched characters collect into one pending text token, pushed before the next field
      // token or at the end.
      text += c;
      ++i;
      continue;
    }
    flush_text();
    date_format_.push_back(
        {static_cast<DateFormatType>(found), std::string(format.substr(i, length))});
    i += length;
  }
  flush_text();
}

std::string DateFormater::ToString(double date_time) const {
  DateTimeParts p = Decode(date_time);
  std::string out;
  for (const DateFormatToken& token : date_format_) {
    switch (token.type) {
      case dfYYYY:
      case dfYEAR:
        out += Padded(p.year, 4);
        break;
      case dfYY:
        // 2024 prints "24" and 2005 prints "05".
        out += Padded(p.year % 100, 2);
        break;
      case dfQ:
        out += Plain((p.month - 1) / 3 + 1);
        break;
      case dfMONTH:
        out += CutChars(locale::MonthName(p.month, /*abbreviated=*/false), 9);
        break;
      case dfMON:
        out += CutChars(locale::MonthName(p.month, /*abbreviated=*/true), 3);
        break;
      case dfMM:
        out += Padded(p.month, 2);
        break;
      case dfM:
        out += Plain(p.month);
        break;
      case dfRM:
        out += kRomanMonths[p.month - 1];
        break;
      case dfDDD:
        out += CutChars(locale::DayName(DayOfWeek(p.engine_date), /*abbreviated=*/true), 3);
        break;
      case dfDD:
        out += Padded(p.day, 2);
        break;
      case dfDAY:
        out += CutChars(locale::DayName(DayOfWeek(p.engine_date), /*abbreviated=*/false), 12);
        break;
      case dfDY:
        out += Plain(DayOfYear(p));
        break;
      case dfDW:
        out += Plain(DayOfWeek(p.engine_date));
        break;
      case dfD:
        out += Plain(p.day);
        break;
      case dfHH12:
      case dfHH:
        // HH and HH12 print hour % 12, so both noon and midnight print "00", and 13:00 prints
        // "01".
        out += Padded(p.hour % 12, 2);
        break;
      case dfHH24:
        out += Padded(p.hour, 2);
        break;
      case dfH12:
      case dfH:
        out += Plain(p.hour % 12);
        break;
      case dfH24:
        out += Plain(p.hour);
        break;
      case dfNN:
        out += Padded(p.minute, 2);
        break;
      case dfN:
        out += Plain(p.minute);
        break;
      case dfSS:
        out += Padded(p.second, 2);
        break;
      case dfS:
        out += Plain(p.second);
        break;
      case dfAMPM:
        // Hours 12 to 23 are PM.
        out += p.hour > 11 ? "PM" : "AM";
        break;
      case dfText:
        out += token.text;
        break;
      default:
        // Reached only by type values outside the enum, which the token-vector constructor can
        // hold.
        ThrowUnknownDateFormatType();
    }
  }
  return out;
}

double DateFormater::ToDate(std::string_view text) const {
  // A field that the format does not contain stays 0.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  enum { kNoMeridiem, kAM, kPM } meridiem = kNoMeridiem;
  size_t pos = 0;
  for (const DateFormatToken& token : date_format_) {
    switch (token.type) {
      case dfYYYY:
      case dfYEAR:
        year = ReadNumber(text, &pos, 4);
        break;
      case dfYY:
        year = 1900 + ReadNumber(text, &pos, 2);
        // Pivot: 00–29 read as 2000–2029, 30–99 as 1930–1999.
        if (year < 1930) year += 100;
        break;
      case dfQ:
        // A quarter gives its first month: quarter 3 is month 7.
        month = (ReadNumber(text, &pos, 1) - 1) * 3 + 1;
        break;
      case dfMM:
        month = ReadNumber(text, &pos, 2);
        break;
      case dfDD:
        day = ReadNumber(text, &pos, 2);
        break;
      case dfHH24:
        hour = ReadNumber(text, &pos, 2);
        break;
      case dfNN:
        minute = ReadNumber(text, &pos, 2);
        break;
      case dfSS:
        second = ReadNumber(text, &pos, 2);
        break;
      case dfM:
        month = ReadShortNumber(text, &pos);
        break;
      case dfD:
        day = ReadShortNumber(text, &pos);
        break;
      case dfHH12:
      case dfHH:
      case dfH24:
        hour = ReadShortNumber(text, &pos);
        break;
      case dfN:
        minute = ReadShortNumber(text, &pos);
        break;
      case dfS:
        second = ReadShortNumber(text, &pos);
        break;
      case dfAMPM: {
        // Takes two characters, compared case-insensitively to AM or PM.
        std::string word(pos < text.size() ? text.substr(pos, 2) : std::string_view());
        pos += 2;
        std::string upper = word;
        for (char& c : upper) c = AsciiUpper(c);
        if (upper == "PM") {
          meridiem = kPM;
        } else if (upper == "AM") {
          meridiem = kAM;
        } else {
          throw EngineException(value_error::kAmPmWordExpected, "AM/PM word expected, but '%s' found", {word});
        }
        break;
      }
      case dfText:
      case dfMONTH:
      case dfMON:
      case dfRM:
      case dfDDD:
      case dfDAY:
      case dfDY:
      case dfDW:
      case dfH12:
      case dfH:
        // These tokens give no value and skip as many input characters as the token's spelling in
        // the format. "MONTH" skips 5 characters whatever the month name's length.
        pos += token.text.size();
        break;
      default:
        ThrowUnknownDateFormatType();
    }
  }
  // A 12-hour clock reads 12 (or 00) PM as noon and 12 AM as midnight.
  if (meridiem == kPM && hour < 12) hour += 12;
  if (meridiem == kAM && hour == 12) hour = 0;

  // Out-of-range clock fields are rejected before anything is encoded.
  if (hour > 23 || minute > 59 || second > 59) {
    throw ConvertError("Invalid argument to time encode");
  }
  double time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0) / kMSecsPerDay;
  // Without a full date only the time is returned: "13:30" under "HH24:NN" gives 0.5625.
  if (year == 0 || month == 0 || day == 0) return time;
  int32_t engine_date = 0;
  if (!EncodeEngineDate(year, month, day, &engine_date)) {
    throw ConvertError("Invalid argument to date encode");
  }
  return EngineDateToDateTime(engine_date) + time;
}

int32_t DateFormater::GetStringMaxSize() const {
  // Every token not listed counts 2, including the one-digit ones and AMPM. "DD/MM/YYYY" gives
  // 2+1+2+1+4 = 10.
  int32_t size = 0;
  for (const DateFormatToken& token : date_format_) {
    switch (token.type) {
      case dfYYYY:
      case dfYEAR:
      case dfRM:
      case dfDY:
        size += 4;
        break;
      case dfQ:
        size += 1;
        break;
      case dfMONTH:
        size += 9;
        break;
      case dfMON:
      case dfDDD:
        size += 3;
        break;
      case dfDAY:
        size += 12;
        break;
      case dfText:
        size += static_cast<int32_t>(token.text.size());
        break;
      default:
        size += 2;
        break;
    }
  }
  return size;
}

AdvancedFieldType DateFormater::GetDataType() const {
  bool any_date = false;
  bool any_time = false;
  for (const DateFormatToken& token : date_format_) {
    if (token.type == dfText) continue;
    // Relies on the enum order: types up to dfD are date fields and later ones are time fields.
    // "HH24:NN" gives aftTime, while text only, or a mix, gives aftDateTime.
    if (token.type <= dfD) {
      any_date = true;
    } else {
      any_time = true;
    }
  }
  if (any_date && !any_time) return aftDate;
  if (any_time && !any_date) return aftTime;
  return aftDateTime;
}

std::string DateFormater::DebugGetTotenList() const {
  std::string out;
  int number = 1;
  // One line per token, numbered from 1, such as "1 <dfYYYY> = 'yyyy'".
  for (const DateFormatToken& token : date_format_) {
    out += std::to_string(number++);
    out += " <df";
    out += DateFormatTypeName(token.type);
    out += "> = '";
    out += token.text;
    out += "'\n";
  }
  return out;
}

}  // namespace engine
