// Shared driver of the codec fuzz targets: the first input byte picks the path, the rest is a
// block or a whole compressed stream.
//   byte 0 even: decompress bytes 5.. as one block; bytes 1-4 are the declared size (bounded).
//   byte 0 odd:  open a compressed stream over bytes 1.. (block size 4096) with a descriptor
//                taken from bytes 1-2 (block count) and read the whole value.
// Failures must be engine exceptions; nothing may crash, hang or read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/codecs/block_codec.h"
#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/types/stream.h"

namespace engine {

inline void FuzzCodec(CompressionAlgorithm algorithm, const uint8_t* data, size_t size) {
  if (size < 5) return;
  try {
    if ((data[0] & 1) == 0) {
      const int64_t declared = LoadLE<uint32_t>(data + 1) % (1u << 20);
      std::vector<uint8_t> out;
      if (DecompressBlock(algorithm, data + 5, size - 5, declared, &out)) {
        if (static_cast<int64_t>(out.size()) > declared) __builtin_trap();
      }
      return;
    }
    const int64_t blocks = data[1] | (data[2] << 8);
    MemoryStream under(std::vector<uint8_t>(data + 3, data + size));
    BlobDescriptor d;
    d.block_size = 4096;
    d.num_blocks = blocks;
    d.compression_algorithm = algorithm;
    d.compression_mode = 1;
    CompressedBlobStream stream(&under, (data[0] & 2) != 0, false, d);
    std::vector<uint8_t> value(static_cast<size_t>(stream.Size()));
    stream.Read(value.data(), stream.Size());
  } catch (const EngineException&) {
  }
}

}  // namespace engine
