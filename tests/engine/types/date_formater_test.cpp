#include "engine/types/date_formater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/value_errors.h"
#include "engine/types/variant.h"

namespace engine {
namespace {

// Floating date-time of a calendar date and clock time, built independently of the formater.
double MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  int32_t engine_date = 0;
  EXPECT_TRUE(EncodeEngineDate(year, month, day, &engine_date));
  double date = engine_date - kDateDelta;
  double time = (hour * 3600 + minute * 60 + second) / 86400.0;
  // Before 1899-12-30 the whole days lie further back and the fraction counts forward from
  // midnight, as in the engine's own date conversions.
  return date + time;
}

TEST(DateFormaterTokens, DebugListShowsTokensAndLiterals) {
  struct Case {
    const char* format;
    const char* list;
  };
  const Case cases[] = {
      {"DD.MM.YYYY",
       "1 <dfDD> = 'DD'\n2 <dfText> = '.'\n3 <dfMM> = 'MM'\n4 <dfText> = '.'\n"
       "5 <dfYYYY> = 'YYYY'\n"},
      // Tokens are found case-insensitively and keep the text as written.
      {"dd-mon-yy",
       "1 <dfDD> = 'dd'\n2 <dfText> = '-'\n3 <dfMON> = 'mon'\n4 <dfText> = '-'\n"
       "5 <dfYY> = 'yy'\n"},
      // The longest name wins: MONTH over MON over MM over M, HH24 over HH over H, DDD over DD.
      {"MONTHMONMMM", "1 <dfMONTH> = 'MONTH'\n2 <dfMON> = 'MON'\n3 <dfMM> = 'MM'\n4 <dfM> = 'M'\n"},
      {"HH24HHHDDDD",
       "1 <dfHH24> = 'HH24'\n2 <dfHH> = 'HH'\n3 <dfH> = 'H'\n4 <dfDDD> = 'DDD'\n"
       "5 <dfD> = 'D'\n"},
      {"AMPM Q RM DY DW",
       "1 <dfAMPM> = 'AMPM'\n2 <dfText> = ' '\n3 <dfQ> = 'Q'\n"
       "4 <dfText> = ' '\n5 <dfRM> = 'RM'\n6 <dfText> = ' '\n7 <dfDY> = 'DY'\n"
       "8 <dfText> = ' '\n9 <dfDW> = 'DW'\n"},
      // Quoted literals, either quote kind; the other kind is plain text inside.
      {"YYYY'year'\"M'M\"", "1 <dfYYYY> = 'YYYY'\n2 <dfText> = 'year'\n3 <dfText> = 'M'M'\n"},
      // Unquoted text that starts no token gathers into one literal.
      {"%%!YYYY", "1 <dfText> = '%%!'\n2 <dfYYYY> = 'YYYY'\n"},
      // An unterminated quote runs to the end.
      {"HH 'at", "1 <dfHH> = 'HH'\n2 <dfText> = ' '\n3 <dfText> = 'at'\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateFormater(c.format).DebugGetTotenList(), c.list) << c.format;
  }
}

TEST(DateFormaterToString, EveryTokenKind) {
  locale::ScopedLocale locale("en_US");
  // Tuesday 2024-03-05 14:07:09, day 65 of a leap year.
  const double when = MakeDateTime(2024, 3, 5, 14, 7, 9);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"YYYY YEAR YY", "2024 2024 24"},
      {"Q", "1"},
      {"MM M RM", "03 3 III"},
      {"DD D DY DW", "05 5 65 2"},
      {"MONTH", "March"},
      {"MON", "Mar"},
      {"DAY", "Tuesday"},
      {"DDD", "Tue"},
      {"HH24:NN:SS", "14:07:09"},
      {"HH12 HH H12 H H24", "02 02 2 2 14"},
      {"N S", "7 9"},
      {"AMPM", "PM"},
      {"DD.MM.YYYY' kl. 'HH24", "05.03.2024 kl. 14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateFormater(c.format).ToString(when), c.text) << c.format;
  }
  EXPECT_EQ(DateFormater("HH AMPM").ToString(MakeDateTime(2024, 3, 5, 0, 30)), "00 AM");
  EXPECT_EQ(DateFormater("HH AMPM").ToString(MakeDateTime(2024, 3, 5, 12, 0)), "00 PM");
  EXPECT_EQ(DateFormater("RM DW").ToString(MakeDateTime(2024, 12, 29)), "XII 7");  // a Sunday
  EXPECT_EQ(DateFormater("DY").ToString(MakeDateTime(2023, 12, 31)), "365");
  // 1899-12-30 and dates before it keep their time of day.
  EXPECT_EQ(DateFormater("YYYY-MM-DD HH24:NN").ToString(0.75), "1899-12-30 18:00");
  EXPECT_EQ(DateFormater("YYYY-MM-DD HH24:NN").ToString(-0.75), "1899-12-29 06:00");
}

TEST(DateFormaterToString, NamesFollowTheLocale) {
  locale::ScopedLocale locale("da_DK");
  const double when = MakeDateTime(2024, 5, 4);  // a Saturday in May
  EXPECT_EQ(DateFormater("MONTH").ToString(when), locale::MonthName(5, false));
  EXPECT_EQ(DateFormater("DAY").ToString(when), locale::DayName(6, false));
  EXPECT_EQ(DateFormater("DAY").ToString(when), "l\xC3\xB8rdag");
  EXPECT_EQ(DateFormater("MONTH").ToString(when), "maj");
}

// Counts UTF-8 characters.
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(DateFormaterToString, NamesNeverExceedTheMaxSize) {
  for (const char* name : {"da_DK", "en_US", "de_DE"}) {
    locale::ScopedLocale locale(name);
    for (const char* format : {"MON", "DDD", "MONTH", "DAY"}) {
      DateFormater f(format);
      for (int month = 1; month <= 12; ++month) {
        for (int day = 1; day <= 7; ++day) {
          std::string text = f.ToString(MakeDateTime(2024, month, day));
          EXPECT_LE(static_cast<int32_t>(CharCount(text)), f.GetStringMaxSize())
              << name << " " << format << " " << text;
          EXPECT_GT(CharCount(text), 0u);
        }
      }
    }
  }
  locale::ScopedLocale danish("da_DK");
  // "tirs." is cut to the three characters the format promises; "l\xC3\xB8r." to "l\xC3\xB8r".
  EXPECT_EQ(DateFormater("DDD").ToString(MakeDateTime(2024, 3, 5)), "tir");
  EXPECT_EQ(DateFormater("DDD").ToString(MakeDateTime(2024, 5, 4)), "l\xC3\xB8r");
}

TEST(DateFormaterToDate, ReadsTheFormat) {
  struct Case {
    const char* format;
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"DD.MM.YY", "31.12.99", MakeDateTime(1999, 12, 31)},
      {"DD.MM.YY", "31.12.15", MakeDateTime(2015, 12, 31)},
      {"DD.MM.YY", "01.01.30", MakeDateTime(1930, 1, 1)},
      {"DD.MM.YY", "01.01.29", MakeDateTime(2029, 1, 1)},
      {"HH:NN AMPM", "10:30 PM", 22.5 / 24},
      {"HH:NN AMPM", "10:30 am", 10.5 / 24},
      {"HH:NN AMPM", "12:15 PM", 12.25 / 24},  // noon on a 12-hour clock
      {"HH:NN AMPM", "12:15 AM", 0.25 / 24},   // and midnight
      {"AMPM HH:NN", "PM 03:00", 15.0 / 24},   // the word may precede the hour
      {"YYYY-MM-DD HH24:NN:SS", "2024-03-05 14:07:09", MakeDateTime(2024, 3, 5, 14, 7, 9)},
      {"YEAR/MM/DD", "2024/03/05", MakeDateTime(2024, 3, 5)},
      // One or two digits, depending on the character after the first.
      {"D.M.YYYY", "5.3.2024", MakeDateTime(2024, 3, 5)},
      {"D.M.YYYY", "15.12.2024", MakeDateTime(2024, 12, 15)},
      {"H24:N:S", "9:5:7", (9 * 3600 + 5 * 60 + 7) / 86400.0},
      {"YYYY D M", "2024 5 3", MakeDateTime(2024, 3, 5)},  // single digit at the very end
      // Name tokens and literals skip as many characters as their own text has.
      {"DD-MON-MM-YYYY", "05-Mar-03-2024", MakeDateTime(2024, 3, 5)},
      {"DD-MONTH-MM-YYYY", "05-xxxxx-03-2024", MakeDateTime(2024, 3, 5)},
      {"DD 'of' MM YYYY", "05 xx 03 2024", MakeDateTime(2024, 3, 5)},
      // The quarter gives its first month.
      {"YYYY Q DD", "2024 3 09", MakeDateTime(2024, 7, 9)},
      // No day: the date part is 1899-12-30.
      {"YYYY MM HH24", "2024 03 06", 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(DateFormater(c.format).ToDate(c.text), c.expected)
        << c.format << " / " << c.text;
  }
}

TEST(DateFormaterToDate, BadTextRaises) {
  try {
    DateFormater("HH:NN AMPM").ToDate("10:30 XM");
    FAIL() << "expected 30129";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30129);
    EXPECT_EQ(e.Message(), "AM/PM word expected, but 'XM' found");
  }
  // A word cut off by the end of the text.
  EXPECT_THROW(DateFormater("HH AMPM").ToDate("10 P"), EngineException);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case bad[] = {
      {"DD.MM.YYYY", "31.12"},                             // text ends early
      {"DD.MM.YYYY", "3x.12.2024"},                        // not digits
      {"DD.MM.YYYY", "31.02.2024"},                        // no such date
      {"DD.MM.YYYY", "01.13.2024"}, {"HH24:NN", "24:00"},  // no such time
      {"HH24:NN", "10:60"},         {"D", ""},
  };
  for (const Case& c : bad) {
    EXPECT_THROW(DateFormater(c.format).ToDate(c.text), ConvertError)
        << c.format << " / " << c.text;
  }
}

