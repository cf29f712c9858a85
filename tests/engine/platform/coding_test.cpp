/*
 * Checks that StoreLE and LoadLE keep the least significant byte first for integer and floating
 * types of one to eight bytes.
 */
#include "engine/platform/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace engine {
namespace {

// The stored bytes of a value, least significant first, written at every alignment of a buffer
// and read back from there.
template <typename T>
void ExpectStored(T value, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(bytes.size(), sizeof(T));
  // Offsets 0 to 7 cover every alignment up to eight bytes, and 7 + 8 stays inside the 24-byte
  // buffer.
  for (size_t offset = 0; offset < 8; ++offset) {
    uint8_t buffer[24] = {};
    StoreLE<T>(buffer + offset, value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      EXPECT_EQ(buffer[offset + i], bytes[i]) << "byte " << i << " at offset " << offset;
    }
    // Nothing around the value is touched.
    for (size_t i = 0; i < offset; ++i) EXPECT_EQ(buffer[i], 0) << i;
    for (size_t i = offset + sizeof(T); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;
    const T back = LoadLE<T>(buffer + offset);
    // memcmp compares the bits, so the check does not rely on operator== for floating values.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof(T)), 0) << "offset " << offset;
  }
}

TEST(CodingTest, ValuesAreStoredLeastSignificantByteFirst) {
  ExpectStored<uint8_t>(0xAB, {0xAB});
  // -2 in two's complement is 0xFFFE, stored low byte first as FE FF.
  ExpectStored<int16_t>(-2, {0xFE, 0xFF});
  ExpectStored<uint16_t>(0x1234, {0x34, 0x12});
  ExpectStored<int32_t>(0x01020304, {0x04, 0x03, 0x02, 0x01});
  ExpectStored<int32_t>(std::numeric_limits<int32_t>::min(), {0x00, 0x00, 0x00, 0x80});
  ExpectStored<uint32_t>(0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE});
  ExpectStored<int64_t>(0x0102030405060708LL, {8, 7, 6, 5, 4, 3, 2, 1});
  ExpectStored<int64_t>(-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // In IEEE 754, 1.0f is 0x3F800000 and -2.5 is 0xC004000000000000, so their high bytes come last.
  ExpectStored<float>(1.0f, {0x00, 0x00, 0x80, 0x3F});
  ExpectStored<double>(-2.5, {0, 0, 0, 0, 0, 0, 0x04, 0xC0});
}

}  // namespace
}  // namespace engine
