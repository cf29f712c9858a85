// Equality in the string sort: the fast answer must be the collator's for every pair, in
// locales with contractions (Danish "aa"), ignorable control characters, and case folding.
#include "engine/platform/locale_equal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/locale.h"

namespace engine {
namespace {

TEST(LocaleEqualTest, AgreesWithTheCollator) {
  const std::vector<std::string> texts = {
      "", "a", "A", "aa", "Aa", "\xE5", "\xC5", "ab", "abc", "abC", "x", "xa", "ya", "a b",
      "a-b", "ab-", "a\x01", "\x01" "a", "a\x7F", "ae", "\xE6", "oe", "\xF8", "ss", "\xDF",
      "th", "\xFE", "ch", "ll", "l\xB7l", "1", "01", "a.", "Z", "z", "\xE9", "e",
  };
  for (const char* name : {"da_DK", "en_US", "de_DE", "es_ES", "ca_ES", "is_IS"}) {
    locale::ScopedLocale scoped(name);
    for (bool ignore_case : {false, true}) {
      for (const std::string& l : texts) {
        for (const std::string& r : texts) {
          const bool expected =
              locale::CompareAnsi(l.data(), static_cast<int32_t>(l.size()), r.data(),
                                  static_cast<int32_t>(r.size()), ignore_case) == 0;
          EXPECT_EQ(locale::EqualAnsi(l.data(), static_cast<int32_t>(l.size()), r.data(),
                                      static_cast<int32_t>(r.size()), ignore_case),
                    expected)
              << name << " ignore_case=" << ignore_case << " '" << l << "' '" << r << "'";
        }
      }
      EXPECT_TRUE(locale::EqualAnsi("abc", -1, "abc", -1, ignore_case));
    }
  }
}

}  // namespace
}  // namespace engine
