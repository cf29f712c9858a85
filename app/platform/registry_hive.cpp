/*
 * Loads a ".reg" text file into an in-memory list of its lines, answers key and value queries from
 * that list, and writes a changed integer back by rewriting the whole file. Load decodes the
 * byte-order mark and checks the syntax of each line. It keeps every line, blank and comment lines
 * included, together with the normalised key the line belongs to, so that Save can reproduce the
 * file in the same order and encoding. Lookups compare lower-cased key paths and value names and
 * take the last matching value line. WriteInteger replaces or inserts one line and calls Save,
 * which writes a temporary file beside the real target, copies the target's owner and mode, syncs
 * it and renames it into place.
 */
#include "app/platform/registry_hive.h"

#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/platform/platform.h"

namespace updater {

namespace {

// Only ASCII letters are lowered; the bytes of UTF-8 sequences stay as they are, so non-ASCII
// names compare case-sensitively.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
  return s;
}

// The key path without its root ("HKEY_CURRENT_USER\A\B" -> "a\b"), lower case.
std::string NormaliseKey(const std::string& section) {
  std::string key = section;
  size_t slash = key.find('\\');
  // The root is stripped only when the key starts with "HKEY_" or "hkey_"; "HKEY_CURRENT_USER" on
  // its own gives an empty key.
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
  // With no closing quote the result is nullopt and `end` is left unchanged.
  return std::nullopt;
}

// The inverse of ParseQuoted: a backslash is put before each backslash and each quote.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string ErrnoText(int error) { return std::strerror(error); }

[[noreturn]] void CannotRead(const std::string& file, const std::string& reason) {
  throw RegistryError("Cannot read the registry file " + file + ": " + reason);
}

[[noreturn]] void SyntaxError(const std::string& file, size_t line, const std::string& what) {
  throw RegistryError("Registry file " + file + ", line " + std::to_string(line) + ": " + what);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Comma-separated two-digit hex bytes, optionally ending in "\" (the data goes on on the next
// line). Sets `continues` for the latter.
bool IsHexList(const std::string& text, bool* continues) {
  std::string list = TrimRight(text);
  *continues = !list.empty() && list.back() == '\\';
  if (*continues) list.pop_back();
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
  };
  skip_blanks();
  while (i < list.size()) {
    // Each item must be exactly two hex digits: "0a,ff" passes, while "a,ff" and "0a ff" fail. An
    // empty list and a trailing comma both pass.
    if (i + 1 >= list.size() || !IsHexDigit(list[i]) || !IsHexDigit(list[i + 1])) return false;
    i += 2;
    skip_blanks();
    if (i < list.size()) {
      if (list[i] != ',') return false;
      ++i;
      skip_blanks();
    }
  }
  return true;
}

// Checks the data after "=" of a value line; sets `continues` when binary data goes on on the
// next line. Returns what is wrong, empty when nothing is.
std::string CheckValueData(const std::string& data, bool* continues) {
  *continues = false;
  std::string d = TrimRight(data);
  // "-" deletes the value.
  if (d == "-") return "";
  if (!d.empty() && d[0] == '"') {
    size_t end = 0;
    if (!ParseQuoted(d, 0, &end)) return "string value without closing quote";
    if (end != d.size()) return "text after the closing quote of a string value";
    return "";
  }
  std::string lower = Lower(d);
  if (lower.rfind("dword:", 0) == 0) {
    // "dword:" plus 8 hex digits is 14 characters, so "dword:1f" fails.
    if (d.size() != 14 || !std::all_of(d.begin() + 6, d.end(), IsHexDigit)) {
      return "dword value is not 8 hex digits";
    }
    return "";
  }
  if (lower.rfind("hex", 0) == 0) {
    size_t colon = d.find(':');
    std::string kind = lower.substr(0, colon == std::string::npos ? lower.size() : colon);
    // A type such as "hex(7)" needs at least one hex digit between the parentheses, which makes it
    // at least 6 characters long.
    bool typed = kind.size() > 5 && kind[3] == '(' && kind.back() == ')' &&
                 std::all_of(kind.begin() + 4, kind.end() - 1, IsHexDigit);
    if (colon == std::string::npos || (kind != "hex" && !typed)) return "unknown value type";
    if (!IsHexList(d.substr(colon + 1), continues))
      return "binary value is not a list of hex bytes";
    return "";
  }
  return "value data is not a quoted string, dword:, hex: or -";
}

}  // namespace

