/*
 * Compresses and decompresses one in-memory block with zlib, bzip2 or the PPM codec, choosing the
 * codec through CompressBlock and DecompressBlock. The zlib and bzip2 helpers report failure as
 * false, while the PPM functions throw EngineException; the two dispatchers pass both styles
 * through unchanged. Decompression grows its output in bounded chunks and never keeps more than
 * the expected size. A PPM block opens with a parameter word built from the level table, and
 * decoding reads order and memory back from that word.
 */
#include "engine/codecs/block_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "engine/codecs/ppmd_g.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {
namespace {

// Each entry is {order, memory_mb} for one level, indexed by level - 1 after PpmLevelParameters
// clamps the level to 1..9.
constexpr PpmLevel kPpmLevels[9] = {{2, 2},  {3, 3},  {4, 7},   {5, 16},  {7, 22},
                                    {8, 25}, {10, 40}, {13, 100}, {16, 100}};

// The largest block any codec is asked to handle: sizes are Int32 on disk.
constexpr size_t kMaxBlock = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Deflates the whole input in one Z_FINISH pass into `out`, which is grown as needed; returns
// false when the input is too large or zlib fails.
bool ZlibCompress(int level, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  if (size > kMaxBlock) return false;
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) return false;
  // The first guess is size plus a tenth plus 267, rounded down to a multiple of 256. For example,
  // 1000 bytes gives (1000 + 100 + 267) / 256 * 256 = 1280.
  size_t capacity = ((size + size / 10) + 267) / 256 * 256;
  out->assign(capacity, 0);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(capacity);
  int rc;
  // Z_OK, or Z_BUF_ERROR with the output full, means deflate still has data to give. Each such
  // round adds 256 bytes of room and resumes writing after the bytes already produced.
  while ((rc = deflate(&zs, Z_FINISH)) == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) {
    const size_t used = capacity - zs.avail_out;
    capacity += 256;
    out->resize(capacity);
    zs.next_out = out->data() + used;
    zs.avail_out = static_cast<uInt>(capacity - used);
  }
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  // Only Z_STREAM_END means the whole stream was written; deflateEnd runs first so the stream is
  // released on every path.
  if (rc != Z_STREAM_END) return false;
  out->resize(produced);
  return true;
}

// The output grows in chunks as data really comes out, so a corrupt declared size costs no
// memory; one byte past the declared size is a failure.
constexpr size_t kChunk = 64 * 1024;

bool ZlibDecompress(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>* out) {
  if (size > kMaxBlock) return false;
  out->clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t used = out->size();
    if (used > expected) break;
    // At most expected + 1 bytes of room are ever offered, so one surplus byte shows an oversized
    // stream. For example, with expected 100 the first round offers 101 bytes; if all 101 fill,
    // the next round stops at used > expected and rc is still Z_OK, so the call fails.
    const size_t grow = std::min(kChunk, expected + 1 - used);
    out->resize(used + grow);
    zs.next_out = out->data() + used;
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    out->resize(used + grow - zs.avail_out);
    // Z_BUF_ERROR with room left means inflate could make no progress: the input ran out before
    // the stream ended.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // input ended early
    // A full output buffer is not an error; the loop gives more room and continues.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && out->size() <= expected;
}

bool Bzip2Compress(int mode, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  // Inputs over half of kMaxBlock are refused, which keeps the size-based capacity below within
  // unsigned int.
  if (size > kMaxBlock / 2) return false;
  const int block = std::clamp(mode, 1, 9);
  // The output is 1% larger than the input plus 600 bytes. For example, 100000 bytes gives 101600;
  // bzip2 overwrites `capacity` with the real length.
  unsigned int capacity = static_cast<unsigned int>(static_cast<double>(size) * 1.01) + 600;
  out->assign(capacity, 0);
  const int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out->data()), &capacity,
      const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned int>(size),
      block, 0, 0);
  if (rc != BZ_OK) return false;
  out->resize(capacity);
  return true;
}

bool Bzip2Decompress(const uint8_t* data, size_t size, size_t expected,
                     std::vector<uint8_t>* out) {
  if (size > kMaxBlock) return false;
  out->clear();
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return false;
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  bs.avail_in = static_cast<unsigned int>(size);
  int rc = BZ_OK;
  // Follows the same chunked growth and expected + 1 limit as ZlibDecompress; only BZ_STREAM_END
  // counts as success.
  while (rc == BZ_OK) {
    const size_t used = out->size();
    if (used > expected) break;
    const size_t grow = std::min(kChunk, expected + 1 - used);
    out->resize(used + grow);
    bs.next_out = reinterpret_cast<char*>(out->data() + used);
    bs.avail_out = static_cast<unsigned int>(grow);
    const unsigned int before_in = bs.avail_in;
    rc = BZ2_bzDecompress(&bs);
    out->resize(used + grow - bs.avail_out);
    // No progress with input left or output room: the stream is cut short.
    if (rc == BZ_OK && bs.avail_out != 0 && bs.avail_in == 0 && before_in == 0) break;
    // When the input is used up and output room remains without the stream ending, no more output
    // can come; the loop stops with rc still BZ_OK, so the call fails.
    if (rc == BZ_OK && bs.avail_in == 0 && bs.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&bs);
  return rc == BZ_STREAM_END && out->size() <= expected;
}

}  // namespace

