// The PPM codec: prediction by partial matching with information inheritance (PPMII), variant G.
//
// A raw coded stream carries no header: the caller keeps the model order and the model memory
// (the engine's PPM block puts them in a parameter word, see block_codec.h). The encoder ends every
// stream with an escape out of every context down to order 0 and four flush bytes, so even an
// empty input codes to 5 bytes. The decoder is driven by the expected output size and stops as
// soon as it has produced that many bytes; bytes left unread at the end are normal.
//
// The model is kept in one heap of exactly `memory_bytes` bytes, counted in 12-byte units (a
// context takes one unit, two 6-byte symbol records share one; 128 x 128 units are held back
// until the rest is used up); when the heap runs out the model restarts from scratch. Where it
// restarts is part of the coded format: a coder that lays its records out differently produces
// other streams. The streams agree byte for byte with other variant G coders.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

inline constexpr int kPpmMinOrder = 2;
inline constexpr int kPpmMaxOrder = 16;

// The most bytes a coded stream of `coded_size` bytes can stand for. The likeliest event the model
// can code is a hit in a binary context at 16352/16384, which costs 0.00282 bits, so one coded
// byte never carries more than 2836 symbols; the bound adds headroom and the 4 bytes the coder
// loads before the first symbol. A larger expected size marks a corrupt block.
inline constexpr uint64_t kPpmMaxSymbolsPerCodedByte = 3072;
inline constexpr uint64_t PpmMaxDecodedSize(uint64_t coded_size) {
  return (coded_size + 4) * kPpmMaxSymbolsPerCodedByte;
}

// Why a PPM call failed.
enum class PpmStatus : uint8_t {
  kOk = 0,
  kBadParameters,   // order outside 2..16, or memory below 256 KiB or too large
  kOutOfMemory,     // the model heap cannot be allocated
  kCorruptInput,    // the coded bytes do not decode (escape out of order 0, bad count)
  kOutputTooSmall,  // the coded stream does not fit the caller's bound
};

// Codes `size` bytes of `input` with the given model order (2..16) and model memory in bytes;
// appends the coded stream to `*output`. When `output_limit` is not 0 the coded stream may not
// grow beyond it (kOutputTooSmall).
PpmStatus PpmEncode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    std::vector<uint8_t>* output, size_t output_limit = 0);

// Decodes exactly `output_size` bytes from the `size` coded bytes at `input`. Reads past the end
// of the input count as zero bytes (a truncated stream decodes to something or fails; it never
// reads out of bounds). An output size beyond PpmMaxDecodedSize(size) is kCorruptInput.
PpmStatus PpmDecode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    uint8_t* output, size_t output_size);

}  // namespace engine
