/*
 * Checks EngineException text: what() is the message, then " - Native error: " and the code in
 * five places, while Message() and NativeError() give the parts. Messages with arguments go
 * through TryFormatMessage, a printf-like formatter whose floating output must match snprintf in
 * the C locale even when the C library's locale uses a decimal comma.
 */
#include "engine/platform/engine_exception.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace engine {
namespace {

TEST(EngineExceptionTest, FixedMessageZeroPadsTheCode) {
  EngineException e(445, "Cannot open database - incorrect password");
  // The fixed-text constructor pads 445 with zeros to 00445.
  EXPECT_STREQ(e.what(), "Cannot open database - incorrect password - Native error: 00445");
  EXPECT_EQ(e.NativeError(), 445);
  EXPECT_EQ(e.Message(), "Cannot open database - incorrect password");
}

TEST(EngineExceptionTest, FormattedMessageBlankPadsTheCode) {
  EngineException e(312, "Invalid PageNo = %d", {-1});
  // The formatting constructor pads with spaces instead; 30445 already fills all five places.
  EXPECT_STREQ(e.what(), "Invalid PageNo = -1 - Native error:   312");
  EngineException f(30445, "Table '%s' does not exist.", {"Orders"});
  EXPECT_STREQ(f.what(), "Table 'Orders' does not exist. - Native error: 30445");
}

TEST(EngineExceptionTest, FormatThatDoesNotFitItsArgumentsIsTakenUnformatted) {
  EngineException too_few(20001, "Page %d of %d", {3});
  // Too few arguments, a string for %d and an argument with no conversion all fail alike: the
  // format is kept as written and " Arguments are invalid!" is appended.
  EXPECT_STREQ(too_few.what(), "Page %d of %d Arguments are invalid! - Native error: 20001");
  EngineException wrong_kind(20002, "Name %d", {"x"});
  EXPECT_STREQ(wrong_kind.what(), "Name %d Arguments are invalid! - Native error: 20002");
  EngineException too_many(20003, "Nothing", {1});
  EXPECT_STREQ(too_many.what(), "Nothing Arguments are invalid! - Native error: 20003");
}

TEST(EngineExceptionTest, FormatterHandlesWidthPrecisionAndPercent) {
  std::string out;
  ASSERT_TRUE(TryFormatMessage("%5d|%.5d|%-3s|%x|100%%", {7, 7, "a", 255}, &out));
  EXPECT_EQ(out, "    7|00007|a  |ff|100%");
  // An unknown conversion and a lone % at the end make TryFormatMessage return false.
  EXPECT_FALSE(TryFormatMessage("%q", {1}, &out));
  EXPECT_FALSE(TryFormatMessage("trailing %", {}, &out));
}

// Floating arguments are written as printf writes them in the C locale, also when the C library's
// locale has a decimal comma (a host program may set one).
TEST(EngineExceptionTest, FloatArgumentsIgnoreTheCLibraryLocale) {
  const char* specs[] = {"%f",    "%.2f",  "%10.3f",  "%-10.1f|", "%+f",   "% .1f", "%010.2f",
                         "%e",    "%.3e",  "%+12.2e", "%g",       "%.3g",  "%10g",  "%#g",
                         "%#.3g", "%#.0f", "%#.0e",   "%.0g",     "%-8g|", "%08.3g"};
  const double values[] = {
      0.0,         -0.0,   2.25,  -1234.5678, 1e-7,      123456789.0,
      1.5e300,     0.0001, 100.0, 0.5,        -2.5e-300, std::numeric_limits<double>::infinity(),
      std::nan("")};
  std::vector<std::string> expected;
  // The expected texts are taken from snprintf while the locale is still C.
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  for (const char* spec : specs) {
    for (double v : values) {
      char buf[512];
      std::snprintf(buf, sizeof buf, spec, v);
      expected.push_back(buf);
    }
  }
  // setlocale returns null when a locale is missing, so the checks below run under a comma locale
  // if one is installed and under C otherwise.
  const bool comma = std::setlocale(LC_ALL, "da_DK.UTF-8") != nullptr ||
                     std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  size_t k = 0;
  for (const char* spec : specs) {
    for (double v : values) {
      std::string out;
      EXPECT_TRUE(TryFormatMessage(spec, {v}, &out)) << spec;
      EXPECT_EQ(out, expected[k++]) << spec << " of " << v;
    }
  }
  std::setlocale(LC_ALL, "C");
  // The skip comes after the checks so that they still run under C, and the locale is restored
  // before it.
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed (locales-all)";
}

}  // namespace
}  // namespace engine
