// Buffer-to-buffer compression of one block with the engine's three codecs:
//   acaZLIB  zlib stream format, mode = deflate level 0-9, finished in one call;
//   acaBZIP  bzip2, mode = block size in 100 kB units 1-9, verbosity 0, work factor 0;
//   acaPPM   the PPM codec (ppmd_g.h), mode = level 1-9 (<= 0 counts as 1, > 9 as 9).
//
// A PPM block is the 4-byte little-endian parameter word followed by the coded bytes (stored
// in files: do not change):
//   bits 0-3  model order - 1      bits 4-11  model memory in MB - 1
//   bits 12-15  variant letter - 'A' (6: only variant G is read)     bits 16-31  0
// Decompression takes order and memory from the word and needs the expected size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/metadata/compression_algorithm.h"

namespace engine {

inline constexpr int kPpmBlockHeaderSize = 4;
inline constexpr uint32_t kPpmVariantG = 'G' - 'A';

struct PpmLevel {
  int order;
  int memory_mb;
};
// The order and memory of a level, after clamping the level to 1..9.
PpmLevel PpmLevelParameters(int level);
uint32_t PpmParameterWord(int level);

// Compresses `size` bytes into `*out` (replaced). zlib and bzip2 return false when their library
// fails; PPM raises "PPM Compression error" (codec_error::kPpmCompression) when the coded block
// would outgrow n + n div 20 + 50 bytes or the model memory cannot be had.
bool CompressBlock(CompressionAlgorithm algorithm, int mode, const uint8_t* data, size_t size,
                   std::vector<uint8_t>* out);

// Decompresses into `*out` (replaced), never producing more than `expected_size` bytes: a block
// that would expand beyond it is a failure. zlib and bzip2 return false on failure (the caller
// chooses the message); PPM raises "PPM DecpmpressBuf: OutSize must be set" when expected_size
// is 0 and "PPM Decompression error" for a bad parameter word, a model memory that cannot be had,
// undecodable data or an empty result. A result shorter than expected is returned as it is.
bool DecompressBlock(CompressionAlgorithm algorithm, const uint8_t* data, size_t size,
                     int64_t expected_size, std::vector<uint8_t>* out);

// The PPM codec's own entry points (the block format above).
std::vector<uint8_t> PpmCompressBuffer(const uint8_t* data, size_t size, int level);
std::vector<uint8_t> PpmDecompressBuffer(const uint8_t* data, size_t size, int64_t out_size);

}  // namespace engine
