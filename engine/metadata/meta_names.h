// Helpers for the names definitions carry: the names are UTF-8 in memory and Windows-1252
// ("ANSI") bytes in the persisted streams, where a name is a short string of at most 255
// characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// Longest name a short string holds, in ANSI characters.
inline constexpr size_t kMaxShortStringLength = 255;

// The name cut to `max_length` ANSI characters (unchanged when it fits).
std::string CutName(std::string_view utf8_name, size_t max_length = kMaxShortStringLength);

// The name upper-cased (full Unicode case mapping, without language tailorings).
std::string UpperCaseName(std::string_view utf8_name);

// True when the two names are equal after upper-casing both.
bool SameNameIgnoringCase(std::string_view left, std::string_view right);

// Compares many candidates with one name, ignoring case as SameNameIgnoringCase does; the name
// is upper-cased once and plain ASCII candidates are compared without allocating.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view name);
  bool Matches(std::string_view candidate) const;

 private:
  std::string name_;
  std::string upper_;
  bool ascii_;
};

}  // namespace engine