TEST(DateFormaterToDate, RoundTripsNumericFormats) {
  const char* formats[] = {"YYYY-MM-DD HH24:NN:SS", "DD.MM.YYYY HH:NN:SS AMPM", "D/M/YYYY H24.N.S"};
  const double values[] = {MakeDateTime(2024, 2, 29, 0, 0, 0),
                           MakeDateTime(1999, 12, 31, 23, 59, 59),
                           MakeDateTime(2001, 7, 4, 12, 0, 1), MakeDateTime(1, 1, 1, 1, 2, 3)};
  for (const char* format : formats) {
    DateFormater f(format);
    for (double v : values) {
      EXPECT_NEAR(f.ToDate(f.ToString(v)), v, 1e-9) << format << " " << f.ToString(v);
    }
  }
}

// The formater reads and writes the same floating date-times as the variant's date accessors,
// also before 1899-12-30, where the floating value is negative but its time of day still counts
// forward from midnight of a day that lies further back.
TEST(DateFormaterEngineDates, AgreeWithVariantDateTimes) {
  struct Case {
    int year, month, day, hour, minute;
    const char* text;
  };
  const Case cases[] = {
      {1899, 12, 29, 6, 0, "1899-12-29 06:00"}, {1850, 6, 1, 12, 0, "1850-06-01 12:00"},
      {1, 1, 1, 23, 59, "0001-01-01 23:59"},    {1899, 12, 30, 18, 0, "1899-12-30 18:00"},
      {2024, 3, 5, 14, 7, "2024-03-05 14:07"},
  };
  DateFormater f("YYYY-MM-DD HH24:NN");
  for (const Case& c : cases) {
    int32_t date = 0;
    ASSERT_TRUE(EncodeEngineDate(c.year, c.month, c.day, &date));
    const int32_t time = (c.hour * 60 + c.minute) * 60000;
    Variant v;
    v.SetAsEngineDateTime({date, time});
    EXPECT_EQ(f.ToString(v.AsTDateTime()), c.text);

    Variant parsed;
    parsed.SetAsTDateTime(f.ToDate(c.text));
    EngineDateTime back = parsed.AsEngineDateTime();
    EXPECT_EQ(back.date, date) << c.text;
    EXPECT_EQ(back.time, time) << c.text;
  }
}

