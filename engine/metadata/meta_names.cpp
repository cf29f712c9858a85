#include "engine/metadata/meta_names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/platform/locale.h"

namespace engine {

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Locales whose upper-casing of the ASCII letters differs from the plain one (dotted and dotless
// i).
bool HasSpecialAsciiCasing(const std::string& locale_name) {
  return locale_name.rfind("tr", 0) == 0 || locale_name.rfind("az", 0) == 0;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CutName(std::string_view utf8_name, size_t max_length) {
  if (utf8_name.size() <= max_length) return std::string(utf8_name);  // UTF-8 is never shorter
  std::string ansi = locale::Utf8ToAnsi(utf8_name);
  if (ansi.size() <= max_length) return std::string(utf8_name);
  ansi.resize(max_length);
  return locale::AnsiToUtf8(ansi);
}

std::string UpperCaseName(std::string_view utf8_name) {
  std::string locale_name = locale::LocaleName();
  if (IsAscii(utf8_name) && !HasSpecialAsciiCasing(locale_name)) {
    std::string upper(utf8_name);
    for (char& c : upper) c = AsciiUpper(c);
    return upper;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8_name.data(), static_cast<int32_t>(utf8_name.size())));
  text.toUpper(icu::Locale(locale_name.c_str()));
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool SameNameIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() == right.size() && left == right) return true;
  return UpperCaseName(left) == UpperCaseName(right);
}

}  // namespace engine
