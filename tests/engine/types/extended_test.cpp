#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/types/value_codec.h"

namespace engine {
namespace {

std::string Hex(const uint8_t* b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 9; i >= 0; --i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

TEST(ExtendedTest, KnownEncodings) {
  // Written as the big-endian hex of the 10 bytes: sign/exponent, then the mantissa.
  struct Case {
    double value;
    const char* hex;
  };
  const Case cases[] = {
      {1.0, "3FFF8000000000000000"},
      {-2.0, "C0008000000000000000"},
      {0.5, "3FFE8000000000000000"},
      {0.1, "3FFBCCCCCCCCCCCCD000"},
      {0.0, "00000000000000000000"},
      {-0.0, "80000000000000000000"},
      {std::numeric_limits<double>::infinity(), "7FFF8000000000000000"},
      {std::numeric_limits<double>::denorm_min(), "3BCD8000000000000000"},
      {std::numeric_limits<double>::max(), "43FEFFFFFFFFFFFFF800"},
  };
  for (const Case& c : cases) {
    uint8_t b[10];
    DoubleToExtended(c.value, b);
    EXPECT_EQ(Hex(b), c.hex) << c.value;
    EXPECT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(b)), std::bit_cast<uint64_t>(c.value));
  }
}

TEST(ExtendedTest, DoubleRoundTripsExactly) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v = std::bit_cast<double>(bits);
    if (std::isnan(v)) continue;
    uint8_t b[10];
    DoubleToExtended(v, b);
    ASSERT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(b)), bits);
  }
  uint8_t b[10];
  DoubleToExtended(std::nan(""), b);
  EXPECT_TRUE(std::isnan(ExtendedToDouble(b)));
}

TEST(ExtendedTest, NarrowingRoundsHalfToEven) {
  auto make = [](uint64_t mantissa, int exponent) {
    std::array<uint8_t, 10> b{};
    StoreLE<uint64_t>(b.data(), mantissa);
    StoreLE<uint16_t>(b.data() + 8, static_cast<uint16_t>(exponent));
    return b;
  };
  const uint64_t one = 1ULL << 63;
  // 1 + 2^-53 is halfway between 1 and the next double: ties to even gives 1.
  EXPECT_EQ(ExtendedToDouble(make(one | (1ULL << 10), 16383).data()), 1.0);
  // 1 + 3 * 2^-53 is halfway between two doubles whose even neighbour is 1 + 2^-51.
  EXPECT_EQ(ExtendedToDouble(make(one | (3ULL << 10), 16383).data()), 1.0 + std::ldexp(1.0, -51));
  // Just above halfway rounds up.
  EXPECT_EQ(ExtendedToDouble(make(one | (1ULL << 10) | 1, 16383).data()),
            1.0 + std::ldexp(1.0, -52));
  // All-ones mantissa carries into the exponent.
  EXPECT_EQ(ExtendedToDouble(make(~0ULL, 16383).data()), 2.0);
  // Too large for a double: infinity; far too small: zero; into the subnormal range: rounded.
  EXPECT_TRUE(std::isinf(ExtendedToDouble(make(one, 16383 + 1024).data())));
  EXPECT_EQ(ExtendedToDouble(make(one, 16383 - 1100).data()), 0.0);
  EXPECT_EQ(ExtendedToDouble(make(one | (one >> 1), 16383 - 1075).data()),
            std::numeric_limits<double>::denorm_min());  // 0.75 * 2^-1074*2 -> rounds to 1 unit
  EXPECT_EQ(ExtendedToDouble(make(one, 16383 - 1075).data()), 0.0);  // exactly half: even (0)
}

TEST(ExtendedTest, IntegersAreExact) {
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{9007199254740993},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    uint8_t b[10];
    Int64ToExtended(v, b);
    EXPECT_EQ(ExtendedToInt64Trunc(b), v);
    EXPECT_EQ(static_cast<int64_t>(ExtendedToLongDouble(b)), v);
  }
  uint8_t b[10];
  DoubleToExtended(-2.75, b);
  EXPECT_EQ(ExtendedToInt64Trunc(b), -2);
  DoubleToExtended(1e30, b);
  EXPECT_EQ(ExtendedToInt64Trunc(b), std::numeric_limits<int64_t>::min());
}

TEST(ExtendedTest, LongDoubleRoundTrip) {
  for (long double v : {0.1L, -1.0L / 3.0L, 1e4000L, 1e-4000L, 12345678901234567890.0L}) {
    uint8_t b[10];
    LongDoubleToExtended(v, b);
    EXPECT_EQ(ExtendedToLongDouble(b), v);
  }
}

TEST(ExtendedTest, CompareIsNumeric) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    double a = dist(rng), b = (i % 3 == 0) ? a : dist(rng);
    uint8_t ea[10], eb[10];
    DoubleToExtended(a, ea);
    DoubleToExtended(b, eb);
    bool unordered = true;
    int c = CompareExtended(ea, eb, &unordered);
    ASSERT_FALSE(unordered);
    ASSERT_EQ(c, a < b ? -1 : (a > b ? 1 : 0));
  }
  uint8_t z1[10], z2[10], n[10];
  DoubleToExtended(0.0, z1);
  DoubleToExtended(-0.0, z2);
  DoubleToExtended(std::nan(""), n);
  bool unordered = false;
  EXPECT_EQ(CompareExtended(z1, z2, &unordered), 0);
  CompareExtended(z1, n, &unordered);
  EXPECT_TRUE(unordered);
}

}  // namespace
}  // namespace engine
