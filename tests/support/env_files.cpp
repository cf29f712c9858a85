/*
 * Reads a whole Env file into bytes; a file that cannot be opened gives an empty vector.
 */
#include "support/env_files.h"

#include <memory>

namespace engine::testing {

std::vector<uint8_t> FileBytes(Env* env, const std::string& name) {
  std::unique_ptr<File> f;
  if (env->OpenFile(name, FileAccess::kReadOnly, FileShare::kDenyNone, false, &f) != 0) return {};
  uint64_t size = 0;
  f->GetSize(&size);
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  f->Read(0, bytes.data(), bytes.size(), &got);
  // Keeps only the bytes Read reported, so a short read leaves no trailing zeros.
  bytes.resize(got);
  return bytes;
}

}  // namespace engine::testing
