// Reads the version resource of an arbitrary program image: a downloaded file is outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/platform/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto version =
      updater::ReadPeFileVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (version) {
    volatile uint32_t sink = version->first ^ version->second;
    (void)sink;
  }
  return 0;
}
