/*
 * Checks CompressedBlobStream, which keeps a value in an underlying MemoryStream as blocks of up
 * to the descriptor's block size. Each block is stored as a 20-byte header and the codec's output,
 * or the value is kept as raw bytes for acaNone. A value is read back by a new stream over the
 * stored bytes, given the descriptor from Descriptor() and the underlying stream at the start
 * position. The constructor's first flag is set where repair is tested and the second for a value
 * being written; opening checks the stored headers against the stream. The tests cover block
 * splitting and appends, checksums, sizes read from disk, writes past the end and SetSize.
 */
#include "engine/codecs/compressed_blob_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/codecs/block_codec.h"
#include "engine/crypto/crc32.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::ExpectEngineException;
using testing::MessageOf;

// Cycles through abcabd starting at offset seed, so different seeds give different bytes at the
// same index.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("abcabd"[(i + seed) % 6]);
  return v;
}

BlobDescriptor NewDescriptor(CompressionAlgorithm algorithm, int32_t block_size, int mode = 1) {
  BlobDescriptor d;
  d.block_size = block_size;
  d.compression_algorithm = algorithm;
  d.compression_mode = static_cast<uint8_t>(mode);
  return d;
}

// Seeks to 0 first, so the whole value is read whatever the position, and Read must return the
// full Size.
std::vector<uint8_t> ReadAllFrom(CompressedBlobStream& s) {
  std::vector<uint8_t> out(static_cast<size_t>(s.Size()));
  s.Seek(0);
  EXPECT_EQ(s.Read(out.data(), static_cast<int64_t>(out.size())), s.Size());
  return out;
}

TEST(CompressedStreamTest, DefaultBlockSizeByMode) {
  const struct {
    int mode;
    int32_t size;
  } rows[] = {{0, 102400},  {1, 524288},  {3, 524288},   {4, 1048576},
              {6, 1048576}, {7, 1572864}, {9, 1572864}, {-1, 102400}};
  // The rows cover both ends of each step: 100 KiB at 0 and -1, 512 KiB at 1 and 3, 1 MiB at 4 and
  // 6, 1.5 MiB at 7 and 9.
  for (const auto& r : rows) EXPECT_EQ(DefaultBlockSize(r.mode), r.size) << r.mode;
  MemoryStream under;
  // Block size 0 in the descriptor takes the default of its mode, here 5.
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaZLIB, 0, 5));
  EXPECT_EQ(s.BlockSize(), 1048576);
}

TEST(CompressedStreamTest, DescriptorIsStoredFieldByField) {
  BlobDescriptor d;
  d.block_size = 0x01020304;
  d.num_blocks = 5;
  d.uncompressed_size = 0x1122334455;
  d.start_position = 7;
  d.compression_algorithm = acaPPM;
  d.compression_mode = 9;
  uint8_t raw[kBlobDescriptorSize];
  // Fields lie little-endian at offsets 0, 4, 12 and 20, followed by the algorithm and mode bytes
  // at 28 and 29; the distinct byte values would show a swapped field or byte order.
  d.Write(raw);
  EXPECT_EQ(LoadLE<int32_t>(raw), 0x01020304);
  EXPECT_EQ(LoadLE<int64_t>(raw + 4), 5);
  EXPECT_EQ(LoadLE<int64_t>(raw + 12), 0x1122334455);
  EXPECT_EQ(LoadLE<int64_t>(raw + 20), 7);
  EXPECT_EQ(raw[28], acaPPM);
  EXPECT_EQ(raw[29], 9);
  const BlobDescriptor back = BlobDescriptor::Read(raw);
  EXPECT_EQ(back.uncompressed_size, d.uncompressed_size);
  EXPECT_EQ(back.start_position, 7);
}

class StreamPerCodecTest : public ::testing::TestWithParam<CompressionAlgorithm> {};

