// Reads the fixed file version (VS_FIXEDFILEINFO) from the version resource of a Windows
// executable or library (PE/COFF image), as GetFileVersionInfoW and VerQueryValueW give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace updater {

// The most and least significant 32-bit halves of the file version, or nullopt when the image has
// no version resource. Malformed or truncated images give nullopt; nothing is read out of bounds.
std::optional<std::pair<uint32_t, uint32_t>> ReadPeFileVersion(std::string_view image);

}  // namespace updater
