#include "engine/platform/locale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"

namespace engine::locale {
namespace {

int Sgn(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(LocaleTest, PinnedLocaleIsReported) {
  ScopedLocale pin("en_US");
  EXPECT_EQ(LocaleName(), "en_US");
  {
    ScopedLocale inner("da_DK");
    EXPECT_EQ(LocaleName(), "da_DK");
  }
  EXPECT_EQ(LocaleName(), "en_US");
}

TEST(LocaleTest, AnsiOrderFollowsTheCollator) {
  struct Case {
    const char* locale;
    const char* left;
    const char* right;
    bool ignore_case;
    int expected;
  };
  const Case cases[] = {
      {"en_US", "abc", "ABC", true, 0},
      {"en_US", "abc", "ABC", false, -1},  // lower case first at equal letters
      {"en_US", "ABC", "abd", false, -1},  // letters decide before case
      {"en_US", "abc", "abc", false, 0},
      {"en_US", "ab", "abc", false, -1},
      {"en_US", "a-b", "ab", false, -1},     // string sort: the hyphen counts, before letters
      {"en_US", "\xE6", "z", false, -1},     // ae ligature sorts with a in English
      {"da_DK", "\xE6", "z", false, 1},      // but after z in Danish
      {"da_DK", "\xC5", "\xE5", true, 0},    // A-ring vs a-ring ignoring case
      {"da_DK", "\xF8", "\xE5", false, -1},  // o-slash before a-ring in Danish
  };
  for (const Case& c : cases) {
    ScopedLocale pin(c.locale);
    EXPECT_EQ(Sgn(CompareAnsi(c.left, -1, c.right, -1, c.ignore_case)), c.expected)
        << c.locale << " " << c.left << " " << c.right;
    std::u16string l = AnsiToWide(c.left), r = AnsiToWide(c.right);
    EXPECT_EQ(Sgn(CompareWide(l.c_str(), -1, r.c_str(), -1, c.ignore_case)), c.expected);
  }
}

// Lower case sorts before upper case at equal letters in every locale, also where the locale's
// own tailoring puts upper case first (Danish).
TEST(LocaleTest, LowerCaseSortsFirstInEveryLocale) {
  // Each text sorts strictly before the next one.
  const char* ascending[] = {"a", "A", "ab", "aB", "Ab", "AB", "abc", "ABC", "b", "B", "z", "Z"};
  for (const char* name : {"da_DK", "en_US"}) {
    ScopedLocale pin(name);
    const size_t n = sizeof(ascending) / sizeof(ascending[0]);
    for (size_t i = 0; i + 1 < n; ++i) {
      std::string l = ascending[i], r = ascending[i + 1];
      EXPECT_LT(CompareAnsi(l.c_str(), -1, r.c_str(), -1, false), 0)
          << name << " " << l << " " << r;
      EXPECT_GT(CompareAnsi(r.c_str(), -1, l.c_str(), -1, false), 0)
          << name << " " << r << " " << l;
      std::u16string wl = AnsiToWide(l), wr = AnsiToWide(r);
      EXPECT_LT(CompareWide(wl.c_str(), -1, wr.c_str(), -1, false), 0) << name << " " << l;
      EXPECT_LT(CompareWideCollator(wl.c_str(), -1, wr.c_str(), -1, false), 0) << name << " " << l;
    }
    // Case pairs of the same letters, whatever the letters' place in the alphabet.
    const char* pairs[][2] = {{"a", "A"},       {"aa", "Aa"},     {"aa", "AA"},  {"\xE6", "\xC6"},
                              {"\xF8", "\xD8"}, {"\xE5", "\xC5"}, {"xyz", "xyZ"}};
    for (const auto& p : pairs) {
      EXPECT_LT(CompareAnsi(p[0], -1, p[1], -1, false), 0) << name << " " << p[0];
      std::u16string wl = AnsiToWide(p[0]), wr = AnsiToWide(p[1]);
      EXPECT_LT(CompareWide(wl.c_str(), -1, wr.c_str(), -1, false), 0) << name << " " << p[0];
      EXPECT_EQ(CompareAnsi(p[0], -1, p[1], -1, true), 0) << name << " " << p[0];
    }
  }
}

TEST(LocaleTest, UnusableLocaleRaisesAnEngineError) {
  ScopedLocale pin("en_US");
  const std::string bad(300, 'x');  // longer than any locale name the collation accepts
  try {
    SetLocale(bad);
    FAIL() << "expected an exception";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), kLocaleCollatorUnavailable);
    EXPECT_EQ(e.NativeError(), 20400);
  }
  EXPECT_EQ(LocaleName(), "en_US");  // unchanged
  EXPECT_LT(CompareAnsi("a", -1, "b", -1, false), 0);
}

// A whole second is shown as itself even where its floating date-time lies a fraction of a
// millisecond below it.
TEST(LocaleTest, WholeSecondsAreNotTruncated) {
  ScopedLocale pin("da_DK");
  // 2024-01-31 is 45322 days after 1899-12-30.
  const double last_second = 45322.0 + 86399000.0 / 86400000.0;
  EXPECT_EQ(FormatDateTime(last_second), "31.01.2024 23.59.59");
  EXPECT_EQ(FormatTime(86399000.0 / 86400000.0), "23.59.59");
  int wrong = 0;
  for (int second = 0; second < 86400; ++second) {
    double date_time = 45322.0 + second * 1000.0 / 86400000.0;
    std::string text = FormatDateTime(date_time);
    double parsed = 0;
    ASSERT_TRUE(ParseDateTime(text, &parsed)) << text;
    if (std::llround((parsed - 45322.0) * 86400.0) != second) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(LocaleTest, LengthLimitsTheComparedText) {
  ScopedLocale pin("en_US");
  EXPECT_EQ(CompareAnsi("abcx", 3, "abcy", 3, false), 0);
  EXPECT_LT(CompareAnsi("abcx", 4, "abcy", 4, false), 0);
  std::u16string l = u"abcx", r = u"abcy";
  EXPECT_EQ(CompareWide(l.c_str(), 3, r.c_str(), 3, false), 0);
}

TEST(LocaleTest, CompareMatchesCollatorOnRandomStrings) {
  std::mt19937 rng(7);
  const char alphabet[] = "aAbBzZ09 -'.\xE6\xC6\xF8\xE5\xC5\xE9\x80";
  for (const char* name : {"da_DK", "en_US"}) {
    ScopedLocale pin(name);
    for (int i = 0; i < 3000; ++i) {
      std::string a, b;
      int la = rng() % 8, lb = rng() % 8;
      for (int k = 0; k < la; ++k) a += alphabet[rng() % (sizeof(alphabet) - 1)];
      // Share prefixes often so that equal-prefix paths are exercised.
      b = a.substr(0, rng() % (a.size() + 1));
      for (int k = 0; k < lb; ++k) b += alphabet[rng() % (sizeof(alphabet) - 1)];
      std::u16string wa = AnsiToWide(a), wb = AnsiToWide(b);
      for (bool ic : {false, true}) {
        int expected = Sgn(
            CompareWideCollator(wa.data(), int32_t(wa.size()), wb.data(), int32_t(wb.size()), ic));
        ASSERT_EQ(Sgn(CompareAnsi(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), ic)),
                  expected)
            << a << " / " << b;
        ASSERT_EQ(
            Sgn(CompareWide(wa.data(), int32_t(wa.size()), wb.data(), int32_t(wb.size()), ic)),
            expected);
      }
    }
  }
}

// A sort prefix may decide a comparison only as the collator would: for every pair whose
// prefixes differ at a byte known in both, in locales with contractions (Danish "aa", Czech
// "ch", Catalan "l\xB7l"), shifted punctuation (Thai) and texts that leave ASCII after the
// prefix.
TEST(LocaleTest, SortPrefixesOrderAsTheCollator) {
  std::vector<std::string> texts = {
      "",
      "a",
      "A",
      "aa",
      "Aa",
      "\xE5",
      "ab",
      "abc",
      "abC",
      "x",
      "xa",
      "a b",
      "a-b",
      "ab-",
      "a\x01",
      "\x01"
      "a",
      "ae",
      "\xE6",
      "oe",
      "\xF8",
      "ss",
      "\xDF",
      "ch",
      "cz",
      "h",
      "ll",
      "l\xB7l",
      "l.l",
      "1",
      "01",
      "10",
      "9",
      "a.",
      "Z",
      "z",
      "\xE9",
      "e",
      "name 123",
      "name 12",
      "name 123\xE9",
      "name 1234 and more",
      "name 1234 \xE9nd more",
      "customer",
      "customer number",
      "Customer",
      "cust\xF8mer",
      "l\xB7",
      "c",
      "caa",
      "cha",
      "chb",
  };
  std::mt19937 rng(11);
  const char alphabet[] = "aAbBcChHlLzZ09 -.\xB7\xE6\xC5\xE9";
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) t += alphabet[rng() % (sizeof(alphabet) - 1)];
    texts.push_back(t);
  }
  for (const char* name : {"da_DK", "en_US", "cs_CZ", "ca_ES", "th_TH", "de_DE"}) {
    ScopedLocale pin(name);
    int decided = 0;
    for (const std::string& a : texts) {
      uint8_t pa[8], wa_prefix[8];
      const int32_t ka = AnsiSortPrefix(a.data(), static_cast<int32_t>(a.size()), pa);
      const std::u16string wa = AnsiToWide(a);
      ASSERT_EQ(ka, WideSortPrefix(wa.data(), static_cast<int32_t>(wa.size()), wa_prefix));
      ASSERT_EQ(0, std::memcmp(pa, wa_prefix, 8)) << name << " '" << a << "'";
      for (const std::string& b : texts) {
        uint8_t pb[8];
        const int32_t kb = AnsiSortPrefix(b.data(), static_cast<int32_t>(b.size()), pb);
        int32_t at = 0;
        while (at < 8 && pa[at] == pb[at]) ++at;
        if (at == 8 || at >= ka || at >= kb) continue;
        ++decided;
        for (bool ignore_case : {false, true}) {
          ASSERT_EQ(pa[at] < pb[at] ? -1 : 1,
                    Sgn(CompareAnsi(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                    static_cast<int32_t>(b.size()), ignore_case)))
              << name << " ignore_case=" << ignore_case << " '" << a << "' '" << b << "'";
        }
      }
    }
    EXPECT_GT(decided, 1000) << name << ": the prefixes should decide most pairs";
  }
  ScopedLocale pin("da_DK");
  uint8_t p[8];
  EXPECT_EQ(8, AnsiSortPrefix("tekst 123", -1, p)) << "a plain ASCII text is known whole";
  EXPECT_EQ(0, AnsiSortPrefix("aa", -1, p)) << "Danish 'aa' sorts as one letter";
}