TEST_P(StreamPerCodecTest, ExactlyOneBlockThenAnAppendedByteMakesASecondBlock) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(GetParam(), 1000));
  const std::vector<uint8_t> data = Pattern(1000);
  ASSERT_EQ(s.Write(data.data(), 1000), 1000);
  ASSERT_EQ(s.NumBlocks(), 1);
  const std::vector<uint8_t> first_block = under.Bytes();
  // Header layout: sizes, checksum of the plain block, offset to the next header.
  const int32_t compressed = LoadLE<int32_t>(first_block.data());
  // The header plus one compressed block is everything written, so the header is 20 bytes.
  EXPECT_EQ(static_cast<size_t>(compressed) + 20, first_block.size());
  EXPECT_EQ(LoadLE<int32_t>(first_block.data() + 4), 1000);
  EXPECT_EQ(LoadLE<uint32_t>(first_block.data() + 8), Crc32(data.data(), data.size()));
  // The offset counts from this header's start and so points just past the block's data.
  EXPECT_EQ(LoadLE<int64_t>(first_block.data() + 12), 20 + compressed);

  const uint8_t one = 'z';
  ASSERT_EQ(s.Write(&one, 1), 1);
  EXPECT_EQ(s.NumBlocks(), 2);
  EXPECT_EQ(s.Size(), 1001);
  // The first block is not rewritten.
  EXPECT_TRUE(std::equal(first_block.begin(), first_block.end(), under.Bytes().begin()));
  // The compressed size is the count of underlying bytes holding both blocks.
  EXPECT_EQ(s.GetCompressedSize(), static_cast<int64_t>(under.Bytes().size()));

  // Reopen over the stored bytes.
  under.Seek(0);
  BlobDescriptor d = s.Descriptor();
  CompressedBlobStream reopened(&under, false, false, d);
  std::vector<uint8_t> expected = data;
  expected.push_back('z');
  EXPECT_EQ(ReadAllFrom(reopened), expected);
}

TEST_P(StreamPerCodecTest, AppendsOfOneByteRefillOnlyTheLastBlock) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(GetParam(), 64));
  const std::vector<uint8_t> data = Pattern(200, 3);
  for (uint8_t b : data) ASSERT_EQ(s.Write(&b, 1), 1);
  EXPECT_EQ(s.NumBlocks(), 4);  // 64 + 64 + 64 + 8
  EXPECT_EQ(s.Size(), 200);
  EXPECT_EQ(ReadAllFrom(s), data);
  under.Seek(0);
  CompressedBlobStream reopened(&under, false, false, s.Descriptor());
  EXPECT_EQ(ReadAllFrom(reopened), data);
}

TEST_P(StreamPerCodecTest, CorruptedBlockChecksumIsDetected) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(GetParam(), 500));
  const std::vector<uint8_t> data = Pattern(500);
  s.Write(data.data(), 500);
  std::vector<uint8_t> bytes = under.Bytes();
  const uint32_t crc = LoadLE<uint32_t>(bytes.data() + 8);
  // Flips the low bit of the stored CRC at offset 8; the message gives the computed and stored
  // values as signed 32-bit numbers.
  StoreLE<uint32_t>(bytes.data() + 8, crc ^ 1);
  MemoryStream corrupt(bytes);
  CompressedBlobStream reopened(&corrupt, false, false, s.Descriptor());
  std::vector<uint8_t> out(500);
  ExpectEngineException(
      [&] { reopened.Read(out.data(), 500); }, codec_error::kBlockChecksum,
      "Decompress buffer failed. CheckSum = " + std::to_string(static_cast<int32_t>(crc)) +
          ", Header.Crc32 = " + std::to_string(static_cast<int32_t>(crc ^ 1)));
}

INSTANTIATE_TEST_SUITE_P(EachCodec, StreamPerCodecTest,
                         ::testing::Values(acaZLIB, acaBZIP, acaPPM));

// A PPM stream written at every level reads back through a stream opened over the stored bytes,
// and each stored block begins with the level's parameter word.
TEST(CompressedBlobStreamTest, PpmStreamsRoundTripAtEveryLevel) {
  const std::vector<uint8_t> data = Pattern(3000, 5);
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    MemoryStream under;
    CompressedBlobStream s(&under, false, true, NewDescriptor(acaPPM, 1024, level));
    s.Write(data.data(), static_cast<int64_t>(data.size()));
    // 3000 bytes in 1024-byte blocks: 1024, 1024 and 952.
    EXPECT_EQ(s.NumBlocks(), 3);
    const std::vector<uint8_t> bytes = under.Bytes();
    ASSERT_GT(bytes.size(), kCompressedBlockHeaderSize + 4u);
    // The descriptor's mode serves as the PPM level, and the codec's output, beginning with the
    // word, follows the first block header.
    EXPECT_EQ(LoadLE<uint32_t>(bytes.data() + kCompressedBlockHeaderSize), PpmParameterWord(level));
    MemoryStream stored(bytes);
    CompressedBlobStream reopened(&stored, false, false, s.Descriptor());
    EXPECT_EQ(ReadAllFrom(reopened), data);
  }
}

