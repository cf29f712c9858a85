// The compression algorithm of BLOB blocks and compressed internal files. Stored in files as
// one byte (field definitions, BLOB headers): do not change the ordinals.
#pragma once

#include <cstdint>

namespace engine {

enum CompressionAlgorithm : uint8_t {
  acaNone = 0,
  acaZLIB = 1,
  acaBZIP = 2,
  acaPPM = 3,
};

}  // namespace engine