// Out-of-range levels are clamped, so level 0 uses the first entry and level 12 the last.
PpmLevel PpmLevelParameters(int level) { return kPpmLevels[std::clamp(level, 1, 9) - 1]; }

// For level 1 (order 2, 2 MB) the word is 1 | (1 << 4) | (6 << 12) = 24593.
uint32_t PpmParameterWord(int level) {
  const PpmLevel p = PpmLevelParameters(level);
  return static_cast<uint32_t>(p.order - 1) | (static_cast<uint32_t>(p.memory_mb - 1) << 4) |
         (kPpmVariantG << 12);
}

std::vector<uint8_t> PpmCompressBuffer(const uint8_t* data, size_t size, int level) {
  const PpmLevel p = PpmLevelParameters(level);
  // The coded block may not exceed 5% over the input plus 50 bytes. For example, 1000 bytes gives
  // 1100 in total, of which 1096 are left for PpmEncode after the 4-byte parameter word.
  const size_t bound = size + size / 20 + 50;
  std::vector<uint8_t> out(kPpmBlockHeaderSize);
  StoreLE<uint32_t>(out.data(), PpmParameterWord(level));
  out.reserve(bound);
  const PpmStatus st = PpmEncode(data, size, p.order, static_cast<uint32_t>(p.memory_mb) << 20,
                                 &out, bound - kPpmBlockHeaderSize);
  if (st != PpmStatus::kOk) throw EngineException(codec_error::kPpmCompression, "PPM Compression error");
  return out;
}

std::vector<uint8_t> PpmDecompressBuffer(const uint8_t* data, size_t size, int64_t out_size) {
  // Zero or negative sizes are rejected before anything else, since the output is allocated from
  // this value.
  if (out_size <= 0) {
    throw EngineException(codec_error::kPpmOutSizeNotSet, "PPM DecpmpressBuf: OutSize must be set");
  }
  auto fail = [] {
    return EngineException(codec_error::kPpmDecompression, "PPM Decompression error");
  };
  if (size < kPpmBlockHeaderSize || static_cast<uint64_t>(out_size) > kMaxBlock) throw fail();
  // The output is allocated whole, so the declared size must be one the coded bytes can hold.
  if (static_cast<uint64_t>(out_size) > PpmMaxDecodedSize(size - kPpmBlockHeaderSize)) throw fail();
  const uint32_t word = LoadLE<uint32_t>(data);
  const int order = static_cast<int>(word & 0xF) + 1;
  const int memory_mb = static_cast<int>((word >> 4) & 0xFF) + 1;
  // The word must name variant G, have its upper 16 bits clear and give an order of at least
  // kPpmMinOrder.
  if (((word >> 12) & 0xF) != kPpmVariantG || (word >> 16) != 0 || order < kPpmMinOrder) {
    throw fail();
  }
  // The output is sized to out_size before decoding, and memory_mb << 20 converts the model memory
  // to bytes.
  std::vector<uint8_t> out(static_cast<size_t>(out_size));
  const PpmStatus st = PpmDecode(data + kPpmBlockHeaderSize, size - kPpmBlockHeaderSize, order,
                                 static_cast<uint32_t>(memory_mb) << 20, out.data(), out.size());
  if (st != PpmStatus::kOk) throw fail();
  return out;
}

// acaNone copies the input unchanged. PPM exceptions propagate to the caller instead of becoming
// false.
bool CompressBlock(CompressionAlgorithm algorithm, int mode, const uint8_t* data, size_t size,
                   std::vector<uint8_t>* out) {
  switch (algorithm) {
    case acaNone:
      out->assign(data, data + size);
      return true;
    case acaZLIB:
      return ZlibCompress(mode, data, size, out);
    case acaBZIP:
      return Bzip2Compress(mode, data, size, out);
    case acaPPM:
      *out = PpmCompressBuffer(data, size, mode);
      return true;
  }
  // Reached only for a value not named in the switch, which counts as failure.
  return false;
}

bool DecompressBlock(CompressionAlgorithm algorithm, const uint8_t* data, size_t size,
                     int64_t expected_size, std::vector<uint8_t>* out) {
  // The expected size is checked once here, so each codec below can treat it as a valid size_t.
  if (expected_size < 0 || static_cast<uint64_t>(expected_size) > kMaxBlock) return false;
  const size_t expected = static_cast<size_t>(expected_size);
  switch (algorithm) {
    case acaNone:
      // A stored block larger than its expected size is refused instead of being copied.
      if (size > expected) return false;
      out->assign(data, data + size);
      return true;
    case acaZLIB:
      return ZlibDecompress(data, size, expected, out);
    case acaBZIP:
      return Bzip2Decompress(data, size, expected, out);
    case acaPPM:
      *out = PpmDecompressBuffer(data, size, expected_size);
      return true;
  }
  return false;
}

}  // namespace engine