TEST(CompressedStreamTest, EmptyValueHasRateZero) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaZLIB, 100));
  EXPECT_EQ(s.GetCompressionRate(), 0.0);
  EXPECT_EQ(s.GetCompressedSize(), 0);
  const std::vector<uint8_t> data(1000, 'a');
  s.Write(data.data(), 1000);
  // A thousand identical bytes must score a rate above 50.
  EXPECT_GT(s.GetCompressionRate(), 50.0);
}

TEST(CompressedStreamTest, SizesFromDiskAreBoundedByTheStream) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaZLIB, 100));
  const std::vector<uint8_t> data = Pattern(250);
  s.Write(data.data(), 250);
  const BlobDescriptor d = s.Descriptor();
  // 250 bytes in 100-byte blocks: 100, 100 and 50.
  ASSERT_EQ(d.num_blocks, 3);

  {  // CompressedSize beyond the stream.
    // Each case corrupts a copy of the first header and expects the constructor itself to fail,
    // before any read.
    std::vector<uint8_t> bytes = under.Bytes();
    StoreLE<int32_t>(bytes.data(), 1 << 30);
    MemoryStream bad(bytes);
    EXPECT_EQ(testing::CodeOf([&] { CompressedBlobStream r(&bad, false, false, d); }),
              codec_error::kInvalidStreamSize);
  }
  {  // UncompressedSize above the block size.
    std::vector<uint8_t> bytes = under.Bytes();
    StoreLE<int32_t>(bytes.data() + 4, 101);
    MemoryStream bad(bytes);
    EXPECT_EQ(testing::CodeOf([&] { CompressedBlobStream r(&bad, false, false, d); }),
              codec_error::kInvalidStreamSize);
  }
  {  // OffsetToNextHeader past the end.
    std::vector<uint8_t> bytes = under.Bytes();
    StoreLE<int64_t>(bytes.data() + 12, int64_t{1} << 40);
    MemoryStream bad(bytes);
    EXPECT_EQ(testing::CodeOf([&] { CompressedBlobStream r(&bad, false, false, d); }),
              codec_error::kInvalidStreamSize);
  }
  {  // A huge block count does not reserve memory for it, and fails on the missing header.
    BlobDescriptor many = d;
    many.num_blocks = int64_t{1} << 50;
    MemoryStream copy(under.Bytes());
    const int64_t size = static_cast<int64_t>(under.Bytes().size());
    // Only three headers exist, so the fourth is sought past the end; the message asks for room
    // for one more 20-byte header after the stored bytes.
    ExpectEngineException([&] { CompressedBlobStream r(&copy, false, false, many); },
                          codec_error::kStreamTooSmall,
                          "Stream size = " + std::to_string(size) +
                              " too small. Should be at least = " + std::to_string(size + 20));
  }
  {  // Repair keeps the blocks read before the stream ends.
    std::vector<uint8_t> bytes = under.Bytes();
    // Losing the last 5 bytes breaks the third block, so repair keeps the first two, 200 bytes.
    bytes.resize(bytes.size() - 5);
    MemoryStream cut(bytes);
    CompressedBlobStream r(&cut, true, false, d);
    EXPECT_EQ(r.NumBlocks(), 2);
    EXPECT_EQ(r.Size(), 200);
  }
}

TEST(CompressedStreamTest, StartPositionMustMatchTheUnderlyingPosition) {
  MemoryStream under(std::vector<uint8_t>(10, 0));
  BlobDescriptor d = NewDescriptor(acaZLIB, 100);
  d.start_position = 4;
  under.Seek(2);
  // The message reports the wanted start, the actual position and the underlying size.
  EXPECT_EQ(MessageOf([&] { CompressedBlobStream s(&under, false, true, d); }),
            "Cannot set stream position to 4. Position = 2, Size = 10");
}

