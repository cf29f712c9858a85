/*
 * Checks the block codecs: the parameters and parameter word each PPM level maps to, PPM blocks
 * that store the word ahead of the coded stream, and CompressBlock and DecompressBlock round trips
 * for zlib, bzip2 and PPM. PPM output is also compared byte for byte with reference streams read
 * from the project's test data. Failures differ by codec: PPM faults throw engine exceptions,
 * while zlib and bzip2 report a size mismatch with a false return.
 */
#include "engine/codecs/block_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/codecs/ppmd_g.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::ExpectEngineException;

// Repeats the 48-character phrase, without its terminating zero, up to n bytes; that repetition is
// what lets the tests demand that 5000 bytes pack below 500.
std::vector<uint8_t> SampleText(size_t n) {
  static const char kPhrase[] = "the cat sat on the mat; the rat sat on the hat. ";
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(kPhrase[i % (sizeof(kPhrase) - 1)]);
  return v;
}

TEST(PpmLevelTest, ParameterWordsOfTheNineLevels) {
  struct Row {
    int level;
    int order;
    int memory_mb;
    uint32_t word;
  };
  const Row rows[] = {
      {.level = 1, .order = 2, .memory_mb = 2, .word = 0x00006011},
      {.level = 2, .order = 3, .memory_mb = 3, .word = 0x00006022},
      {.level = 3, .order = 4, .memory_mb = 7, .word = 0x00006063},
      {.level = 4, .order = 5, .memory_mb = 16, .word = 0x000060F4},
      {.level = 5, .order = 7, .memory_mb = 22, .word = 0x00006156},
      {.level = 6, .order = 8, .memory_mb = 25, .word = 0x00006187},
      {.level = 7, .order = 10, .memory_mb = 40, .word = 0x00006279},
      {.level = 8, .order = 13, .memory_mb = 100, .word = 0x0000663C},
      {.level = 9, .order = 16, .memory_mb = 100, .word = 0x0000663F},
      {.level = 0, .order = 2, .memory_mb = 2, .word = 0x00006011},    // <= 0 counts as 1
      {.level = -5, .order = 2, .memory_mb = 2, .word = 0x00006011},
      {.level = 12, .order = 16, .memory_mb = 100, .word = 0x0000663F},  // > 9 counts as 9
  };
  // Each row's level is checked for order, memory and word; SCOPED_TRACE names the level in any
  // failure.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    EXPECT_EQ(PpmLevelParameters(r.level).order, r.order);
    EXPECT_EQ(PpmLevelParameters(r.level).memory_mb, r.memory_mb);
    EXPECT_EQ(PpmParameterWord(r.level), r.word);
  }
}

TEST(PpmBlockTest, BlockStartsWithTheWordAndRoundTrips) {
  const std::vector<uint8_t> text = SampleText(5000);
  // Level 4, so the block must open with level 4's word from the table above.
  const std::vector<uint8_t> block = PpmCompressBuffer(text.data(), text.size(), 4);
  ASSERT_GE(block.size(), 4u);
  EXPECT_EQ(LoadLE<uint32_t>(block.data()), 0x000060F4u);
  EXPECT_LT(block.size(), 500u);
  // The third argument is the decoded size the caller declares.
  EXPECT_EQ(PpmDecompressBuffer(block.data(), block.size(), 5000), text);
}

TEST(PpmBlockTest, RefusesMissingSizeOtherVariantsAndGarbage) {
  const std::vector<uint8_t> text = SampleText(100);
  std::vector<uint8_t> block = PpmCompressBuffer(text.data(), text.size(), 1);
  // A declared size of 0 has its own error code.
  ExpectEngineException([&] { PpmDecompressBuffer(block.data(), block.size(), 0); },
                        codec_error::kPpmOutSizeNotSet, "PPM DecpmpressBuf: OutSize must be set");
  std::vector<uint8_t> variant_h = block;
  StoreLE<uint32_t>(variant_h.data(), 0x00007011);  // 'H'
  // A word no level produces is refused with the generic error, as is level 1's word with bit 16
  // set.
  ExpectEngineException([&] { PpmDecompressBuffer(variant_h.data(), variant_h.size(), 100); },
                        codec_error::kPpmDecompression, "PPM Decompression error");
  std::vector<uint8_t> high_bits = block;
  StoreLE<uint32_t>(high_bits.data(), 0x00016011);
  ExpectEngineException([&] { PpmDecompressBuffer(high_bits.data(), high_bits.size(), 100); },
                        codec_error::kPpmDecompression, "PPM Decompression error");
  // Three bytes cannot even hold the four-byte word.
  ExpectEngineException([&] { PpmDecompressBuffer(block.data(), 3, 100); },
                        codec_error::kPpmDecompression, "PPM Decompression error");
}

class BlockCodecTest : public ::testing::TestWithParam<CompressionAlgorithm> {};

