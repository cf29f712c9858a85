// Fuzz target: bzip2 blocks and compressed streams of bzip2 blocks (see codec_fuzz_common.h).
#include "codec_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::FuzzCodec(engine::acaBZIP, data, size);
  return 0;
}
