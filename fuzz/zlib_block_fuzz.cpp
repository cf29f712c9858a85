// Fuzz target: zlib blocks and compressed streams of zlib blocks (see codec_fuzz_common.h).
#include "codec_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::FuzzCodec(engine::acaZLIB, data, size);
  return 0;
}
