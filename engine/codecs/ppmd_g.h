// The PPM codec: prediction by partial matching with information inheritance (PPMII), variant G.
//
// A raw coded stream carries no header: the caller keeps the model order and the model memory
// (the engine's PPM block puts them in a parameter word, see ppm_block.h). The encoder ends every
// stream with an escape out of every context down to order 0 and four flush bytes, so even an
// empty input codes to 5 bytes. The decoder is driven by the expected output size and stops as
// soon as it has produced that many bytes; bytes left unread at the end are normal.
//
// The model is kept in one heap of exactly `memory_bytes` bytes, counted in 12-byte units (a
// context takes one unit, two 6-byte symbol records share one); when the heap runs out the model
// restarts from scratch. Where it restarts is part of the coded format: a coder that lays its
// records out differently produces other streams.
//
// Known gap: the streams agree byte for byte with the reference variant G coder only on short
// inputs (the empty input, single bytes, short text at orders 3 and up); on longer inputs the
// model's statistics still depart from the reference, so blocks written by other variant G coders
// are not yet read back correctly. Our own streams always decode (encoder and decoder share the
// model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

inline constexpr int kPpmMinOrder = 2;
inline constexpr int kPpmMaxOrder = 16;

// Why a PPM call failed.
enum class PpmStatus : uint8_t {
  kOk = 0,
  kBadParameters,      // order outside 2..16 or memory too small or too large
  kOutOfMemory,        // the model heap cannot be allocated
  kCorruptInput,       // the coded bytes do not decode (escape out of order 0, bad count)
  kOutputTooSmall,     // the coded stream does not fit the caller's bound
};

// Codes `size` bytes of `input` with the given model order (2..16) and model memory in bytes;
// appends the coded stream to `*output`. When `output_limit` is not 0 the coded stream may not
// grow beyond it (kOutputTooSmall).
PpmStatus PpmEncode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    std::vector<uint8_t>* output, size_t output_limit = 0);

// Decodes exactly `output_size` bytes from the `size` coded bytes at `input`. Reads past the end
// of the input count as zero bytes (a truncated stream decodes to something or fails; it never
// reads out of bounds).
PpmStatus PpmDecode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    uint8_t* output, size_t output_size);

}  // namespace engine
