#include "engine/crypto/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace engine {
namespace {

// The engine's CRC starts from 0 and skips the final inversion, while zlib's starts from
// 0xFFFFFFFF and inverts: zlib computes ~raw(~c, data) for a running value c, so
// Crc32(data, s) == ~crc32(~s, data).
uint32_t FromZlib(const std::vector<uint8_t>& data, uint32_t start) {
  return ~static_cast<uint32_t>(
      crc32(static_cast<uLong>(~start), data.data(), static_cast<uInt>(data.size())));
}

// The definition taken one bit at a time, without any table.
uint32_t BitwiseCrc(const uint8_t* p, std::size_t n, uint32_t crc) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return crc;
}

TEST(Crc32Test, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::vector<uint8_t> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; offset + len <= 72; ++len) {
      for (uint32_t start : {0u, 0xA5A5A5A5u}) {
        ASSERT_EQ(Crc32(data.data() + offset, len, start),
                  BitwiseCrc(data.data() + offset, len, start))
            << "offset " << offset << " len " << len << " start " << start;
      }
    }
  }
}

TEST(Crc32Test, SingleBytesAreTableEntries) {
  // With a zero start, one byte b gives table[b]: the polynomial itself for 0x80, and the
  // well-known first entries of the reflected IEEE table.
  struct Case {
    uint8_t byte;
    uint32_t crc;
  };
  const Case cases[] = {{0x00, 0x00000000u},
                        {0x01, 0x77073096u},
                        {0x02, 0xEE0E612Cu},
                        {0x80, 0xEDB88320u},
                        {0xFF, 0x2D02EF8Du}};
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32(&c.byte, 1), c.crc) << "byte " << int(c.byte);
  }
}

TEST(Crc32Test, ZeroStartMakesZeroBytesInvisible) {
  // A zero start value maps runs of zero bytes to 0 (the common CRC would not).
  const std::vector<uint8_t> zeros(4056, 0);
  EXPECT_EQ(Crc32(zeros.data(), zeros.size()), 0u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32Test, CheckStringAgainstTheCommonCrc) {
  // The common CRC-32 of "123456789" is 0xCBF43926; undoing its start and final inversion gives
  // the engine's value.
  const std::string check = "123456789";
  const std::vector<uint8_t> bytes(check.begin(), check.end());
  EXPECT_EQ(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), 0xCBF43926u);
  EXPECT_EQ(Crc32(bytes.data(), bytes.size()), FromZlib(bytes, 0));
  EXPECT_NE(Crc32(bytes.data(), bytes.size()), 0xCBF43926u);
}

TEST(Crc32Test, MatchesZlibRelationForRandomBuffersAndStarts) {
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 3u, 16u, 255u, 1000u, 4056u, 8152u}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
      EXPECT_EQ(Crc32(data.data(), data.size(), start), FromZlib(data, start))
          << "len " << len << " start " << start;
    }
  }
}

TEST(Crc32Test, RunningValueContinuesAcrossPieces) {
  std::vector<uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const uint32_t whole = Crc32(data.data(), data.size());
  for (std::size_t cut : {0u, 1u, 40u, 999u, 1000u}) {
    const uint32_t first = Crc32(data.data(), cut);
    EXPECT_EQ(Crc32(data.data() + cut, data.size() - cut, first), whole) << "cut " << cut;
  }
}

TEST(Crc32Test, DetectsSingleBitFlips) {
  std::vector<uint8_t> data(4056, 0x5A);
  const uint32_t before = Crc32(data.data(), data.size());
  for (std::size_t pos : {0u, 2027u, 4055u}) {
    for (int bit = 0; bit < 8; ++bit) {
      data[pos] ^= static_cast<uint8_t>(1u << bit);
      EXPECT_NE(Crc32(data.data(), data.size()), before);
      data[pos] ^= static_cast<uint8_t>(1u << bit);
    }
  }
}

}  // namespace
}  // namespace engine
