// Fuzz target: ppm blocks and compressed streams of ppm blocks (see codec_fuzz_common.h).
#include "codec_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::FuzzCodec(engine::acaPPM, data, size);
  return 0;
}
