// LIKE matching of text against a pattern with the wildcards "%" (any run of characters,
// also none) and "_" (exactly one character), and an optional escape character that makes the
// pattern character after it literal.
//
// Characters are compared one at a time as one-character strings with the locale's string
// ordering (engine/platform/locale.h), so that with `case_insensitive` "a" matches "A" and
// characters equal under the collation match each other.
#pragma once

#include <string_view>

namespace engine {

// ANSI (Windows-1252) text and pattern.
bool MatchLikePattern(std::string_view text, std::string_view pattern, bool escape_enabled,
                      bool case_insensitive, char escape_char);

// UTF-16 text and pattern (compared per code unit).
bool MatchLikePatternW(std::u16string_view text, std::u16string_view pattern, bool escape_enabled,
                       bool case_insensitive, char16_t escape_char);

}  // namespace engine
