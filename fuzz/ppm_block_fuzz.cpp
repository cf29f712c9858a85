// Fuzz target: ppm blocks and compressed streams of ppm blocks (see codec_fuzz_common.h), and
// the coder in both directions: an input whose first byte is 0xFE is plain data (from byte 2) that
// is stored at the level byte 1 picks and must read back unchanged.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::FuzzCodec(engine::acaPPM, data, size);
  if (size >= 2 && data[0] == 0xFE) {
    const int level = data[1] % 9 + 1;
    std::vector<uint8_t> packed;
    try {
      // Data the model codes badly enough may outgrow the block bound: a clean refusal.
      engine::CompressBlock(engine::acaPPM, level, data + 2, size - 2, &packed);
    } catch (const engine::EngineException&) {
      return 0;
    }
    std::vector<uint8_t> plain;
    try {
      if (!engine::DecompressBlock(engine::acaPPM, packed.data(), packed.size(),
                                   static_cast<int64_t>(size - 2), &plain)) {
        __builtin_trap();
      }
    } catch (const engine::EngineException&) {
      if (size > 2) __builtin_trap();  // only an empty value has no size to decode to
      return 0;
    }
    if (plain.size() != size - 2 || !std::equal(plain.begin(), plain.end(), data + 2)) {
      __builtin_trap();
    }
  }
  return 0;
}
