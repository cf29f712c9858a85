// Equality in the string sort of the current locale, for callers that need no order.
#pragma once

#include <cstdint>

namespace engine::locale {

// Whether two ANSI texts are equal in the string sort (CompareAnsi(...) == 0), faster: texts
// made only of characters that the locale's collator gives one weight of their own each (no
// contraction, expansion, context mapping or ignorable character, and no other character equal
// to them) are equal exactly when their bytes are; other texts go to the collator. A length of
// -1 means "up to the terminating zero".
bool EqualAnsi(const char* left, int32_t left_length, const char* right, int32_t right_length,
               bool ignore_case);

}  // namespace engine::locale
