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

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Upper-cases with the full Unicode case mapping. The language tailorings (the dotted
// capital I of Turkish) are left out on purpose, as the platform's own upper-casing of names
// does: a field "id" stays findable as "ID" whatever the user's language.
std::string UpperCaseIn(std::string_view utf8_name) {
  if (IsAscii(utf8_name)) {
    std::string upper(utf8_name);
    for (char& c : upper) c = AsciiUpper(c);
    return upper;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8_name.data(), static_cast<int32_t>(utf8_name.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string CutName(std::string_view utf8_name, size_t max_length) {
  if (utf8_name.size() <= max_length) return std::string(utf8_name);  // UTF-8 is never shorter
  std::string ansi = locale::Utf8ToAnsi(utf8_name);
  if (ansi.size() <= max_length) return std::string(utf8_name);
  ansi.resize(max_length);
  return locale::AnsiToUtf8(ansi);
}

std::string UpperCaseName(std::string_view utf8_name) { return UpperCaseIn(utf8_name); }

bool SameNameIgnoringCase(std::string_view left, std::string_view right) {
  return NameMatcher(left).Matches(right);
}

NameMatcher::NameMatcher(std::string_view name)
    : name_(name), upper_(UpperCaseIn(name)), ascii_(IsAscii(name)) {}

bool NameMatcher::Matches(std::string_view candidate) const {
  if (candidate == name_) return true;
  if (ascii_ && IsAscii(candidate)) return AsciiEqualIgnoringCase(candidate, name_);
  return UpperCaseIn(candidate) == upper_;
}

}  // namespace engine
