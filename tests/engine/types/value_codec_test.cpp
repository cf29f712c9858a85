/*
 * Tests the value codec on raw little-endian buffers. It covers the result-type table for mixed
 * operands, ConvertValueBuffer between base types, and CompareValueBuffers. Helpers build buffers
 * in each type's layout: terminated ANSI and wide strings, fixed-size little-endian numbers,
 * date-times as day then milliseconds in two 32-bit halves, and the 10-byte extended form. The
 * fixture pins en_US so locale-formatted texts are predictable, and tests needing another locale
 * nest a second ScopedLocale. Refusals are checked by exception type, native code and message.
 */
#include "engine/types/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/value_errors.h"

namespace engine {
namespace {

// Relies on the base types being the values 0 to kBaseFieldTypeCount - 1, with no gaps.
std::vector<BaseFieldType> AllTypes() {
  std::vector<BaseFieldType> v;
  for (int i = 0; i < kBaseFieldTypeCount; ++i) v.push_back(static_cast<BaseFieldType>(i));
  return v;
}

// The table is not symmetric for mixed-sign integers. Signed then unsigned gives the unsigned type
// (int16 with uint16 gives uint16), but unsigned then signed widens (uint16 with int16 gives
// int32). Clob with clob gives bftChar. A string with a date gives bftVarchar unless prefer_date
// is set, and then it gives the date-time type.
TEST(ResultTypeTest, SelectedCells) {
  struct Case {
    BaseFieldType left, right;
    bool prefer_date;
    BaseFieldType expected;
  };
  const Case cases[] = {
      // The four asymmetric cells and their mirrors.
      {bftSignedInt16, bftUnsignedInt16, false, bftUnsignedInt16},
      {bftUnsignedInt16, bftSignedInt16, false, bftSignedInt32},
      {bftSignedInt8, bftUnsignedInt16, false, bftUnsignedInt16},
      {bftUnsignedInt16, bftSignedInt8, false, bftSignedInt32},
      {bftSignedInt8, bftUnsignedInt32, false, bftUnsignedInt32},
      {bftUnsignedInt32, bftSignedInt8, false, bftSignedInt64},
      {bftSignedInt16, bftUnsignedInt32, false, bftUnsignedInt32},
      {bftUnsignedInt32, bftSignedInt16, false, bftSignedInt64},
      // Plain cells.
      {bftSignedInt8, bftSignedInt8, false, bftSignedInt8},
      {bftUnsignedInt8, bftSignedInt8, false, bftSignedInt16},
      {bftSignedInt32, bftUnsignedInt32, false, bftSignedInt64},
      {bftSingle, bftDouble, false, bftDouble},
      {bftCurrency, bftSingle, false, bftSingle},
      {bftSignedInt64, bftCurrency, false, bftCurrency},
      {bftDate, bftTime, false, bftDateTime},
      {bftDate, bftLogical, false, bftUnknown},
      {bftLogical, bftSignedInt32, false, bftSignedInt32},
      {bftChar, bftWideClob, false, bftWideChar},
      {bftClob, bftClob, false, bftChar},
      {bftWideClob, bftVarchar, false, bftWideVarchar},
      {bftClob, bftSignedInt32, false, bftUnknown},
      {bftVarchar, bftDate, false, bftVarchar},
      // The prefer-date flag changes only string/date-time pairs, in either order.
      {bftVarchar, bftDate, true, bftDate},
      {bftDateTime, bftWideChar, true, bftDateTime},
      {bftTime, bftChar, true, bftTime},
      {bftVarchar, bftSignedInt32, true, bftVarchar},
      {bftClob, bftDate, true, bftUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetResultDataType(c.left, c.right, c.prefer_date), c.expected)
        << int(c.left) << "," << int(c.right) << "," << c.prefer_date;
  }
}

// The two calls swap operand order and also pass different prefer_date values, so both orders and
// both flag values are covered.
TEST(ResultTypeTest, BlobsBytesAndUnknownAreIncompatibleWithEverything) {
  for (BaseFieldType other : AllTypes()) {
    for (BaseFieldType t : {bftUnknown, bftBlob, bftBytes, bftVarBytes, bftBFile}) {
      EXPECT_EQ(GetResultDataType(t, other, false), bftUnknown);
      EXPECT_EQ(GetResultDataType(other, t, true), bftUnknown);
    }
  }
}

// bftBlob lies in the range 1 to 22 but is incompatible with everything, so it is skipped. Types
// outside this range are not checked here.
TEST(ResultTypeTest, WideStringsDominate) {
  for (int i = 1; i <= 22; ++i) {
    auto t = static_cast<BaseFieldType>(i);
    if (t == bftBlob) continue;
    EXPECT_EQ(GetResultDataType(bftWideVarchar, t, false), bftWideVarchar);
    EXPECT_EQ(GetResultDataType(t, bftWideVarchar, false), bftWideVarchar);
  }
}

// Where one operand's advanced type can hold the result, it is kept: AutoInc with Smallint gives
// AutoInc in either order. Byte (0 to 255) with Shortint (-128 to 127) needs a wider type,
// Smallint. Memo with Memo gives Char, as clob with clob does for base types.
TEST(ResultTypeTest, AdvancedTypesPreferTheOperands) {
  EXPECT_EQ(GetResultAdvancedDataType(aftAutoInc, aftSmallint, false), aftAutoInc);
  EXPECT_EQ(GetResultAdvancedDataType(aftSmallint, aftAutoInc, false), aftAutoInc);
  EXPECT_EQ(GetResultAdvancedDataType(aftByte, aftShortint, false), aftSmallint);
  EXPECT_EQ(GetResultAdvancedDataType(aftTimeStamp, aftString, true), aftTimeStamp);
  EXPECT_EQ(GetResultAdvancedDataType(aftMemo, aftMemo, false), aftChar);
  EXPECT_EQ(GetResultAdvancedDataType(aftBlob, aftInteger, false), aftUnknown);
}

// --- Conversions ---

std::vector<uint8_t> Ansi(const std::string& s) {
  // Appends the zero terminator, so the vector's size counts it and is passed as the source size.
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Stores each UTF-16 unit as two little-endian bytes and ends with two zero bytes, for 2 * (size +
// 1) bytes in all.
std::vector<uint8_t> Wide(const std::u16string& s) {
  std::vector<uint8_t> v((s.size() + 1) * 2, 0);
  for (size_t i = 0; i < s.size(); ++i) StoreLE<uint16_t>(v.data() + 2 * i, s[i]);
  return v;
}

// Writes T in little-endian order at exactly sizeof(T) bytes, whatever the host's byte order.
template <typename T>
std::vector<uint8_t> Fix(T v) {
  std::vector<uint8_t> b(sizeof(T));
  StoreLE<T>(b.data(), v);
  return b;
}

// Puts the day in the first four bytes and the millisecond time in the last four, the layout
// bftDateTime buffers use.
std::vector<uint8_t> DateTime(int32_t d, int32_t t) {
  std::vector<uint8_t> b(8);
  StoreLE<int32_t>(b.data(), d);
  StoreLE<int32_t>(b.data() + 4, t);
  return b;
}

// Builds the 10-byte extended encoding of a double, the layout bftExtended buffers use.
std::vector<uint8_t> Ext(double v) {
  std::vector<uint8_t> b(10);
  DoubleToExtended(v, b.data());
  return b;
}

// Passes the whole vector length as the source size, including any terminator the helpers added.
std::vector<uint8_t> Conv(const std::vector<uint8_t>& src, BaseFieldType from, BaseFieldType to) {
  return ConvertValueBuffer(src.data(), static_cast<int32_t>(src.size()), from, to);
}

int32_t Day(int y, int m, int d) {
  int32_t v = 0;
  EncodeEngineDate(y, m, d, &v);
  return v;
}

// en_US makes locale texts come out as month/day/year with a '.' decimal point, as the matrix
// expects ("1/31/2024").
class ConversionTest : public ::testing::Test {
 protected:
  locale::ScopedLocale pin_{"en_US"};
};

TEST_F(ConversionTest, Matrix) {
  struct Case {
    const char* what;
    std::vector<uint8_t> source;
    BaseFieldType from, to;
    std::vector<uint8_t> expected;
  };
  // Shared by the date rows. Under en_US it prints as 1/31/2024, and the ISO and locale texts read
  // back to it.
  const int32_t d2024 = Day(2024, 1, 31);
  // Out-of-range integers wrap instead of raising: "300" into int8 gives 44 (300 - 256), and 300.7
  // into uint8 truncates to 300 and then wraps to 44. Currency keeps four decimals (12.345678
  // becomes 12.3457). Logical true is stored as -1 in 16 bits, and texts other than true or 1 give
  // false. 86400001 ms into a time wraps to 1. Text output uses 15 significant digits, so 0.1 +
  // 0.2 prints as 0.3. Date 0 is true, and only NullDateValue is false.
  const Case cases[] = {
      // strings
      {"ansi->wide", Ansi("a\xE6\x80"), bftVarchar, bftWideVarchar, Wide(u"a\u00E6\u20AC")},
      {"wide->ansi", Wide(u"\u00E6\u4E2D"), bftWideChar, bftChar, Ansi("\xE6?")},
      {"ansi->int8 narrows", Ansi("300"), bftVarchar, bftSignedInt8, Fix<int8_t>(44)},
      {"ansi->int32", Ansi(" -42"), bftChar, bftSignedInt32, Fix<int32_t>(-42)},
      {"ansi->hex", Ansi("$FF"), bftChar, bftSignedInt16, Fix<int16_t>(255)},
      {"ansi->int64", Ansi("9223372036854775807"), bftVarchar, bftSignedInt64,
       Fix<int64_t>(INT64_MAX)},
      {"ansi->uint32", Ansi("4000000000"), bftVarchar, bftUnsignedInt32,
       Fix<uint32_t>(4000000000u)},
      {"ansi->double", Ansi(" 1.5E3 "), bftVarchar, bftDouble, Fix<double>(1500.0)},
      {"ansi->single", Ansi("0.1"), bftVarchar, bftSingle, Fix<float>(0.1f)},
      {"ansi->extended", Ansi("0.5"), bftVarchar, bftExtended, Ext(0.5)},
      {"ansi->currency", Ansi("12.345678"), bftVarchar, bftCurrency, Fix<double>(12.3457)},
      {"ansi->logical TRUE", Ansi("true"), bftVarchar, bftLogical, Fix<int16_t>(-1)},
      {"ansi->logical 1", Ansi("1"), bftVarchar, bftLogical, Fix<int16_t>(-1)},
      {"ansi->logical other", Ansi("yes"), bftVarchar, bftLogical, Fix<int16_t>(0)},
      {"ansi iso date", Ansi("2024-01-31"), bftVarchar, bftDate, Fix<int32_t>(d2024)},
      {"ansi iso date-time", Ansi("2024-01-31 10:20:30"), bftVarchar, bftDateTime,
       DateTime(d2024, 37230000)},
      {"ansi iso date-time to date", Ansi("2024/01/31T10:20:30"), bftVarchar, bftDate,
       Fix<int32_t>(d2024)},
      {"ansi locale date", Ansi("1/31/2024"), bftVarchar, bftDate, Fix<int32_t>(d2024)},
      {"ansi iso time", Ansi("10:20:30"), bftVarchar, bftTime, Fix<int32_t>(37230000)},
      {"wide locale date", Wide(u"1/31/2024"), bftWideVarchar, bftDate, Fix<int32_t>(d2024)},
      {"ansi->blob", Ansi("ab"), bftVarchar, bftBlob, Ansi("ab")},
      {"wide->blob", Wide(u"ab"), bftWideVarchar, bftBlob, Wide(u"ab")},
      {"clob->varchar", {'a', 'b'}, bftClob, bftVarchar, Ansi("ab")},
      {"clob->wide", {'a', 'b'}, bftClob, bftWideChar, Wide(u"ab")},
      {"wideclob->ansi", {'a', 0, 'b', 0}, bftWideClob, bftVarchar, Ansi("ab")},
      {"varchar->clob", Ansi("ab"), bftVarchar, bftClob, {'a', 'b'}},
      // integers
      {"int->text", Fix<int32_t>(-17), bftSignedInt32, bftVarchar, Ansi("-17")},
      {"int->wide text", Fix<uint32_t>(4000000000u), bftUnsignedInt32, bftWideChar,
       Wide(u"4000000000")},
      {"int sign-extends", Fix<int8_t>(-1), bftSignedInt8, bftSignedInt32, Fix<int32_t>(-1)},
      {"uint zero-extends", Fix<uint8_t>(255), bftUnsignedInt8, bftSignedInt32, Fix<int32_t>(255)},
      {"int narrows", Fix<int32_t>(0x12345678), bftSignedInt32, bftUnsignedInt16,
       Fix<uint16_t>(0x5678)},
      {"int64->extended exact", Fix<int64_t>(INT64_MAX), bftSignedInt64, bftExtended,
       [] {
         // INT64_MAX needs 63 significant bits, more than a double's 53, so Ext(double) cannot
         // produce this value; Int64ToExtended builds the expected encoding directly.
         std::vector<uint8_t> b(10);
         Int64ToExtended(INT64_MAX, b.data());
         return b;
       }()},
      {"int->date", Fix<int32_t>(700000), bftSignedInt32, bftDate, Fix<int32_t>(700000)},
      {"int->time", Fix<int16_t>(5000), bftSignedInt16, bftTime, Fix<int32_t>(5000)},
      {"int->datetime", Fix<int32_t>(7), bftSignedInt32, bftDateTime, DateTime(7, 0)},
      {"int->logical", Fix<int32_t>(2), bftSignedInt32, bftLogical, Fix<int16_t>(-1)},
      {"int->currency", Fix<int32_t>(3), bftSignedInt32, bftCurrency, Fix<double>(3.0)},
      // floats
      {"double->text", Fix<double>(1.5), bftDouble, bftVarchar, Ansi("1.5")},
      {"double->text 15 digits", Fix<double>(0.1 + 0.2), bftDouble, bftVarchar, Ansi("0.3")},
      {"double->text exponent", Fix<double>(1e20), bftDouble, bftVarchar, Ansi("1E20")},
      {"double->text small", Fix<double>(1.5e-5), bftDouble, bftVarchar, Ansi("1.5E-5")},
      {"single->text", Fix<float>(0.1f), bftSingle, bftVarchar, Ansi("0.1")},
      {"currency->text", Fix<double>(2.5), bftCurrency, bftVarchar, Ansi("2.5")},
      {"double->int truncates", Fix<double>(-2.9), bftDouble, bftSignedInt32, Fix<int32_t>(-2)},
      {"double->int8 narrows", Fix<double>(300.7), bftDouble, bftUnsignedInt8, Fix<uint8_t>(44)},
      {"double->single", Fix<double>(0.1), bftDouble, bftSingle, Fix<float>(0.1f)},
      {"extended->double", Ext(0.1), bftExtended, bftDouble, Fix<double>(0.1)},
      {"double->date", Fix<double>(700000.9), bftDouble, bftDate, Fix<int32_t>(700000)},
      {"double->time", Fix<double>(86400001.0), bftDouble, bftTime, Fix<int32_t>(1)},
      {"double->datetime", Fix<double>(10.5), bftDouble, bftDateTime, DateTime(10, 43200000)},
      {"double->logical", Fix<double>(0.0), bftDouble, bftLogical, Fix<int16_t>(0)},
      // dates and times
      {"date->int", Fix<int32_t>(d2024), bftDate, bftSignedInt32, Fix<int32_t>(d2024)},
      {"date->datetime", Fix<int32_t>(d2024), bftDate, bftDateTime, DateTime(d2024, 0)},
      {"date->text", Fix<int32_t>(d2024), bftDate, bftVarchar, Ansi("1/31/2024")},
      {"null date->text", Fix<int32_t>(NullDateValue), bftDate, bftVarchar, Ansi("")},
      {"null date->logical", Fix<int32_t>(NullDateValue), bftDate, bftLogical, Fix<int16_t>(0)},
      {"date->logical", Fix<int32_t>(0), bftDate, bftLogical, Fix<int16_t>(-1)},
      {"time->int", Fix<int32_t>(1234), bftTime, bftSignedInt64, Fix<int64_t>(1234)},
      {"time->datetime", Fix<int32_t>(1234), bftTime, bftDateTime, DateTime(NullDateValue, 1234)},
      {"time->logical", Fix<int32_t>(0), bftTime, bftLogical, Fix<int16_t>(0)},
      {"datetime->date", DateTime(5, 6), bftDateTime, bftDate, Fix<int32_t>(5)},
      {"datetime->time", DateTime(5, 6), bftDateTime, bftTime, Fix<int32_t>(6)},
      {"null datetime->text", DateTime(NullDateValue, 0), bftDateTime, bftWideVarchar, Wide(u"")},
      {"null datetime->logical", DateTime(NullDateValue, 0), bftDateTime, bftLogical,
       Fix<int16_t>(0)},
      // logical
      {"logical->text", Fix<int16_t>(-1), bftLogical, bftVarchar, Ansi("True")},
      {"logical->wide", Fix<int16_t>(0), bftLogical, bftWideVarchar, Wide(u"False")},
      {"logical->int", Fix<int16_t>(5), bftLogical, bftSignedInt32, Fix<int32_t>(1)},
      {"logical->double", Fix<int16_t>(0), bftLogical, bftDouble, Fix<double>(0.0)},
  };
  // Comparing vectors checks their length and every byte, so a missing or extra terminator fails
  // the row.
  for (const Case& c : cases) {
    EXPECT_EQ(Conv(c.source, c.from, c.to), c.expected) << c.what;
  }
}

// This nested pin replaces the fixture's en_US for this test. da_DK writes ',' as the decimal
// separator and dates as dd.mm.yyyy.
TEST_F(ConversionTest, LocaleTextsFollowTheLocale) {
  locale::ScopedLocale pin("da_DK");
  EXPECT_EQ(Conv(Fix<double>(1.5), bftDouble, bftVarchar), Ansi("1,5"));
  // 1234.56785 rounds to four decimals and prints with the comma, giving 1234,5679.
  EXPECT_EQ(Conv(Fix<double>(1234.56785), bftCurrency, bftVarchar), Ansi("1234,5679"));
  EXPECT_EQ(Conv(Fix<int32_t>(Day(2024, 1, 31)), bftDate, bftVarchar), Ansi("31.01.2024"));
  // Floating text always parses with the point, whatever the locale says.
  EXPECT_EQ(Conv(Ansi("1.25"), bftVarchar, bftDouble), Fix<double>(1.25));
  // Double and currency read text differently. Double accepts only '.', so "1,25" is refused,
  // while currency reads the locale's ','.
  EXPECT_THROW(Conv(Ansi("1,25"), bftVarchar, bftDouble), ConvertError);
  // Currency parses with the locale's separator.
  EXPECT_EQ(Conv(Ansi("1,25"), bftVarchar, bftCurrency), Fix<double>(1.25));
  EXPECT_EQ(Conv(Ansi("31.01.2024"), bftVarchar, bftDate), Fix<int32_t>(Day(2024, 1, 31)));
}

// Rounding to four decimals scales the amount; the largest amounts must not overflow to
// infinity on the way, neither when written as text nor when read from it.
TEST_F(ConversionTest, LargeCurrencyAmountsKeepTheirValue) {
  // Rounding to four decimals scales by 10,000. Done naively, 1e305 becomes 1e309, beyond the
  // double maximum of about 1.8e308, and so does -max. The round trip must give back the same
  // bytes.
  for (double amount : {1e20, 1e305, -std::numeric_limits<double>::max()}) {
    std::vector<uint8_t> text = Conv(Fix<double>(amount), bftCurrency, bftVarchar);
    EXPECT_EQ(Conv(text, bftVarchar, bftCurrency), Fix<double>(amount))
        << reinterpret_cast<const char*>(text.data());
  }
}

// Covers both locales and both string widths. 49,530,000 ms is 13:45:30, and 1000 ms is 00:00:01;
// 0001-01-01 at midnight tests the lowest day.
TEST_F(ConversionTest, DateTimeTextsRoundTrip) {
  for (const char* name : {"da_DK", "en_US"}) {
    locale::ScopedLocale pin(name);
    for (auto v : {DateTime(Day(2024, 12, 31), 49530000), DateTime(Day(1, 1, 1), 0),
                   DateTime(Day(1999, 6, 1), 1000)}) {
      for (BaseFieldType text : {bftVarchar, bftWideVarchar}) {
        std::vector<uint8_t> s = Conv(v, bftDateTime, text);
        EXPECT_EQ(Conv(s, text, bftDateTime), v) << name;
      }
    }
    // A time alone also has to survive the trip through a wide string.
    auto time = Fix<int32_t>(49530000);
    EXPECT_EQ(Conv(Conv(time, bftTime, bftWideChar), bftWideChar, bftTime), time);
  }
}

// Most whole seconds lie a fraction of a millisecond below their floating date-time; each one
// must still show as itself and read back unchanged.
TEST_F(ConversionTest, EveryWholeSecondOfADayRoundTrips) {
  const int32_t day = Day(2024, 1, 31);
  for (const char* name : {"da_DK", "en_US"}) {
    locale::ScopedLocale pin(name);
    int failures = 0;
    // Checks each of the 86,400 seconds of the day, and stops after five failures per locale so a
    // systematic mismatch does not flood the output.
    for (int32_t time = 0; time < 86400000 && failures < 5; time += 1000) {
      std::vector<uint8_t> date_time = DateTime(day, time);
      std::vector<uint8_t> text = Conv(date_time, bftDateTime, bftVarchar);
      std::vector<uint8_t> back = Conv(text, bftVarchar, bftDateTime);
      // On a mismatch, the message shows the text and the millisecond half of the read-back
      // buffer, which is where the rounding difference appears.
      if (back != date_time) {
        ++failures;
        ADD_FAILURE() << name << " " << time << " shows as "
                      << reinterpret_cast<const char*>(text.data()) << " and reads back as "
                      << LoadLE<int32_t>(back.data() + 4);
      }
      std::vector<uint8_t> time_only = Fix<int32_t>(time);
      text = Conv(time_only, bftTime, bftVarchar);
      back = Conv(text, bftVarchar, bftTime);
      if (back != time_only) {
        ++failures;
        ADD_FAILURE() << name << " time " << time << " shows as "
                      << reinterpret_cast<const char*>(text.data());
      }
    }
  }
  // The example of the fault: the last second of 2024-01-31.
  locale::ScopedLocale pin("da_DK");
  // da_DK writes the time with '.' separators, and 86,399,000 ms is 23:59:59.
  EXPECT_STREQ(reinterpret_cast<const char*>(
                   Conv(DateTime(738916, 86399000), bftDateTime, bftVarchar).data()),
               "31.01.2024 23.59.59");
}

// An ANSI text that does not match the ISO groups exactly falls back to the en_US locale format,
// which also refuses these texts, so each one raises ConvertError. "2024-02-30" has the right
// shape but no such day.
TEST_F(ConversionTest, IsoRuleIsStrict) {
  // Not the ISO groups, and not the locale's format either.
  for (const char* text : {"2024-1-31", "2024-01-31xy", "2024-01-31 10:20", "20240131",
                           "2024-02-30", "2024-01-31 25:00:00"}) {
    EXPECT_THROW(Conv(Ansi(text), bftVarchar, bftDateTime), ConvertError) << text;
  }
  // Wide strings do not get the ISO rule.
  EXPECT_THROW(Conv(Wide(u"2024-01-31"), bftWideVarchar, bftDate), ConvertError);
  // 25:00:00 is refused whether read as ISO or by the locale.
  EXPECT_THROW(Conv(Ansi("25:00:00"), bftVarchar, bftTime), ConvertError);
}

// The message quotes the text unchanged. "12 " with a trailing space is refused, although the
// matrix accepts " -42" with a leading space. 2147483648 is one more than the int32 maximum.
// Currency reuses the floating-point message.
TEST_F(ConversionTest, BadTextRaisesThePlatformError) {
  struct Case {
    std::string text;
    BaseFieldType to;
    const char* message;
  };
  const Case cases[] = {
      {"abc", bftSignedInt32, "'abc' is not a valid integer value"},
      {"", bftSignedInt32, "'' is not a valid integer value"},
      {"2147483648", bftSignedInt32, "'2147483648' is not a valid integer value"},
      {"12 ", bftSignedInt32, "'12 ' is not a valid integer value"},
      {"1.5.1", bftDouble, "'1.5.1' is not a valid floating point value"},
      {"e5", bftDouble, "'e5' is not a valid floating point value"},
      {"x", bftCurrency, "'x' is not a valid floating point value"},
      {"x", bftDate, "'x' is not a valid date"},
      {"x", bftTime, "'x' is not a valid time"},
      {"x", bftDateTime, "'x' is not a valid date and time"},
  };
  for (const Case& c : cases) {
    try {
      Conv(Ansi(c.text), bftVarchar, c.to);
      ADD_FAILURE() << c.text;
    } catch (const ConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Unsupported pairs are not symmetric: Double to DateTime converts in the matrix, but DateTime to
// Double is refused. An unknown source type is expected to give a different code from an unknown
// target. The bftBFile target is named 'Unknown'.
TEST_F(ConversionTest, UnsupportedPairsRaise) {
  struct Case {
    std::vector<uint8_t> source;
    BaseFieldType from, to;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {Fix<int32_t>(1), bftDate, bftTime, 30051, "Cannot cast from 'DATE' to 'TIME'"},
      {Fix<int16_t>(1), bftLogical, bftDate, 30051, "Cannot cast from 'LOGICAL' to 'DATE'"},
      {Ansi("a"), bftBlob, bftVarchar, 30051, "Cannot cast from 'BLOB' to 'STRING'"},
      {Fix<int32_t>(1), bftSignedInt32, bftBlob, 30051, "Cannot cast from 'INTEGER' to 'BLOB'"},
      {Fix<int32_t>(1), bftSignedInt32, bftBFile, 30051, "Cannot cast from 'INTEGER' to 'Unknown'"},
      {Fix<int32_t>(1), bftUnknown, bftSignedInt32, 30052,
       "Cannot cast from 'Unknown' to 'INTEGER'"},
      {{'a', 0}, bftWideClob, bftBlob, 30051, "Cannot cast from 'WIDEMEMO' to 'BLOB'"},
      {DateTime(1, 1), bftDateTime, bftDouble, 30051, "Cannot cast from 'DATETIME' to 'FLOAT'"},
  };
  for (const Case& c : cases) {
    try {
      Conv(c.source, c.from, c.to);
      ADD_FAILURE() << c.message;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Unlike the wrapping narrowing in the matrix, a double far beyond the int32 range raises
  // ArithmeticError.
  EXPECT_THROW(Conv(Fix<double>(1e300), bftDouble, bftSignedInt32), ArithmeticError);
}

// --- Comparison ---

CompareResult Cmp(const std::vector<uint8_t>& l, BaseFieldType lt, const std::vector<uint8_t>& r,
                  BaseFieldType rt, bool ci = false, int32_t count = -1) {
  // Passes false for both null flags and the vector lengths as sizes. A count of -1 compares the
  // whole value, and a positive count compares only that many leading characters.
  return CompareValueBuffers(l.data(), r.data(), lt, rt, false, false, ci, count,
                             static_cast<int32_t>(l.size()), static_cast<int32_t>(r.size()));
}

// Case-sensitive text comparison puts "abc" below "ABC", which byte order would not do (0x61 >
// 0x41). A prefix count of 3 on "ab" and "abc" still finds "ab" lower. NaN sorts above 1. Any two
// non-zero logicals are equal. A date counts as midnight, so it sorts below the same day at 1 ms.
// Text against an integer is compared as text, so "10" sorts below 9.
TEST_F(ConversionTest, CompareRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> left;
    BaseFieldType lt;
    std::vector<uint8_t> right;
    BaseFieldType rt;
    bool ci;
    int32_t count;
    CompareResult expected;
  };
  const Case cases[] = {
      {"abc/ABC ci", Ansi("abc"), bftVarchar, Ansi("ABC"), bftVarchar, true, -1, cmprEqual},
      {"abc/ABC", Ansi("abc"), bftVarchar, Ansi("ABC"), bftVarchar, false, -1, cmprLower},
      {"wide abc/ABC", Wide(u"abc"), bftWideVarchar, Wide(u"ABC"), bftWideVarchar, false, -1,
       cmprLower},
      {"prefix", Ansi("abcd"), bftVarchar, Ansi("abcz"), bftVarchar, false, 3, cmprEqual},
      {"prefix longer than text", Ansi("ab"), bftVarchar, Ansi("abc"), bftVarchar, false, 3,
       cmprLower},
      {"ansi vs wide", Ansi("b"), bftVarchar, Wide(u"a"), bftWideVarchar, false, -1, cmprGreater},
      {"int8", Fix<int8_t>(-1), bftSignedInt8, Fix<int8_t>(1), bftSignedInt8, false, -1, cmprLower},
      {"uint8", Fix<uint8_t>(255), bftUnsignedInt8, Fix<uint8_t>(1), bftUnsignedInt8, false, -1,
       cmprGreater},
      {"int64 high halves", Fix<int64_t>(-1), bftSignedInt64, Fix<int64_t>(1LL << 32),
       bftSignedInt64, false, -1, cmprLower},
      {"int64 low halves", Fix<int64_t>(0xFFFFFFFFLL), bftSignedInt64, Fix<int64_t>(1),
       bftSignedInt64, false, -1, cmprGreater},
      {"uint32 vs int8", Fix<uint32_t>(4000000000u), bftUnsignedInt32, Fix<int8_t>(-1),
       bftSignedInt8, false, -1, cmprGreater},
      {"int vs double", Fix<int32_t>(2), bftSignedInt32, Fix<double>(2.5), bftDouble, false, -1,
       cmprLower},
      {"extended", Ext(1.0), bftExtended, Ext(-1.0), bftExtended, false, -1, cmprGreater},
      {"double vs extended", Fix<double>(0.1), bftDouble, Ext(0.1), bftExtended, false, -1,
       cmprEqual},
      {"nan", Fix<double>(std::nan("")), bftDouble, Fix<double>(1), bftDouble, false, -1,
       cmprGreater},
      {"date", Fix<int32_t>(-5), bftDate, Fix<int32_t>(5), bftDate, false, -1, cmprLower},
      {"datetime time half", DateTime(5, 10), bftDateTime, DateTime(5, 9), bftDateTime, false, -1,
       cmprGreater},
      {"date vs datetime", Fix<int32_t>(5), bftDate, DateTime(5, 1), bftDateTime, false, -1,
       cmprLower},
      {"logical", Fix<int16_t>(0), bftLogical, Fix<int16_t>(7), bftLogical, false, -1, cmprLower},
      {"logical both true", Fix<int16_t>(-1), bftLogical, Fix<int16_t>(7), bftLogical, false, -1,
       cmprEqual},
      {"ansi iso text vs date", Ansi("2024-01-31"), bftVarchar, Fix<int32_t>(Day(2024, 1, 31)),
       bftDate, false, -1, cmprEqual},
      {"clob vs clob", {'a', 'b'}, bftClob, {'a', 'c'}, bftClob, false, -1, cmprLower},
      {"clob vs varchar", {'a', 'b'}, bftClob, Ansi("ab"), bftVarchar, false, -1, cmprEqual},
      {"text vs int", Ansi("10"), bftVarchar, Fix<int32_t>(9), bftSignedInt32, false, -1,
       cmprLower},  // compared as text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cmp(c.left, c.lt, c.right, c.rt, c.ci, c.count), c.expected) << c.what;
  }
}

// The null flags are checked before the buffers and types. With a flag set, the pointer may be
// nullptr, and two nulls give cmprBothNull even for the incompatible pair blob and date.
TEST_F(ConversionTest, CompareNullsAndErrors) {
  auto v = Fix<int32_t>(5);
  EXPECT_EQ(CompareValueBuffers(nullptr, v.data(), bftSignedInt32, bftSignedInt32, true, false,
                                false, -1),
            cmprLeftNull);
  EXPECT_EQ(CompareValueBuffers(v.data(), nullptr, bftSignedInt32, bftSignedInt32, false, true,
                                false, -1),
            cmprRightNull);
  EXPECT_EQ(CompareValueBuffers(nullptr, nullptr, bftBlob, bftDate, true, true, false, -1),
            cmprBothNull);
  struct Case {
    BaseFieldType lt, rt;
    int code;
    const char* message;
  };
  // Mixed incompatible types and same-type blob or varbytes operands are expected to raise
  // different codes. The 13-byte buffer (twelve letters and a terminator) serves every row.
  const Case cases[] = {
      {bftSignedInt32, bftBlob, 30044,
       "Cannot compare Incompatible DataTypes: 'INTEGER' and 'BLOB'"},
      {bftDate, bftLogical, 30044, "Cannot compare Incompatible DataTypes: 'DATE' and 'LOGICAL'"},
      {bftBlob, bftBlob, 30047, "Unknown DataType: 'BLOB'"},
      {bftVarBytes, bftVarBytes, 30047, "Unknown DataType: 'VARBYTES'"},
  };
  auto buf = Ansi("abcdefghijkl");
  for (const Case& c : cases) {
    try {
      CompareValueBuffers(buf.data(), buf.data(), c.lt, c.rt, false, false, false, -1, 13, 13);
      ADD_FAILURE() << c.message;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // A nullptr buffer without its null flag set is refused with an exception instead of being read.
  try {
    CompareValueBuffers(nullptr, v.data(), bftSignedInt32, bftSignedInt32, false, false, false, -1);
    ADD_FAILURE();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30140);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Every (source, target) pair over sample values either converts to a well-formed value of the
// target type or raises one of the documented errors; the same for every comparison pair.
TEST_F(ConversionTest, WholeMatrixIsTotal) {
  // One sample per type, chosen so that some conversions succeed. The varchar sample is an ISO
  // date, the other strings are numbers, and 700000 and 738000 are valid days. The clob sample has
  // no terminator, while the wide clob sample is the single unit '9'.
  std::vector<std::pair<BaseFieldType, std::vector<uint8_t>>> samples = {
      {bftChar, Ansi("12")},
      {bftWideChar, Wide(u"7")},
      {bftVarchar, Ansi("2024-01-31")},
      {bftWideVarchar, Wide(u"abc")},
      {bftSignedInt8, Fix<int8_t>(-1)},
      {bftSignedInt16, Fix<int16_t>(300)},
      {bftSignedInt32, Fix<int32_t>(700000)},
      {bftSignedInt64, Fix<int64_t>(-1)},
      {bftUnsignedInt8, Fix<uint8_t>(1)},
      {bftUnsignedInt16, Fix<uint16_t>(2)},
      {bftUnsignedInt32, Fix<uint32_t>(3)},
      {bftSingle, Fix<float>(1.5f)},
      {bftDouble, Fix<double>(-2.5)},
      {bftExtended, Ext(3.25)},
      {bftDate, Fix<int32_t>(738000)},
      {bftTime, Fix<int32_t>(1000)},
      {bftDateTime, DateTime(738000, 5)},
      {bftBlob, Ansi("bl")},
      {bftClob, {'4', '2'}},
      {bftWideClob, {'9', 0}},
      {bftLogical, Fix<int16_t>(-1)},
      {bftCurrency, Fix<double>(1.25)},
      {bftBytes, {1, 2, 0}},
      {bftVarBytes, {3, 0}},
  };
  int converted = 0, refused = 0;
  for (const auto& [from, bytes] : samples) {
    for (int t = 0; t < kBaseFieldTypeCount; ++t) {
      auto to = static_cast<BaseFieldType>(t);
      try {
        std::vector<uint8_t> out = Conv(bytes, from, to);
        ++converted;
        // String results must end in a zero byte. Only the final byte is checked, which for wide
        // strings is the high byte of the terminator.
        if (IsStringDataType(to)) {
          int unit = IsWideStringDataType(to) ? 2 : 1;
          ASSERT_GE(out.size(), size_t(unit));
          EXPECT_EQ(out.back(), 0) << int(from) << "->" << t;
        } else if (!IsBlobDataType(to) && to != bftBytes && to != bftVarBytes) {
          EXPECT_EQ(static_cast<int32_t>(out.size()), GetValueDataSize(to, 0))
              << int(from) << "->" << t;
        }
      } catch (const EngineException& e) {
        ++refused;
        // Unsupported pairs may raise only the two codes that appear in UnsupportedPairsRaise.
        EXPECT_TRUE(e.NativeError() == 30051 || e.NativeError() == 30052) << e.what();
      } catch (const ConvertError&) {
        ++refused;  // the sample text is not a number or date of that kind
      }
    }
  }
  // These lower bounds keep the test from passing trivially if most pairs started to be refused,
  // or started to succeed without any refusals.
  EXPECT_GT(converted, 300);
  EXPECT_GT(refused, 50);
  for (const auto& [lt, l] : samples) {
    for (const auto& [rt, r] : samples) {
      try {
        CompareResult c = Cmp(l, lt, r, rt);
        // Cmp sets no null flags, so the result must be one of the non-null outcomes, which are
        // expected to order at or below cmprGreater.
        EXPECT_LE(c, cmprGreater);
        // The mirror is checked only for same-type pairs, because swapping mixed types can change
        // the common type; ResultTypeTest shows that the table is not symmetric.
        if (lt == rt) {
          CompareResult mirrored = c == cmprLower ? cmprGreater : c == cmprGreater ? cmprLower : c;
          EXPECT_EQ(Cmp(r, rt, l, lt), mirrored);
        }
      } catch (const EngineException& e) {
        // Comparisons may refuse only with the two codes from CompareNullsAndErrors. A
        // ConvertError means the text sample could not be read as the other side's type and is
        // accepted.
        EXPECT_TRUE(e.NativeError() == 30044 || e.NativeError() == 30047) << e.what();
      } catch (const ConvertError&) {
      }
    }
  }
}

}  // namespace
}  // namespace engine