TEST(CompressedStreamTest, UncompressedValueIsStoredAsItIs) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaNone, 100));
  const std::vector<uint8_t> data = Pattern(250);
  s.Write(data.data(), 250);
  // With acaNone the stored bytes are the value itself, with no block headers.
  EXPECT_EQ(under.Bytes(), data);
  EXPECT_EQ(s.GetCompressedSize(), 250);
  EXPECT_EQ(s.GetCompressionRate(), 0.0);
  under.Seek(0);
  CompressedBlobStream reopened(&under, false, false, s.Descriptor());
  EXPECT_EQ(ReadAllFrom(reopened), data);
}

TEST(CompressedStreamTest, UncompressedValueMustFitTheStream) {
  MemoryStream under(std::vector<uint8_t>(10, 7));
  BlobDescriptor d = NewDescriptor(acaNone, 100);
  d.uncompressed_size = 11;
  // 11 declared bytes over a 10-byte stream fail on open; with repair the size is cut to what the
  // stream holds.
  EXPECT_EQ(testing::CodeOf([&] { CompressedBlobStream s(&under, false, false, d); }),
            codec_error::kStreamTooSmall);
  under.Seek(0);
  CompressedBlobStream repaired(&under, true, false, d);
  EXPECT_EQ(repaired.Size(), 10);
}

TEST(CompressedStreamTest, WritesBeyondTheEndExtendAndInteriorBlocksAreRefused) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaBZIP, 10));
  // Block size 10: writing at 15 leaves 0 to 14 as zeros, filling block 0 and most of block 1.
  s.Seek(15);
  const uint8_t x = 'x';
  s.Write(&x, 1);
  EXPECT_EQ(s.Size(), 16);
  std::vector<uint8_t> expected(16, 0);
  expected[15] = 'x';
  EXPECT_EQ(ReadAllFrom(s), expected);
  s.Seek(12);  // inside the last block: rewritten in place
  s.Write(&x, 1);
  expected[12] = 'x';
  EXPECT_EQ(ReadAllFrom(s), expected);
  // Position 3 is in block 0, which is no longer the last block, so the write throws.
  s.Seek(3);
  ExpectEngineException([&] { s.Write(&x, 1); }, codec_error::kStreamWriteInterior,
                        "Error writing to stream");
}


TEST_P(StreamPerCodecTest, SetSizeCutsAndExtendsAndTheValueReopens) {
  const std::vector<uint8_t> value = Pattern(250, 3);
  const struct {
    int64_t new_size;
    int64_t blocks;  // block size 100
  } kCases[] = {{0, 0}, {1, 1}, {99, 1}, {100, 1}, {101, 2}, {160, 2}, {250, 3}, {333, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.new_size);
    MemoryStream under;
    CompressedBlobStream s(&under, false, true, NewDescriptor(GetParam(), 100));
    s.Write(value.data(), static_cast<int64_t>(value.size()));
    s.Seek(7);
    s.SetSize(c.new_size);
    // SetSize keeps the position at 7 even when the value becomes shorter than that.
    EXPECT_EQ(s.Position(), 7);
    EXPECT_EQ(s.Size(), c.new_size);
    std::vector<uint8_t> expected = value;
    // Growing pads the value with zero bytes, as 333 does past the 250 written.
    expected.resize(static_cast<size_t>(c.new_size), 0);
    EXPECT_EQ(ReadAllFrom(s), expected);
    if (GetParam() != acaNone) {
      EXPECT_EQ(s.NumBlocks(), c.blocks);
    }
    // The stored bytes up to GetCompressedSize are the whole value.
    std::vector<uint8_t> stored(under.Bytes().begin(),
                                under.Bytes().begin() + s.GetCompressedSize());
    MemoryStream again(stored);
    CompressedBlobStream reopened(&again, false, false, s.Descriptor());
    EXPECT_EQ(ReadAllFrom(reopened), expected);
  }
}

TEST(CompressedStreamTest, NegativeSizeIsRefused) {
  MemoryStream under;
  CompressedBlobStream s(&under, false, true, NewDescriptor(acaZLIB, 100));
  s.Write(Pattern(10).data(), 10);
  // The extension size is the new size minus the current one, -1 - 10 = -11; the value keeps its
  // 10 bytes.
  ExpectEngineException([&] { s.SetSize(-1); }, codec_error::kInvalidExtensionSize,
                        "Invalid extension size. NewSize = -1, UncompressedSize = 10, "
                        "ExtensionSize = -11");
  EXPECT_EQ(s.Size(), 10);
}

}  // namespace
}  // namespace engine
