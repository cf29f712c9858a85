// The x87 80-bit extended format, written bit by bit so that it does not depend on the host's
// long double: bytes 0..7 the 64-bit mantissa with its explicit integer bit (bit 63), bytes 8..9
// the 15-bit exponent (bias 16383) and the sign in bit 15.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/types/value_codec.h"

namespace engine {
namespace {

constexpr int kExtBias = 16383;
constexpr int kExtMaxExp = 0x7FFF;
constexpr uint64_t kIntegerBit = 1ULL << 63;

void Pack(bool sign, int exponent, uint64_t mantissa, uint8_t out[kExtendedSize]) {
  StoreLE<uint64_t>(out, mantissa);
  StoreLE<uint16_t>(out + 8, static_cast<uint16_t>((sign ? 0x8000 : 0) | (exponent & 0x7FFF)));
}

void Unpack(const uint8_t in[kExtendedSize], bool* sign, int* exponent, uint64_t* mantissa) {
  *mantissa = LoadLE<uint64_t>(in);
  uint16_t se = LoadLE<uint16_t>(in + 8);
  *sign = (se & 0x8000) != 0;
  *exponent = se & 0x7FFF;
}

// m >> shift rounded to nearest, ties to even; shift in 1..64 (64 keeps only the rounding).
uint64_t RoundShift(uint64_t m, int shift) {
  if (shift <= 0) return m;
  if (shift > 64) return 0;
  uint64_t q = shift == 64 ? 0 : m >> shift;
  uint64_t rem = shift == 64 ? m : m & ((1ULL << shift) - 1);
  uint64_t half = 1ULL << (shift - 1);
  if (rem > half || (rem == half && (q & 1))) ++q;
  return q;
}

bool IsNaN(int exponent, uint64_t mantissa) {
  return exponent == kExtMaxExp && (mantissa << 1) != 0;
}

}  // namespace

void DoubleToExtended(double value, uint8_t out[kExtendedSize]) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  bool sign = (bits >> 63) != 0;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((1ULL << 52) - 1);
  if (exp == 0x7FF) {
    // Infinity keeps only the integer bit; a NaN keeps its payload.
    Pack(sign, kExtMaxExp, kIntegerBit | (frac << 11), out);
    return;
  }
  if (exp == 0) {
    if (frac == 0) {
      Pack(sign, 0, 0, out);
      return;
    }
    int msb = 63 - std::countl_zero(frac);  // 0..51
    uint64_t mantissa = frac << (63 - msb);
    int unbiased = msb - 1074;
    Pack(sign, unbiased + kExtBias, mantissa, out);
    return;
  }
  Pack(sign, exp - 1023 + kExtBias, kIntegerBit | (frac << 11), out);
}

double ExtendedToDouble(const uint8_t in[kExtendedSize]) {
  bool sign;
  int e;
  uint64_t m;
  Unpack(in, &sign, &e, &m);
  uint64_t sign_bit = sign ? (1ULL << 63) : 0;
  if (e == kExtMaxExp) {
    if ((m << 1) == 0) return std::bit_cast<double>(sign_bit | (0x7FFULL << 52));
    // NaN: keep the quiet bit and the top of the payload.
    uint64_t payload = (m << 1) >> 12;
    return std::bit_cast<double>(sign_bit | (0x7FFULL << 52) | (1ULL << 51) | payload);
  }
  if (m == 0) return std::bit_cast<double>(sign_bit);
  int shift = std::countl_zero(m);
  m <<= shift;
  int unbiased = (e == 0 ? 1 : e) - kExtBias - shift;  // value = m * 2^(unbiased - 63)
  if (unbiased > 1023) return std::bit_cast<double>(sign_bit | (0x7FFULL << 52));
  if (unbiased >= -1022) {
    uint64_t q = RoundShift(m, 11);  // 53 significant bits
    if (q >> 53) {
      q >>= 1;
      ++unbiased;
      if (unbiased > 1023) return std::bit_cast<double>(sign_bit | (0x7FFULL << 52));
    }
    uint64_t bits =
        sign_bit | (static_cast<uint64_t>(unbiased + 1023) << 52) | (q & ((1ULL << 52) - 1));
    return std::bit_cast<double>(bits);
  }
  // Subnormal result: count units of 2^-1074.
  int s = -1011 - unbiased;  // > 11
  uint64_t q = RoundShift(m, s);
  // q may reach 2^52, which is exactly the smallest normal number's encoding.
  return std::bit_cast<double>(sign_bit | q);
}

