/*
 * Tests LIKE matching on ANSI bytes and on UTF-16 text. The shared table runs through
 * MatchLikePattern and, after AnsiToWide, through MatchLikePatternW, so the two must agree on
 * every row. The fixture pins the da_DK locale while each test runs, because case-insensitive rows
 * rely on folding Windows-1252 letters. A recursive reference matcher checks random inputs, and a
 * pattern with many '%' checks that matching does not grow exponentially.
 */
#include "engine/types/like.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/platform/locale.h"

namespace engine {
namespace {

// escape_enabled decides whether the escape character is special; case_insensitive folds letters
// before comparing.
struct LikeCase {
  const char* text;
  const char* pattern;
  bool escape_enabled;
  bool case_insensitive;
  bool expected;
};

// ANSI cases are Windows-1252 bytes: \xE6 = æ, \xC6 = Æ, \xE9 = é, \xC9 = É.
const LikeCase kCases[] = {
    {"abc", "a%", false, false, true},
    {"abc", "%", false, false, true},
    {"", "%", false, false, true},
    {"", "", false, false, true},
    {"a", "", false, false, false},
    {"", "%x", false, false, false},
    {"", "_", false, false, false},
    {"a%", "a\\%", true, false, true},
    {"ab", "a\\%", true, false, false},
    {"a_", "a\\_", true, false, true},
    {"ab", "a\\_", true, false, false},
    {"a\\b", "a\\b", false, false, true},  // no escaping: the backslash is an ordinary char
    {"a\\", "a\\", true, false, true},     // a trailing escape character stands for itself
    {"abc", "a_c", false, false, true},
    {"ac", "a_c", false, false, false},
    {"abcd", "a_c", false, false, false},
    {"ab", "ab%%", false, false, true},
    {"ab", "ab%", false, false, true},
    {"abc", "%b%", false, false, true},
    {"abc", "%c", false, false, true},
    {"abc", "%b", false, false, false},
    {"aaab", "%ab", false, false, true},
    {"abcabd", "%abd", false, false, true},
    {"abcabd", "a%b%d", false, false, true},
    {"abcabe", "a%b%d", false, false, false},
    {"xyz", "%_%_%_%", false, false, true},
    {"xy", "%_%_%_%", false, false, false},
    {"ABC", "abc", false, true, true},
    {"ABC", "abc", false, false, false},
    {"ABC", "a%", false, true, true},
    {"\xC6gte", "\xE6%", false, true, true},
    {"\xC6gte", "\xE6%", false, false, false},
    {"\xC9t\xE9", "\xE9t\xC9", false, true, true},
    {"ete", "\xE9t\xE9", false, true, false},  // accents are not ignored
    {"50%", "50!%", true, false, true},
    {"501", "50!%", true, false, false},
};

// Held as a fixture member so the locale lasts for the whole of each test.
class LikeTest : public ::testing::Test {
 protected:
  locale::ScopedLocale locale_{"da_DK"};
};

TEST_F(LikeTest, AnsiCases) {
  for (const LikeCase& c : kCases) {
    // The table has no column for the escape character. A row whose pattern contains '!' escapes
    // with '!', and every other row escapes with a backslash.
    char escape = std::string(c.pattern).find('!') != std::string::npos ? '!' : '\\';
    EXPECT_EQ(MatchLikePattern(c.text, c.pattern, c.escape_enabled, c.case_insensitive, escape),
              c.expected)
        << "'" << c.text << "' LIKE '" << c.pattern << "' escape=" << c.escape_enabled
        << " ci=" << c.case_insensitive;
  }
}

TEST_F(LikeTest, WideCasesAgreeWithAnsi) {
  for (const LikeCase& c : kCases) {
    std::u16string text = locale::AnsiToWide(c.text);
    std::u16string pattern = locale::AnsiToWide(c.pattern);
    // Makes the same choice as the ANSI test, but on the converted pattern.
    char16_t escape = pattern.find(u'!') != std::u16string::npos ? u'!' : u'\\';
    EXPECT_EQ(MatchLikePatternW(text, pattern, c.escape_enabled, c.case_insensitive, escape),
              c.expected)
        << "'" << c.text << "' LIKE '" << c.pattern << "' escape=" << c.escape_enabled
        << " ci=" << c.case_insensitive;
  }
}

TEST_F(LikeTest, WideTextOutsideTheAnsiCodePage) {
  // Greek capital delta matches small delta only when case is ignored, so case folding is not
  // limited to the ANSI code page.
  EXPECT_TRUE(MatchLikePatternW(u"\u0394\u03B5\u03BB\u03C4\u03B1", u"\u03B4%", false, true, u'\\'));
  EXPECT_FALSE(
      MatchLikePatternW(u"\u0394\u03B5\u03BB\u03C4\u03B1", u"\u03B4%", false, false, u'\\'));
  // '_' consumes one whole CJK character, which is one UTF-16 unit here.
  EXPECT_TRUE(MatchLikePatternW(u"\u4E2D\u6587", u"_\u6587", false, false, u'\\'));
}

// A direct recursive reading of the matching rules, for small inputs only: "%" takes any run of
// characters (also none, also at the end), "_" one character, the escape character makes the
// next pattern character literal (a trailing one stands for itself).
bool ReferenceMatch(const std::string& text, size_t t, const std::string& pattern, size_t p) {
  // When the pattern is used up, the match succeeds only if the text is used up too. This is also
  // how an empty pattern matches only empty text.
  if (p == pattern.size()) return t == text.size();
  char pc = pattern[p];
  if (pc == '%') {
    // i goes up to text.size() inclusive, so '%' may take none of the remaining text or all of it.
    for (size_t i = t; i <= text.size(); ++i) {
      if (ReferenceMatch(text, i, pattern, p + 1)) return true;
    }
    return false;
  }
  // Every pattern character other than '%' needs one text character, so running out of text here
  // means no match.
  if (t == text.size()) return false;
  if (pc == '_') return ReferenceMatch(text, t + 1, pattern, p + 1);
  size_t width = 1;
  // The backslash is always the escape character here, matching the calls below with
  // escape_enabled true. A trailing backslash fails the bounds test and is compared as a literal.
  if (pc == '\\' && p + 1 < pattern.size()) {
    pc = pattern[p + 1];
    width = 2;
  }
  return text[t] == pc && ReferenceMatch(text, t + 1, pattern, p + width);
}

// The alphabet holds all three special characters, so random patterns mix wildcards and escapes.
// The fixed seed makes a failing pair reproducible.
TEST_F(LikeTest, AgreesWithTheRulesOnRandomInputs) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', '%', '_', '\\'};
  auto random_string = [&](const char* chars, int kinds) {
    // random() % 7 gives lengths 0 to 6, empty included, which keeps the exponential reference
    // fast.
    std::string s(random() % 7, ' ');
    for (char& c : s) c = chars[random() % kinds];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = random_string(alphabet, 5);
    std::string pattern = random_string(alphabet, 5);
    ASSERT_EQ(MatchLikePattern(text, pattern, true, false, '\\'),
              ReferenceMatch(text, 0, pattern, 0))
        << "'" << text << "' LIKE '" << pattern << "'";
  }
}

// The pattern needs 31 'a's and then must end on 'b'. The 60-'a' text has no 'b', so every way of
// spreading the 'a's over the '%'s fails. Once the final 'b' becomes 'a', 31 'a's fit within 60
// and the match succeeds.
TEST_F(LikeTest, ManyWildcardsDoNotBacktrackExponentially) {
  // A naive recursive matcher needs on the order of C(60, 30) steps here.
  std::string text(60, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "%b";
  EXPECT_FALSE(MatchLikePattern(text, pattern, false, false, '\\'));
  pattern.back() = 'a';
  EXPECT_TRUE(MatchLikePattern(text, pattern, false, false, '\\'));
}

}  // namespace
}  // namespace engine