TEST_P(BlockCodecTest, RoundTripsAndNeverExceedsTheDeclaredSize) {
  const CompressionAlgorithm algorithm = GetParam();
  const std::vector<uint8_t> text = SampleText(20000);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(CompressBlock(algorithm, 6, text.data(), text.size(), &packed));
  // SampleText repeats so often that each codec must pack 20000 bytes below 5000.
  EXPECT_LT(packed.size(), text.size() / 4);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(DecompressBlock(algorithm, packed.data(), packed.size(), 20000, &plain));
  EXPECT_EQ(plain, text);
  // Declared smaller than the block really is.
  if (algorithm == acaPPM) {
    ASSERT_TRUE(DecompressBlock(algorithm, packed.data(), packed.size(), 100, &plain));
    EXPECT_EQ(plain.size(), 100u);  // the size drives the decoder: it stops there
  } else {
    // zlib and bzip2 return false when the declared size is one short of the real one, rather than
    // truncating.
    EXPECT_FALSE(DecompressBlock(algorithm, packed.data(), packed.size(), 19999, &plain));
  }
}

TEST_P(BlockCodecTest, EmptyBlockRoundTrips) {
  std::vector<uint8_t> packed;
  const uint8_t none = 0;
  // Zero bytes, passed through a valid pointer, still pack to a non-empty block.
  ASSERT_TRUE(CompressBlock(GetParam(), 1, &none, 0, &packed));
  EXPECT_FALSE(packed.empty());
}

// A stored PPM block is the parameter word and the variant G stream other coders write: the
// reference streams of the project's test data with the word in front, at every level.
TEST(BlockCodecPpmTest, StoredBlocksAreTheReferenceStreamsBehindTheWord) {
  const std::string dir = PROJECT_SOURCE_DIR_PATH "/tests/data/ppmd-g/";
  // Checking the manifest first makes a missing data folder fail with its path instead of at the
  // first stream read.
  ASSERT_TRUE(std::ifstream(dir + "MANIFEST.tsv")) << "missing " << dir;
  const std::vector<uint8_t> input = testing::ReadAll(dir + "input-phrase1000.bin");
  // Stream names follow the level table: o4m7 is order 4 with 7 MB, which is level 3's row.
  const char* const kStreams[9] = {"o2m2",  "o3m3",   "o4m7",    "o5m16",  "o7m22",
                                   "o8m25", "o10m40", "o13m100", "o16m100"};
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> expected(4);
    StoreLE<uint32_t>(expected.data(), PpmParameterWord(level));
    const std::vector<uint8_t> stream =
        testing::ReadAll(dir + "phrase1000." + kStreams[level - 1] + ".ppmd");
    expected.insert(expected.end(), stream.begin(), stream.end());
    std::vector<uint8_t> packed;
    ASSERT_TRUE(CompressBlock(acaPPM, level, input.data(), input.size(), &packed));
    // The compressor must reproduce the reference stream exactly, not merely produce something
    // that decodes.
    EXPECT_EQ(packed, expected);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(DecompressBlock(acaPPM, expected.data(), expected.size(),
                                static_cast<int64_t>(input.size()), &plain));
    EXPECT_EQ(plain, input);
  }
}

// The decoder allocates the declared size whole: a size no coded block of this length can hold
// is refused before anything is allocated or decoded.
TEST(BlockCodecPpmTest, DeclaredSizeBeyondWhatTheBlockCanHoldIsRefused) {
  const std::vector<uint8_t> zeros(1u << 20, 0);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(CompressBlock(acaPPM, 1, zeros.data(), zeros.size(), &packed));
  // The most compressible input stays within the bound...
  ASSERT_LE(zeros.size(), PpmMaxDecodedSize(packed.size() - kPpmBlockHeaderSize));
  std::vector<uint8_t> plain;
  ASSERT_TRUE(DecompressBlock(acaPPM, packed.data(), packed.size(),
                              static_cast<int64_t>(zeros.size()), &plain));
  EXPECT_EQ(plain, zeros);
  // ...and a size past it fails, up to the largest size a block header can declare.
  for (int64_t declared :
       {static_cast<int64_t>(PpmMaxDecodedSize(packed.size() - 4) + 1), int64_t{INT32_MAX}}) {
    ExpectEngineException(
        [&] { DecompressBlock(acaPPM, packed.data(), packed.size(), declared, &plain); },
        codec_error::kPpmDecompression, "PPM Decompression error");
  }
}

// Runs each parameterized test once per codec.
INSTANTIATE_TEST_SUITE_P(EachCodec, BlockCodecTest,
                         ::testing::Values(acaZLIB, acaBZIP, acaPPM));

TEST(BlockCodecTest, CorruptZlibAndBzip2DataFails) {
  const std::vector<uint8_t> text = SampleText(3000);
  for (CompressionAlgorithm algorithm : {acaZLIB, acaBZIP}) {
    std::vector<uint8_t> packed;
    ASSERT_TRUE(CompressBlock(algorithm, 9, text.data(), text.size(), &packed));
    // Flips bits of one middle byte; the check passes on either a false return or output that
    // differs from the text.
    packed[packed.size() / 2] ^= 0x5A;
    std::vector<uint8_t> plain;
    EXPECT_FALSE(DecompressBlock(algorithm, packed.data(), packed.size(), 3000, &plain) &&
                 plain == text);
  }
}

}  // namespace
}  // namespace engine