TEST(LocaleTest, CodePageConversions) {
  EXPECT_EQ(AnsiToWide("\x80"), u"\u20AC");  // euro sign
  EXPECT_EQ(AnsiToWide("\xE6\xF8\xE5"), u"\u00E6\u00F8\u00E5");
  EXPECT_EQ(WideToAnsi(u"\u20AC\u00E6"), "\x80\xE6");
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "?");  // not in the code page
  EXPECT_EQ(AnsiToUtf8("\xE6"), "\xC3\xA6");
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA6"), "\xE6");
  // Every byte survives the round trip, including the ones the code page leaves undefined.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
  EXPECT_EQ(Utf8ToWide(WideToUtf8(u"x\u00E6\U0001F600")), u"x\u00E6\U0001F600");
}

TEST(LocaleTest, DateAndTimeTextsRoundTrip) {
  // 2024-12-31 is 45657 days after 1899-12-30; 13:45:30 is 49530 s.
  const double date = 45657.0;
  const double time = 49530.0 / 86400.0;
  for (const char* name : {"da_DK", "en_US"}) {
    ScopedLocale pin(name);
    std::string d = FormatDate(date);
    EXPECT_NE(d.find("2024"), std::string::npos) << d;
    double parsed = 0;
    ASSERT_TRUE(ParseDate(d, &parsed)) << d;
    EXPECT_EQ(parsed, date);
    std::string t = FormatTime(time);
    ASSERT_TRUE(ParseTime(t, &parsed)) << t;
    EXPECT_NEAR(parsed, time, 1e-9);
    std::string dt = FormatDateTime(date + time);
    ASSERT_TRUE(ParseDateTime(dt, &parsed)) << dt;
    EXPECT_NEAR(parsed, date + time, 1e-9);
    EXPECT_FALSE(ParseDate("not a date", &parsed));
    EXPECT_FALSE(ParseDate("", &parsed));
  }
  ScopedLocale pin("da_DK");
  EXPECT_EQ(FormatDate(date), "31.12.2024");
  // Dates before the Gregorian reform stay proleptic: 0001-01-01 is 693593 days before.
  EXPECT_EQ(FormatDate(-693593.0), "01.01.0001");
}

