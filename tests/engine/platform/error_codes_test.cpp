// The error registry: every code the engine chose for itself is named once, in its layer's
// range, and no source file outside the registry spells such a number.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace engine {
namespace {

namespace fs = std::filesystem;

const fs::path kEngineDir = fs::path(PROJECT_SOURCE_DIR_PATH) / "engine";
const fs::path kRegistry = kEngineDir / "platform" / "error_codes.h";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Entry {
  std::string name;
  int code;
  int line;
};

std::vector<Entry> RegistryEntries() {
  std::vector<Entry> entries;
  std::istringstream lines(ReadAll(kRegistry));
  const std::regex entry(R"((k\w+)\s*=\s*(\d{5})\s*[,;](.*))");
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    entries.push_back({m[1], std::stoi(m[2]), number});
  }
  return entries;
}

// The blocks documented at the top of the registry.
struct Range {
  const char* layer;
  int first;
  int last;
};
constexpr Range kRanges[] = {
    {"platform", 20400, 20449}, {"types", 20450, 20499},   {"crypto", 20500, 20549},
    {"metadata", 20550, 20599}, {"pager", 20600, 20799},   {"btree", 20800, 20899},
    {"storage", 20900, 21199},  {"front", 21200, 21299},   {"sql", 21300, 21399},
    {"codecs", 21400, 21449},
};

bool InChosenRange(int code) {
  for (const Range& r : kRanges) {
    if (code >= r.first && code <= r.last) return true;
  }
  return false;
}

// Published codes (outside the ranges) keep their numbers; chosen ones come from the ranges. Either
// way a number names one error.
TEST(ErrorRegistryTest, EveryCodeIsNamedOnce) {
  const std::vector<Entry> entries = RegistryEntries();
  ASSERT_GT(entries.size(), 50u) << "the registry could not be read from " << kRegistry;
  std::map<int, std::string> by_code;
  for (const Entry& e : entries) {
    auto [it, inserted] = by_code.emplace(e.code, e.name);
    EXPECT_TRUE(inserted) << e.name << " (line " << e.line << ") reuses " << e.code << " of "
                          << it->second;
  }
}

// A chosen code written as a number anywhere else would bypass the registry and could collide
// with it unnoticed.
TEST(ErrorRegistryTest, NoSourceSpellsAChosenCodeOutsideTheRegistry) {
  const std::regex five_digits(R"(\b(\d{5})\b)");
  int files = 0;
  for (const auto& item : fs::recursive_directory_iterator(kEngineDir)) {
    const fs::path& path = item.path();
    if (!item.is_regular_file() || fs::equivalent(path, kRegistry)) continue;
    if (path.extension() != ".h" && path.extension() != ".cpp") continue;
    ++files;
    std::istringstream lines(ReadAll(path));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      for (std::sregex_iterator it(line.begin(), line.end(), five_digits), end; it != end; ++it) {
        const int code = std::stoi((*it)[1]);
        EXPECT_FALSE(InChosenRange(code))
            << fs::relative(path, kEngineDir) << ":" << number << " spells " << code
            << "; name it in engine/platform/error_codes.h instead";
      }
    }
  }
  EXPECT_GT(files, 20);
}

// Fixed codes keep their numbers, but they too are named in the registry: an exception raised with
// a number in place of a name is a code the registry does not know of.
TEST(ErrorRegistryTest, NoExceptionIsRaisedWithACodeWrittenAsANumber) {
  const std::regex literal_code(R"(EngineException\(\s*\d)");
  int files = 0;
  for (const fs::path& dir : {kEngineDir, kEngineDir.parent_path() / "tools"}) {
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
      const fs::path& path = item.path();
      if (!item.is_regular_file()) continue;
      if (path.extension() != ".h" && path.extension() != ".cpp") continue;
      ++files;
      std::istringstream lines(ReadAll(path));
      std::string line;
      int number = 0;
      while (std::getline(lines, line)) {
        ++number;
        EXPECT_FALSE(std::regex_search(line, literal_code))
            << fs::relative(path, kEngineDir.parent_path()) << ":" << number
            << " raises a code written as a number; name it in engine/platform/error_codes.h";
      }
    }
  }
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace engine
