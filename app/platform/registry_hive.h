// A registry hive kept as a file in the Windows ".reg" text syntax:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\VELKOR\Program]
//   "Navn"="C:\\VELKOR\\Velkor35.exe"
//   "EnableLinkedConnections"=dword:00000001
//
// Key paths are given without their root ("Software\VELKOR\Program"); keys and value names
// compare without regard to letter case. Files in UTF-8 (with or without a byte-order mark) and
// in UTF-16LE with a byte-order mark are read. Lines starting with ";" are comments; binary data
// ("hex:" and "hex(n):") may go on over lines ending with "\".
//
// Writing keeps every other line of the file as it was, keeps the file's encoding, and replaces
// the file in one step: the new text goes to a temporary file beside the real file (symbolic
// links resolved, so a link stays a link and its target is what changes), which gets the old
// file's permissions and owner and is then renamed over it. A failed write leaves the old file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

class RegistryHive {
 public:
  // A hive that does not exist, and an empty hive file, read as empty. Raises RegistryError when
  // the file cannot be read (a folder, a folder on the way without search permission) with the
  // text "Cannot read the registry file <file>: <reason>", and for a line that is not ".reg"
  // syntax with the text "Registry file <file>, line <n>: <what is wrong>".
  static RegistryHive Load(const std::string& file_path);

  bool KeyExists(const std::string& key) const;
  bool ValueExists(const std::string& key, const std::string& name) const;
  // nullopt when the value is missing; RegistryError when it is not of that type.
  std::optional<std::string> ReadString(const std::string& key, const std::string& name) const;
  std::optional<int32_t> ReadInteger(const std::string& key, const std::string& name) const;

  // Sets a 32-bit value in an existing key and writes the hive file; RegistryError on failure.
  void WriteInteger(const std::string& key, const std::string& name, int32_t value);

 private:
  enum class Encoding { kUtf8, kUtf8Bom, kUtf16LeBom };

  struct Line {
    std::string text;
    std::string key;            // the section the line belongs to (value and continuation lines)
    std::string value_name;     // set for value lines
    std::string data;           // of value lines: the text after "=" (without continuations)
    bool continuation = false;  // the rest of the data of the value line before it
  };

  const Line* FindValue(const std::string& key, const std::string& name) const;
  // The text after "=" of a value line; nullopt when the value is missing or deleted.
  std::optional<std::string> ValueData(const std::string& key, const std::string& name) const;
  void Save() const;

  std::string file_path_;
  Encoding encoding_ = Encoding::kUtf8;
  std::vector<Line> lines_;
  std::vector<std::string> keys_;
};

}  // namespace updater