void Int64ToExtended(int64_t value, uint8_t out[kExtendedSize]) {
  if (value == 0) {
    Pack(false, 0, 0, out);
    return;
  }
  bool sign = value < 0;
  uint64_t mag = sign ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
  int shift = std::countl_zero(mag);
  Pack(sign, 63 - shift + kExtBias, mag << shift, out);
}

int64_t ExtendedToInt64Trunc(const uint8_t in[kExtendedSize]) {
  bool sign;
  int e;
  uint64_t m;
  Unpack(in, &sign, &e, &m);
  if (e == kExtMaxExp) return INT64_MIN;
  if (m == 0 || e == 0) return 0;
  int unbiased = e - kExtBias;  // value = m * 2^(unbiased - 63)
  if (unbiased < 0) return 0;
  if (unbiased >= 63) {
    return INT64_MIN;  // out of range (or exactly -2^63, which is the same bits)
  }
  uint64_t mag = m >> (63 - unbiased);
  return sign ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
}

void LongDoubleToExtended(long double value, uint8_t out[kExtendedSize]) {
  if (std::isnan(value)) {
    Pack(std::signbit(value), kExtMaxExp, kIntegerBit | (1ULL << 62), out);
    return;
  }
  if (std::isinf(value)) {
    Pack(value < 0, kExtMaxExp, kIntegerBit, out);
    return;
  }
  if (value == 0) {
    Pack(std::signbit(value), 0, 0, out);
    return;
  }
  bool sign = value < 0;
  int exp2 = 0;
  long double f = std::frexp(std::fabs(value), &exp2);  // f in [0.5, 1)
  // f * 2^64 is an integer in [2^63, 2^64) whenever long double has at most 64 mantissa bits.
  long double scaled = std::ldexp(f, 64);
  uint64_t m = scaled >= 18446744073709551615.0L ? ~0ULL : static_cast<uint64_t>(scaled);
  int biased = exp2 - 1 + kExtBias;
  if (biased >= kExtMaxExp) {
    Pack(sign, kExtMaxExp, kIntegerBit, out);
    return;
  }
  if (biased <= 0) {
    int s = 1 - biased;
    Pack(sign, 0, s >= 64 ? 0 : m >> s, out);
    return;
  }
  Pack(sign, biased, m, out);
}

long double ExtendedToLongDouble(const uint8_t in[kExtendedSize]) {
  bool sign;
  int e;
  uint64_t m;
  Unpack(in, &sign, &e, &m);
  long double v;
  if (e == kExtMaxExp) {
    v = (m << 1) == 0 ? HUGE_VALL : std::nanl("");
  } else {
    v = std::ldexp(static_cast<long double>(m), (e == 0 ? 1 : e) - kExtBias - 63);
  }
  return sign ? -v : v;
}

int CompareExtended(const uint8_t a[kExtendedSize], const uint8_t b[kExtendedSize],
                    bool* unordered) {
  bool sa, sb;
  int ea, eb;
  uint64_t ma, mb;
  Unpack(a, &sa, &ea, &ma);
  Unpack(b, &sb, &eb, &mb);
  *unordered = IsNaN(ea, ma) || IsNaN(eb, mb);
  if (*unordered) return 1;
  bool za = ma == 0 && ea != kExtMaxExp, zb = mb == 0 && eb != kExtMaxExp;
  if (za && zb) return 0;
  // Normalise to (exponent, mantissa with bit 63 set) so that magnitudes compare as pairs.
  auto normalise = [](int e, uint64_t m, int64_t* ne, uint64_t* nm) {
    if (e == kExtMaxExp) {
      *ne = INT64_MAX;
      *nm = 0;
      return;
    }
    if (m == 0) {
      *ne = INT64_MIN;
      *nm = 0;
      return;
    }
    int shift = std::countl_zero(m);
    *ne = static_cast<int64_t>(e == 0 ? 1 : e) - shift;
    *nm = m << shift;
  };
  int64_t na, nb;
  uint64_t nma, nmb;
  normalise(ea, ma, &na, &nma);
  normalise(eb, mb, &nb, &nmb);
  int mag = na != nb ? (na < nb ? -1 : 1) : (nma != nmb ? (nma < nmb ? -1 : 1) : 0);
  bool neg_a = sa && !za, neg_b = sb && !zb;
  if (neg_a != neg_b) return neg_a ? -1 : 1;
  return neg_a ? -mag : mag;
}

}  // namespace engine
