#include "engine/types/like.h"

#include <cstdint>

#include "engine/platform/locale.h"

namespace engine {

namespace {

template <typename Char>
bool IsAsciiAlnum(Char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <typename Char>
Char AsciiLower(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

// Two ASCII letters or digits are equal under the collation exactly when they are the same
// character (or, ignoring case, the same letter); everything else asks the collator.
template <typename Char>
bool QuickDecision(Char a, Char b, bool case_insensitive, bool* equal) {
  if (a == b) {
    *equal = true;
    return true;
  }
  if (IsAsciiAlnum(a) && IsAsciiAlnum(b)) {
    *equal = case_insensitive && AsciiLower(a) == AsciiLower(b);
    return true;
  }
  return false;
}

struct AnsiChars {
  static bool Equal(char a, char b, bool case_insensitive) {
    bool equal = false;
    if (QuickDecision(a, b, case_insensitive, &equal)) return equal;
    return locale::CompareAnsi(&a, 1, &b, 1, case_insensitive) == 0;
  }
};

struct WideChars {
  static bool Equal(char16_t a, char16_t b, bool case_insensitive) {
    bool equal = false;
    if (QuickDecision(a, b, case_insensitive, &equal)) return equal;
    return locale::CompareWide(&a, 1, &b, 1, case_insensitive) == 0;
  }
};

// Matches with backtracking to the most recent "%": a "%" first matches nothing, and on a later
// mismatch it takes one more text character. Every other pattern element matches exactly one
// text character, so this finds a match whenever any assignment of runs to the "%"s does, in
// O(text x pattern) comparisons at worst.
//
// A pattern ending in "%"s matches an exhausted text (so 'ab' LIKE 'ab%%' holds). An escape
// character at the very end of the pattern has nothing to escape and stands for itself.
template <typename Char, typename Chars>
bool Match(std::basic_string_view<Char> text, std::basic_string_view<Char> pattern,
           bool escape_enabled, bool case_insensitive, Char escape_char) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t t = 0;
  size_t p = 0;
  size_t resume_pattern = kNone;  // pattern position after the last "%"
  size_t resume_text = 0;         // text position that "%" run currently ends at
  while (t < text.size()) {
    if (p < pattern.size()) {
      Char pc = pattern[p];
      if (pc == Char('%')) {
        resume_pattern = ++p;
        resume_text = t;
        continue;
      }
      bool matched;
      size_t width = 1;
      if (pc == Char('_')) {
        matched = true;
      } else {
        if (escape_enabled && pc == escape_char && p + 1 < pattern.size()) {
          pc = pattern[p + 1];
          width = 2;
        }
        matched = Chars::Equal(text[t], pc, case_insensitive);
      }
      if (matched) {
        ++t;
        p += width;
        continue;
      }
    }
    if (resume_pattern == kNone) return false;
    p = resume_pattern;
    t = ++resume_text;
  }
  while (p < pattern.size() && pattern[p] == Char('%')) ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchLikePattern(std::string_view text, std::string_view pattern, bool escape_enabled,
                      bool case_insensitive, char escape_char) {
  return Match<char, AnsiChars>(text, pattern, escape_enabled, case_insensitive, escape_char);
}

bool MatchLikePatternW(std::u16string_view text, std::u16string_view pattern, bool escape_enabled,
                       bool case_insensitive, char16_t escape_char) {
  return Match<char16_t, WideChars>(text, pattern, escape_enabled, case_insensitive, escape_char);
}

}  // namespace engine