TEST(LocaleTest, NumbersAndNames) {
  {
    ScopedLocale pin("da_DK");
    EXPECT_EQ(DecimalSeparator(), ",");
    EXPECT_EQ(FormatCurrency(1234.56789), "1234,5679");
    EXPECT_EQ(FormatCurrency(-2.5), "-2,5");
    EXPECT_EQ(FormatCurrency(3.0), "3");
    double v = 0;
    EXPECT_TRUE(ParseCurrency(" 12,25 ", &v));
    EXPECT_EQ(v, 12.25);
    EXPECT_FALSE(ParseCurrency("12.25", &v));
    EXPECT_FALSE(ParseCurrency("abc", &v));
    EXPECT_EQ(MonthName(1, false), "januar");
  }
  ScopedLocale pin("en_US");
  EXPECT_EQ(DecimalSeparator(), ".");
  // Amounts far outside the usual range are written in full, so that they read back unchanged.
  for (double amount : {1e100, -1e300, std::numeric_limits<double>::max()}) {
    double v = 0;
    std::string text = FormatCurrency(amount);
    EXPECT_TRUE(ParseCurrency(text, &v)) << text;
    EXPECT_EQ(v, amount) << text;
  }
  EXPECT_EQ(MonthName(12, false), "December");
  EXPECT_EQ(MonthName(12, true), "Dec");
  EXPECT_EQ(DayName(1, false), "Monday");
  EXPECT_EQ(DayName(7, true), "Sun");
}

}  // namespace
}  // namespace engine::locale