RegistryHive RegistryHive::Load(const std::string& file_path) {
  RegistryHive hive;
  hive.file_path_ = file_path;
  struct stat st;
  // stat follows symbolic links, so a link to a missing file counts as missing.
  if (::stat(file_path.c_str(), &st) != 0) {
    // Nothing there (or a link to nothing): no settings. Any other failure, such as a folder on
    // the way that may not be searched, hides whatever the file says and is reported.
    if (errno == ENOENT) return hive;
    CannotRead(file_path, ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) CannotRead(file_path, ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) CannotRead(file_path, "not a regular file");
  std::ifstream in(file_path, std::ios::binary);
  // EIO is reported when a failed open leaves errno unset.
  if (!in) CannotRead(file_path, ErrnoText(errno ? errno : EIO));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) CannotRead(file_path, ErrnoText(EIO));
  std::string bytes = buffer.str();

  std::string text;
  // A leading FF FE marks UTF-16LE, which ICU turns into UTF-8 so that the parser handles a single
  // encoding. encoding_ records the form so that Save writes it back the same way.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    hive.encoding_ = Encoding::kUtf16LeBom;
    if (bytes.size() % 2 != 0) CannotRead(file_path, "UTF-16 text with an odd number of bytes");
    icu::UnicodeString wide(bytes.data() + 2, static_cast<int32_t>(bytes.size() - 2), "UTF-16LE");
    wide.toUTF8String(text);
  } else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    hive.encoding_ = Encoding::kUtf8Bom;
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  // An empty file holds no settings.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return hive;

  enum class Section { kNone, kKey, kRemovedKey } section_kind = Section::kNone;
  std::string section;
  bool continues = false;  // the previous line's binary data goes on on this line
  std::istringstream lines(text);
  std::string raw;
  size_t number = 0;
  // `number` counts lines for the error messages. Every line goes into lines_, so that Save can
  // write the file back unchanged apart from what was written.
  while (std::getline(lines, raw)) {
    ++number;
    // Lines ending in CRLF lose the CR here; Save writes CRLF again.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line{raw, "", "", "", false};
    size_t start = raw.find_first_not_of(" \t");
    std::string trimmed = start == std::string::npos ? "" : raw.substr(start);
    // The header line is stored with an empty key.
    if (number == 1) {
      if (trimmed.rfind("Windows Registry Editor Version 5.00", 0) != 0 &&
          trimmed.rfind("REGEDIT4", 0) != 0) {
        SyntaxError(file_path, number,
                    "not a registry file (the first line must be \"Windows Registry Editor "
                    "Version 5.00\")");
      }
    } else if (continues) {
      // IsHexList also sets `continues` for the following line. Tagging continuation lines with
      // the current key lets WriteInteger remove them together with the value they belong to.
      if (!IsHexList(trimmed, &continues)) {
        SyntaxError(file_path, number, "binary value goes on with something other than hex bytes");
      }
      line.key = section;
      line.continuation = true;
    } else if (trimmed.empty() || trimmed[0] == ';') {
      // A blank line or a comment.
    } else if (trimmed[0] == '[') {
      std::string rest = TrimRight(trimmed);
      if (rest.back() != ']') SyntaxError(file_path, number, "key line does not end with \"]\"");
      std::string name = rest.substr(1, rest.size() - 2);
      if (name.empty() || name == "-") SyntaxError(file_path, number, "key line without a key");
      // The lines of a removed key get an empty key and no value name, so lookups never match
      // them.
      if (name[0] == '-') {
        section_kind = Section::kRemovedKey;  // a key removal: its lines are not part of the hive
        section.clear();
      } else {
        section_kind = Section::kKey;
        section = NormaliseKey(name);
        // A key named in several sections is pushed once per section; KeyExists only needs one
        // match.
        hive.keys_.push_back(section);
      }
      line.key = section;
    } else if (trimmed[0] == '"' || trimmed[0] == '@') {
      if (section_kind == Section::kNone) {
        SyntaxError(file_path, number, "value line before the first key line");
      }
      size_t end = 1;
      // "@" is the default value. Its name stays empty, and its line is stored without a value
      // name, so it can never be looked up.
      std::optional<std::string> name = std::string();
      if (trimmed[0] == '"') {
        name = ParseQuoted(trimmed, 0, &end);
        if (!name) SyntaxError(file_path, number, "value name without closing quote");
      }
      // Nothing may stand between the closing quote and "=": "\"a\" = 1" fails here.
      if (end >= trimmed.size() || trimmed[end] != '=') {
        SyntaxError(file_path, number, "value name is not followed by \"=\"");
      }
      std::string data = trimmed.substr(end + 1);
      std::string wrong = CheckValueData(data, &continues);
      if (!wrong.empty()) SyntaxError(file_path, number, wrong);
      line.key = section;
      // Only named values in a key that is not being removed get a name and data; other lines keep
      // just their text.
      if (trimmed[0] == '"' && section_kind == Section::kKey) {
        line.value_name = Lower(*name);
        line.data = TrimRight(data);
      }
    } else if (trimmed.find('=') != std::string::npos) {
      SyntaxError(file_path, number, "value name is not in quotes");
    } else {
      SyntaxError(file_path, number, "neither a key line nor a value line");
    }
    hive.lines_.push_back(std::move(line));
  }
  // A last line ending in "\" leaves `continues` set.
  if (continues) SyntaxError(file_path, number, "binary value goes on past the end of the file");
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
    // An empty name never matches, which also keeps lines without a value name out.
    if (line.key == k && line.value_name == n && !n.empty()) found = &line;  // the last one wins
  }
  return found;
}

bool RegistryHive::ValueExists(const std::string& key, const std::string& name) const {
  const Line* line = FindValue(key, name);
  return line && line->data != "-";  // "name"=- deletes a value
}

