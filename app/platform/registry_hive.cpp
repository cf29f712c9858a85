#include "app/platform/registry_hive.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/platform.h"

namespace updater {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
  return s;
}

// The key path without its root ("HKEY_CURRENT_USER\A\B" -> "a\b"), lower case.
std::string NormaliseKey(const std::string& section) {
  std::string key = section;
  size_t slash = key.find('\\');
  if (key.rfind("HKEY_", 0) == 0 || key.rfind("hkey_", 0) == 0) {
    key = slash == std::string::npos ? "" : key.substr(slash + 1);
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return Lower(key);
}

// Parses a quoted ".reg" string starting at text[pos] == '"'; sets `end` past the closing quote.
std::optional<std::string> ParseQuoted(const std::string& text, size_t pos, size_t* end) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      *end = i + 1;
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string DecodeFile(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    icu::UnicodeString text(bytes.data() + 2, static_cast<int32_t>(bytes.size() - 2), "UTF-16LE");
    std::string out;
    text.toUTF8String(out);
    return out;
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
  return bytes;
}

}  // namespace

RegistryHive RegistryHive::Load(const std::string& file_path) {
  RegistryHive hive;
  hive.file_path_ = file_path;
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) return hive;
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw RegistryError("Cannot read the registry file " + file_path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = DecodeFile(buffer.str());

  std::string section;
  std::istringstream lines(text);
  std::string raw;
  bool first = true;
  while (std::getline(lines, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line{raw, "", ""};
    size_t start = raw.find_first_not_of(" \t");
    std::string trimmed = start == std::string::npos ? "" : raw.substr(start);
    if (first) {
      first = false;
      if (trimmed.rfind("Windows Registry Editor", 0) != 0 && trimmed.rfind("REGEDIT", 0) != 0) {
        throw RegistryError("Not a registry file: " + file_path);
      }
    } else if (!trimmed.empty() && trimmed[0] == '[') {
      size_t close = trimmed.rfind(']');
      if (close == std::string::npos) throw RegistryError("Malformed key line in " + file_path);
      std::string name = trimmed.substr(1, close - 1);
      if (!name.empty() && name[0] == '-') {
        section.clear();  // a key removal: its lines are not part of the hive
      } else {
        section = NormaliseKey(name);
        hive.keys_.push_back(section);
      }
      line.key = section;
    } else if (!trimmed.empty() && trimmed[0] == '"' && !section.empty()) {
      size_t end = 0;
      auto name = ParseQuoted(trimmed, 0, &end);
      if (!name || end >= trimmed.size() || trimmed[end] != '=') {
        throw RegistryError("Malformed value line in " + file_path);
      }
      line.key = section;
      line.value_name = Lower(*name);
    } else if (!trimmed.empty() && trimmed[0] == '@') {
      line.key = section;  // the default value: not used by the updater
    }
    hive.lines_.push_back(std::move(line));
  }
  return hive;
}

bool RegistryHive::KeyExists(const std::string& key) const {
  std::string k = NormaliseKey(key);
  return std::find(keys_.begin(), keys_.end(), k) != keys_.end();
}

const RegistryHive::Line* RegistryHive::FindValue(const std::string& key,
                                                  const std::string& name) const {
  std::string k = NormaliseKey(key);
  std::string n = Lower(name);
  const Line* found = nullptr;
  for (const Line& line : lines_) {
    if (line.key == k && line.value_name == n && !n.empty()) found = &line;  // the last one wins
  }
  return found;
}

bool RegistryHive::ValueExists(const std::string& key, const std::string& name) const {
  const Line* line = FindValue(key, name);
  if (!line) return false;
  // "name"=- deletes a value.
  size_t eq = line->text.find("\"=", line->text.find('"'));
  return !(eq != std::string::npos && line->text.substr(eq + 2) == "-");
}

std::optional<std::string> RegistryHive::ValueData(const std::string& key,
                                                   const std::string& name) const {
  const Line* line = FindValue(key, name);
  if (!line || !ValueExists(key, name)) return std::nullopt;
  // Loading checked that the quoted name is followed by "=".
  size_t start = line->text.find('"');
  size_t end = 0;
  ParseQuoted(line->text, start, &end);
  return line->text.substr(end + 1);
}

std::optional<std::string> RegistryHive::ReadString(const std::string& key,
                                                    const std::string& name) const {
  std::optional<std::string> found = ValueData(key, name);
  if (!found) return std::nullopt;
  const std::string& data = *found;
  size_t data_end = 0;
  auto value = ParseQuoted(data, 0, &data_end);
  if (!value) throw RegistryError("Invalid data type for '" + name + "'");
  return value;
}

std::optional<int32_t> RegistryHive::ReadInteger(const std::string& key,
                                                 const std::string& name) const {
  std::optional<std::string> found = ValueData(key, name);
  if (!found) return std::nullopt;
  std::string data = *found;
  while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
  if (Lower(data.substr(0, 6)) != "dword:" || data.size() != 14) {
    throw RegistryError("Invalid data type for '" + name + "'");
  }
  uint32_t value = 0;
  for (char c : data.substr(6)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      throw RegistryError("Invalid data type for '" + name + "'");
    }
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

void RegistryHive::WriteInteger(const std::string& key, const std::string& name, int32_t value) {
  std::string k = NormaliseKey(key);
  if (!KeyExists(key)) throw RegistryError("Registry key does not exist: " + key);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<uint32_t>(value));
  std::string text = Quote(name) + "=dword:" + digits;
  Line* existing = const_cast<Line*>(FindValue(key, name));
  if (existing) {
    existing->text = text;
  } else {
    // After the last line of the key's section that is not blank.
    size_t insert_at = lines_.size();
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].key == k) {
        size_t j = i + 1;
        while (j < lines_.size() && lines_[j].key == k && !lines_[j].value_name.empty()) ++j;
        insert_at = j;
      }
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at),
                  Line{text, k, Lower(name)});
  }
  Save();
}

void RegistryHive::Save() const {
  std::string temp = file_path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw RegistryError("Cannot write the registry file " + file_path_);
    for (const Line& line : lines_) out << line.text << "\r\n";
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      throw RegistryError("Cannot write the registry file " + file_path_);
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, file_path_, ec);
  if (ec) {
    std::remove(temp.c_str());
    throw RegistryError("Cannot write the registry file " + file_path_);
  }
}

}  // namespace updater
