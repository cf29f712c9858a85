#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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

// The extended encoding of a long double, for bit comparisons.
std::string Bits(long double v) {
  uint8_t b[kExtendedSize];
  LongDoubleToExtended(v, b);
  return std::string(reinterpret_cast<const char*>(b), kExtendedSize);
}

// The C library's reading of a text in the "C" locale: the reference for exact results.
long double Reference(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtold_l(text.c_str(), nullptr, c_locale);
}

TEST(ExtendedTest, DecimalTextsReadExactlyInEveryRange) {
  std::mt19937_64 rng(11);
  struct Range {
    int low, high;  // decimal exponents
  };
  // Normal values, the subnormal range and its edges, overflow.
  const Range ranges[] = {{-30, 30}, {-4960, -4925}, {-4955, -4945}, {4925, 4940}};
  int checked = 0;
  for (const Range& range : ranges) {
    for (int i = 0; i < 3000; ++i) {
      std::string text = (rng() % 2) ? "-" : "";
      int digits = 1 + static_cast<int>(rng() % 40);
      int point = static_cast<int>(rng() % (digits + 1));
      for (int d = 0; d < digits; ++d) {
        if (d == point && d > 0) text += '.';
        text += static_cast<char>('0' + rng() % 10);
      }
      int exponent = range.low + static_cast<int>(rng() % (range.high - range.low + 1));
      text += "e" + std::to_string(exponent);
      long double v = 0;
      ASSERT_TRUE(DecimalTextToLongDouble(text, &v)) << text;
      ASSERT_EQ(Bits(v), Bits(Reference(text))) << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 12000);
  long double v = 0;
  for (const char* text : {"1.5", "+2", ".25", "3.", "1e-99999999999", "-1e99999999999",
                           "0.000e-5000", "0000000123.4500e-4945"}) {
    ASSERT_TRUE(DecimalTextToLongDouble(text, &v)) << text;
    EXPECT_EQ(Bits(v), Bits(Reference(text))) << text;
  }
  for (const char* text :
       {"", "-", ".", "e5", "1e", "1e+", "1,5", " 1", "1 ", "0x10", "inf", "nan", "1.5.2", "--1"}) {
    EXPECT_FALSE(DecimalTextToLongDouble(text, &v)) << text;
  }
}

// Exact decimal expansion (fixed, `places` decimals) of a long double.
std::string Expansion(long double v, int places) {
  std::string buf(static_cast<size_t>(places) + 64, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, places);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// (a + b) / 2 of two fixed texts "0.ddd" with the same number of decimals, one more decimal.
std::string Midpoint(const std::string& a, const std::string& b) {
  std::string x = a.substr(2) + "0", y = b.substr(2) + "0";
  std::string sum(x.size(), '0');
  int carry = 0;
  for (size_t i = x.size(); i-- > 0;) {
    int d = (x[i] - '0') + (y[i] - '0') + carry;
    sum[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  std::string half(sum.size(), '0');
  int rest = carry;
  for (size_t i = 0; i < sum.size(); ++i) {
    int d = rest * 10 + (sum[i] - '0');
    half[i] = static_cast<char>('0' + d / 2);
    rest = d % 2;
  }
  return "0." + half;
}

// Halfway between two neighbouring subnormals the nearest even one wins; any digit beyond the
// halfway point, however far out, decides for the upper one.
TEST(ExtendedTest, SubnormalHalfwayTextsRoundToEven) {
  const long double unit = std::numeric_limits<long double>::denorm_min();
  const int places = 16445;  // every subnormal has an exact expansion this long
  for (uint64_t k :
       {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{12345}, (uint64_t{1} << 63) - 1}) {
    long double low = static_cast<long double>(k) * unit;
    long double high = static_cast<long double>(k + 1) * unit;
    std::string mid = Midpoint(Expansion(low, places), Expansion(high, places));
    long double even = (k % 2 == 0) ? low : high;
    long double v = -1;
    ASSERT_TRUE(DecimalTextToLongDouble(mid, &v));
    EXPECT_EQ(Bits(v), Bits(even)) << k;
    ASSERT_TRUE(DecimalTextToLongDouble(mid + "0000000001", &v));
    EXPECT_EQ(Bits(v), Bits(high)) << k;
    std::string below = mid;
    ASSERT_EQ(below.back(), '5');
    below.back() = '4';
    ASSERT_TRUE(DecimalTextToLongDouble(below + "99999", &v));
    EXPECT_EQ(Bits(v), Bits(low)) << k;
  }
}

}  // namespace
}  // namespace engine
