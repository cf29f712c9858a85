// Files for tests: whole-file reads and writes and a temporary directory that removes itself.
// Also brings in the engine exception capture (support/exceptions.h) most file tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/exceptions.h"

namespace engine::testing {

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);

// A new directory under the system's temporary folder named after `prefix`; it is removed with
// everything in it (write permission a test took away is given back first) when the object
// goes. Raises std::runtime_error when the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velkor-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Creates the file `relative` (and its folders) with `data`; returns its full path. Raises
  // std::runtime_error when it cannot be written.
  std::string Write(const std::string& relative, const std::string& data) const;
  // The content of the file `relative`, or "<missing>" when it cannot be read.
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Creates the folder `relative` (and its parents); returns its full path.
  std::string MakeDir(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace engine::testing