TEST(DateFormaterMeasures, MaxSizeAndDataType) {
  struct Case {
    const char* format;
    int32_t max_size;
    AdvancedFieldType type;
  };
  const Case cases[] = {
      {"DD.MM.YYYY", 10, aftDate},
      {"HH24:NN", 5, aftTime},
      {"DD HH", 5, aftDateTime},
      {"MONTH DAY", 22, aftDate},
      {"MON DDD Q RM DY YEAR", 3 + 1 + 3 + 1 + 1 + 1 + 4 + 1 + 4 + 1 + 4, aftDate},
      {"HH12 H AMPM SS", 2 + 1 + 2 + 1 + 2 + 1 + 2, aftTime},
      {"'literal only'", 12, aftDateTime},
      {"", 0, aftDateTime},
      {"DW D", 5, aftDate},
  };
  for (const Case& c : cases) {
    DateFormater f(c.format);
    EXPECT_EQ(f.GetStringMaxSize(), c.max_size) << c.format;
    EXPECT_EQ(f.GetDataType(), c.type) << c.format;
  }
}

TEST(DateFormaterMeasures, MaxSizeBoundsNumericOutput) {
  locale::ScopedLocale locale("en_US");
  DateFormater f("YYYY-MM-DD HH24:NN:SS Q RM DY DW AMPM D M H N S HH12");
  for (double v : {MakeDateTime(2024, 9, 30, 23, 59, 59), MakeDateTime(8, 8, 8, 8, 8, 8)}) {
    EXPECT_LE(static_cast<int32_t>(f.ToString(v).size()), f.GetStringMaxSize());
  }
}

TEST(DateFormaterErrors, CorruptTokenKind) {
  DateFormater f(std::vector<DateFormatToken>{{static_cast<DateFormatType>(27), "X"}});
  // An engine error with its own code, not a bare platform exception.
  for (bool to_string : {true, false}) {
    try {
      if (to_string) {
        f.ToString(1.0);
      } else {
        f.ToDate("X");
      }
      FAIL() << "expected an exception";
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), kErrUnknownDateFormatType);
      EXPECT_EQ(e.NativeError(), 20450);
      EXPECT_EQ(e.Message(), "Unknown DateFormatType");
    }
  }
}

}  // namespace
}  // namespace engine
