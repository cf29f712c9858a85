/*
 * Tests the ISO date and time reader under its three forms (SQL, CSV and conversion), plus the
 * strict UTF-8 helpers. One table drives ParseIsoDate, ParseIsoTime and ParseIsoDateTime. Each row
 * names the form and the expected IsoParse result, and rows that succeed also give the expected
 * date and millisecond time. The outputs are preset to -7 so the test can see that a refused text
 * leaves them unwritten. The UTF-8 part checks the offset where FindInvalidUtf8 stops, and that
 * AppendUtf8 and DecodeUtf8Char invert each other.
 */
#include "engine/types/iso_date_time.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/types/field_types.h"
#include "engine/types/utf8.h"

namespace engine {
namespace {

// Lets the table hold a form as a plain enum value; FormOf maps each value to its IsoForm
// constant.
enum FormName { kSql, kCsv, kConversion };

// The default branch serves kConversion.
const IsoForm& FormOf(FormName name) {
  switch (name) {
    case kSql:
      return kSqlIsoForm;
    case kCsv:
      return kCsvIsoForm;
    default:
      return kConversionIsoForm;
  }
}

// Uses EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
// functions returning void. A date that does not exist is therefore recorded as a non-fatal
// failure.
int32_t Day(int year, int month, int day) {
  int32_t date = 0;
  EXPECT_TRUE(EncodeEngineDate(year, month, day, &date));
  return date;
}

// One reader, three forms: what each form takes and refuses, and how it refuses.
TEST(IsoDateTimeTest, EachFormReadsItsOwnTexts) {
  enum What { kDate, kTime, kDateTime };
  struct Case {
    What what;
    FormName form;
    const char* text;
    IsoParse result;
    int32_t date;  // engine date, or y*10000+m*100+d to encode (0 = none)
    int32_t time;
  };
  // Shape is checked before the calendar. "2023-02-29T10:11:1x" gives kNotTheForm although its
  // date does not exist. A missing date wins over sub-millisecond precision:
  // "2023-02-29T10:11:12.0001" gives kNoSuchValue, not kFinerThanMilliseconds. The SQL form wants
  // exact two-digit groups, a single space, no fraction and no trailing text. The CSV form takes a
  // fraction of at most nine digits (ten give kNotTheForm) and 'T' or a space. A bare time is read
  // as a date-time with NullDateValue. The conversion form takes other separators and a date
  // alone.
  const Case cases[] = {
      // Dates.
      {kDate, kSql, "2024-02-29", IsoParse::kOk, 20240229, 0},
      {kDate, kSql, "2023-02-29", IsoParse::kNoSuchValue, 0, 0},
      {kDate, kSql, "2024/02/29", IsoParse::kNotTheForm, 0, 0},
      {kDate, kSql, "2024-2-29", IsoParse::kNotTheForm, 0, 0},
      {kDate, kSql, "2024-02-29 ", IsoParse::kNotTheForm, 0, 0},
      {kDate, kCsv, "0001-01-01", IsoParse::kOk, 10101, 0},
      {kDate, kCsv, "0000-01-01", IsoParse::kNoSuchValue, 0, 0},
      {kDate, kCsv, "20240-01-01", IsoParse::kNotTheForm, 0, 0},
      {kDate, kConversion, "2024/02/29", IsoParse::kOk, 20240229, 0},
      {kDate, kConversion, "2024-02-29x", IsoParse::kOk, 20240229, 0},
      {kDate, kConversion, "2024-02-29  ", IsoParse::kNotTheForm, 0, 0},
      {kDate, kConversion, "2024-0229", IsoParse::kNotTheForm, 0, 0},
      // Times.
      {kTime, kSql, "23:59:59", IsoParse::kOk, 0, 86399000},
      {kTime, kSql, "24:00:00", IsoParse::kNoSuchValue, 0, 0},
      {kTime, kSql, "10:11:12.5", IsoParse::kNotTheForm, 0, 0},
      {kTime, kCsv, "16:13:02.088000", IsoParse::kOk, 0, 58382088},
      {kTime, kCsv, "16:13:02.5", IsoParse::kOk, 0, 58382500},
      {kTime, kCsv, "16:13:02.000000001", IsoParse::kFinerThanMilliseconds, 0, 0},
      {kTime, kCsv, "16:13:02.0000000000", IsoParse::kNotTheForm, 0, 0},
      {kTime, kCsv, "16:13:02.", IsoParse::kNotTheForm, 0, 0},
      {kTime, kCsv, "16:13:02.5x", IsoParse::kNotTheForm, 0, 0},
      {kTime, kCsv, "16:60:02.0001", IsoParse::kNoSuchValue, 0, 0},
      {kTime, kConversion, "10.11.12", IsoParse::kOk, 0, 36672000},
      {kTime, kConversion, "10:11:12.5", IsoParse::kNotTheForm, 0, 0},
      // Date-times.
      {kDateTime, kSql, "2024-02-29 10:11:12", IsoParse::kOk, 20240229, 36672000},
      {kDateTime, kSql, "2024-02-29T10:11:12", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kSql, "2024-02-29", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kSql, "10:11:12", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kCsv, "2024-02-29T10:11:12.250", IsoParse::kOk, 20240229, 36672250},
      {kDateTime, kCsv, "2024-02-29 10:11:12", IsoParse::kOk, 20240229, 36672000},
      {kDateTime, kCsv, "10:11:12", IsoParse::kOk, NullDateValue, 36672000},
      {kDateTime, kCsv, "2024-02-29", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kCsv, "2023-02-29T10:11:12.0001", IsoParse::kNoSuchValue, 0, 0},
      {kDateTime, kCsv, "2024-02-29T10:11:12.0001", IsoParse::kFinerThanMilliseconds, 0, 0},
      {kDateTime, kCsv, "2023-02-29T10:11:1x", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kConversion, "2024-02-29", IsoParse::kOk, 20240229, 0},
      {kDateTime, kConversion, "2024.02.29/10-11-12", IsoParse::kOk, 20240229, 36672000},
      {kDateTime, kConversion, "2024-02-29 10:11", IsoParse::kNotTheForm, 0, 0},
      {kDateTime, kConversion, "2024-02-29 25:11:12", IsoParse::kNoSuchValue, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IsoForm& form = FormOf(c.form);
    // The -7 sentinels stay in place unless a parse writes them, which lets refused rows prove
    // that the outputs were left alone.
    int32_t date = -7, time = -7;
    IsoParse result;
    // Only ParseIsoDateTime writes both outputs, so the checks below compare only the outputs each
    // call owns.
    switch (c.what) {
      case kDate:
        result = ParseIsoDate(c.text, form, &date);
        break;
      case kTime:
        result = ParseIsoTime(c.text, form, &time);
        break;
      default:
        result = ParseIsoDateTime(c.text, form, &date, &time);
        break;
    }
    ASSERT_EQ(result, c.result);
    if (result != IsoParse::kOk) {
      EXPECT_EQ(date, -7);  // outputs untouched
      EXPECT_EQ(time, -7);
      continue;
    }
    // Except for NullDateValue, the date column is in y*10000+m*100+d form. It is turned into an
    // engine date through Day; for example, 20240229 becomes Day(2024, 2, 29).
    if (c.what != kTime) {
      const int32_t expected = c.date == NullDateValue
                                   ? NullDateValue
                                   : Day(c.date / 10000, c.date / 100 % 100, c.date % 100);
      EXPECT_EQ(date, expected);
    }
    if (c.what != kDate) {
      EXPECT_EQ(time, c.time);
    }
  }
}

// FindInvalidUtf8 returns the byte offset where the first bad sequence starts, or npos. A
// truncated sequence is reported at its lead byte (1 for "a\xC3"). Overlong forms, UTF-16
// surrogates and code points above U+10FFFF are refused at their lead byte, as is the lead byte
// 0xF5.
TEST(Utf8Test, DecodesStrictUtf8Only) {
  struct Case {
    std::string text;
    size_t invalid_at;  // npos: all valid
  };
  const Case cases[] = {
      {"abc", std::string::npos},
      {"\xC3\xA6\xE2\x82\xAC\xF0\x9F\x98\x80", std::string::npos},  // æ € 😀
      {"a\x80", 1},                                                 // stray continuation
      {"a\xC3", 1},                                                 // cut sequence
      {"\xC0\xAF", 0},                                              // overlong '/'
      {"\xE0\x80\xAF", 0},                                          // overlong, three bytes
      {"x\xED\xA0\x80", 1},                                         // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},                                      // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindInvalidUtf8(c.text), c.invalid_at);
  }
  // Decoding and encoding are inverse over the characters' whole range.
  for (char32_t ch :
       {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    // The sample characters sit on each edge between encoding lengths: 0x7F/0x80 (one and two
    // bytes), 0x7FF/0x800 (two and three) and 0xFFFF/0x10000 (three and four). U+0000 and the last
    // code point are included too.
    std::string text;
    AppendUtf8(ch, &text);
    // pos starts at 0 and must end at text.size(), which proves that one call consumes exactly one
    // whole encoded character.
    size_t pos = 0;
    char32_t back = 0;
    ASSERT_TRUE(DecodeUtf8Char(text, &pos, &back));
    EXPECT_EQ(back, ch);
    EXPECT_EQ(pos, text.size());
  }
}

}  // namespace
}  // namespace engine