std::optional<std::string> RegistryHive::ValueData(const std::string& key,
                                                   const std::string& name) const {
  if (!ValueExists(key, name)) return std::nullopt;
  // The data is the trimmed text after "=", such as a quoted string or "dword:0000002a".
  return FindValue(key, name)->data;
}

std::optional<std::string> RegistryHive::ReadString(const std::string& key,
                                                    const std::string& name) const {
  std::optional<std::string> found = ValueData(key, name);
  if (!found) return std::nullopt;
  const std::string& data = *found;
  size_t data_end = 0;
  // Only quoted data passes; dword:, hex: or other data raises.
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
  // "dword:0000002a" gives 42, and "dword:ffffffff" becomes -1 through the cast below.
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
    // Eight hex digits fill exactly 32 bits, so the value cannot overflow.
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

void RegistryHive::WriteInteger(const std::string& key, const std::string& name, int32_t value) {
  std::string k = NormaliseKey(key);
  // Keys are never created: the key must have a section line in the file.
  if (!KeyExists(key)) throw RegistryError("Registry key does not exist: " + key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string data = "dword:";
  // Always eight lower-case digits, most significant first; -1 gives "dword:ffffffff".
  for (int shift = 28; shift >= 0; shift -= 4) {
    data.push_back(kHex[(static_cast<uint32_t>(value) >> shift) & 0xF]);
  }
  // The text keeps the name's own case, while value_name is lowered for matching.
  Line line{Quote(name) + "=" + data, k, Lower(name), data, false};
  const Line* existing = FindValue(key, name);
  if (existing) {
    // `existing` points into lines_, so its distance from data() is its index; it is only used
    // before the erase.
    auto at = lines_.begin() + (existing - lines_.data());
    // The old data's continuation lines go with it.
    auto after = at + 1;
    while (after != lines_.end() && after->continuation) ++after;
    at = lines_.erase(at, after);
    lines_.insert(at, std::move(line));
  } else {
    // After the last line of the key's section.
    size_t insert_at = lines_.size();
    // Blank and comment lines carry an empty key, so the new line goes right after the section's
    // last key or value line and before any blank line that follows it.
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].key == k) insert_at = i + 1;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(line));
  }
  // The file is rewritten on every write.
  Save();
}

namespace {

// Removes a temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closes the file if it is still open, and removes the temporary name unless Release was called.
  ~TempFileGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  int fd() const { return fd_; }
  // Closes the file; false with errno set when closing reports an error.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Called once the rename has moved the file, so the guard leaves the path alone.
  void Release() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

std::string EncodeUtf16Le(const std::string& utf8) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(utf8);
  // Writes the FF FE mark, then each UTF-16 unit low byte first; a character outside the BMP
  // becomes two surrogate units.
  std::string out = "\xFF\xFE";
  out.reserve(2 + 2 * static_cast<size_t>(wide.length()));
  for (int32_t i = 0; i < wide.length(); ++i) {
    char16_t unit = wide.charAt(i);
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

}  // namespace

void RegistryHive::Save() const {
  auto fail = [&](const std::string& reason) {
    throw RegistryError("Cannot write the registry file " + file_path_ + ": " + reason);
  };
  // The file itself, not a link to it, is replaced.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file_path_.c_str(), nullptr),
                                                       &std::free);
  // realpath fails when the file does not exist, so Save only rewrites a file that is already
  // there.
  if (!resolved) fail(ErrnoText(errno));
  std::string target = resolved.get();
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) fail(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) fail(ErrnoText(EISDIR));

  std::string text;
  // Every line ends in CRLF on output, whatever the input used.
  for (const Line& line : lines_) text += line.text + "\r\n";
  std::string bytes;
  switch (encoding_) {
    case Encoding::kUtf8:
      bytes = text;
      break;
    case Encoding::kUtf8Bom:
      bytes = "\xEF\xBB\xBF" + text;
      break;
    case Encoding::kUtf16LeBom:
      bytes = EncodeUtf16Le(text);
      break;
  }

  // mkstemp fills in the XXXXXX. Creating the file in the target's own folder keeps the later
  // rename on one file system, where it replaces the target in a single step.
  std::string temp = target + ".~XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail(ErrnoText(errno));
  TempFileGuard guard(temp, fd);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t put = ::write(fd, data, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(ErrnoText(errno));
    }
    data += put;
    left -= static_cast<size_t>(put);
  }
  // Owner first: changing the owner may clear set-id bits that the mode then restores.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // fchown is only tried when the owner or group differs. Giving the file to another user needs
    // privilege, and when that fails the save stops instead of changing the owner.
    fail("its owner cannot be kept: " + ErrnoText(errno));
  }
  // Masking with 07777 keeps the permission, set-id and sticky bits. fsync puts the contents on
  // disk before they replace the old file, and the result of close is checked because close can
  // report write errors.
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0 || !guard.Close()) {
    fail(ErrnoText(errno));
  }
  // Until this succeeds the target is untouched; a failure throws, and the guard then removes the
  // temporary file.
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(ErrnoText(errno));
  guard.Release();
}

}  // namespace updater
