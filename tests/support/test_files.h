// Helpers shared by the page-layer tests: engine exception capture, whole-file reads and
// writes, and a temporary directory that removes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine::testing {

// The message / native error code of the EngineException `action` raises; "<no exception>" / 0
// when it raises none.
std::string MessageOf(const std::function<void()>& action);
int CodeOf(const std::function<void()>& action);

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);

// A new directory under /tmp named after `prefix`; it is removed with everything in it when the
// object goes. Raises std::runtime_error when the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace engine::testing
