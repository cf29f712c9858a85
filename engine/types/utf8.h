// The engine's one UTF-8 decoder and encoder for code that walks text a character at a time
// without allocating (the SQL lexer, dbtool's CSV values). Whole-string conversions between
// UTF-8, UTF-16 and the ANSI code page go through ICU (engine/platform/locale.h).
//
// Strict UTF-8 only: no stray continuation byte, no cut sequence, no overlong form, no surrogate,
// nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// Decodes the character at text[*pos] into *ch and moves *pos past it. False, with *pos and *ch
// unchanged, when the bytes there are not UTF-8. REQUIRES: *pos < text.size().
inline bool DecodeUtf8Char(std::string_view text, size_t* pos, char32_t* ch) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t i = *pos;
  const unsigned lead = s[i];
  if (lead < 0x80) {
    *ch = lead;
    *pos = i + 1;
    return true;
  }
  size_t length;
  char32_t value;
  char32_t smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (text.size() - i < length) return false;
  for (size_t k = 1; k < length; ++k) {
    const unsigned b = s[i + k];
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *ch = value;
  *pos = i + length;
  return true;
}

// The byte offset of the first character that is not UTF-8, or npos when the text is all UTF-8.
inline size_t FindInvalidUtf8(std::string_view text) {
  char32_t ch;
  for (size_t pos = 0; pos < text.size();) {
    if (!DecodeUtf8Char(text, &pos, &ch)) return pos;
  }
  return std::string_view::npos;
}

inline bool IsValidUtf8(std::string_view text) {
  return FindInvalidUtf8(text) == std::string_view::npos;
}

// Appends `ch` (at most U+10FFFF, not a surrogate) in UTF-8.
inline void AppendUtf8(char32_t ch, std::string* out) {
  if (ch < 0x80) {
    out->push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

}  // namespace engine
