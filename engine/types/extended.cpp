// The x87 80-bit extended format, written bit by bit so that it does not depend on the host's
// long double: bytes 0..7 the 64-bit mantissa with its explicit integer bit (bit 63), bytes 8..9
// the 15-bit exponent (bias 16383) and the sign in bit 15.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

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

// --- Exact decimal to binary for the subnormal range ---
//
// from_chars gives the correctly rounded value for every text in the normal range but reports
// subnormal results as out of range. Those are computed here exactly with plain big integers:
// the result is k * 2^-16445 with k = round(D * 10^-P * 2^16445), D the decimal digits and P
// the count of decimal places.

using Limbs = std::vector<uint32_t>;  // little-endian, base 2^32, no high zero limbs

void Trim(Limbs* a) {
  while (!a->empty() && a->back() == 0) a->pop_back();
}

void MulAdd(Limbs* a, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (uint32_t& limb : *a) {
    uint64_t v = static_cast<uint64_t>(limb) * mul + carry;
    limb = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry != 0) a->push_back(static_cast<uint32_t>(carry));
}

Limbs ShiftLeft(const Limbs& a, size_t bits) {
  size_t words = bits / 32, rest = bits % 32;
  Limbs out(words, 0);
  out.reserve(words + a.size() + 1);
  uint32_t carry = 0;
  for (uint32_t limb : a) {
    out.push_back((limb << rest) | carry);
    carry = rest == 0 ? 0 : limb >> (32 - rest);
  }
  out.push_back(carry);
  Trim(&out);
  return out;
}

int CompareLimbs(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a -= b; requires a >= b.
void Subtract(Limbs* a, const Limbs& b) {
  int64_t borrow = 0;
  for (size_t i = 0; i < a->size(); ++i) {
    int64_t v = static_cast<int64_t>((*a)[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = v < 0 ? 1 : 0;
    (*a)[i] = static_cast<uint32_t>(v + (borrow << 32));
  }
  Trim(a);
}

Limbs PowerOfTen(int64_t exponent) {
  Limbs a{1};
  for (; exponent >= 9; exponent -= 9) MulAdd(&a, 1000000000u, 0);
  uint32_t rest = 1;
  for (; exponent > 0; --exponent) rest *= 10;
  MulAdd(&a, rest, 0);
  return a;
}

// Units of the smallest subnormal (2^-16445) in D * 10^-places, rounded to nearest, ties to
// even; `sticky` says that nonzero digits were dropped after D. The result is below 2^64.
uint64_t SubnormalUnits(std::string_view digits, int64_t places, bool sticky) {
  Limbs d;
  for (size_t i = 0; i < digits.size(); i += 9) {
    size_t n = std::min<size_t>(9, digits.size() - i);
    uint32_t chunk = 0, scale = 1;
    for (size_t j = 0; j < n; ++j) {
      chunk = chunk * 10 + static_cast<uint32_t>(digits[i + j] - '0');
      scale *= 10;
    }
    MulAdd(&d, scale, chunk);
  }
  Trim(&d);
  Limbs rem = ShiftLeft(d, 16445);
  const Limbs divisor = PowerOfTen(places);
  uint64_t q = 0;
  for (int bit = 63; bit >= 0; --bit) {
    Limbs shifted = ShiftLeft(divisor, static_cast<size_t>(bit));
    if (CompareLimbs(rem, shifted) >= 0) {
      Subtract(&rem, shifted);
      q |= 1ULL << bit;
    }
  }
  int half = CompareLimbs(ShiftLeft(rem, 1), divisor);
  if (half > 0 || (half == 0 && (sticky || (q & 1) != 0))) ++q;
  return q;
}

// A text that from_chars found out of range: infinity when its magnitude is above one, else the
// subnormal (or zero) nearest to it.
long double OutOfRangeValue(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string digits;  // significant digits, leading zeros dropped
  int64_t places = 0;  // decimal places of `digits`
  bool sticky = false;
  bool fraction = false;
  // Digits past this many cannot decide the rounding (a halfway point between two subnormals
  // has fewer significant digits); they only count as "something nonzero follows".
  constexpr size_t kMaxDigits = 11600;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (digits.empty() && c == '0') {
        if (fraction) ++places;
        continue;
      }
      if (digits.size() < kMaxDigits) {
        digits.push_back(c);
        if (fraction) ++places;
      } else {
        sticky |= c != '0';
        if (!fraction) --places;  // a dropped integer digit scales what is kept by ten
      }
    } else if (c == 'e' || c == 'E') {
      break;
    }
  }
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative_exponent = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (negative_exponent) exponent = -exponent;
  }
  long double zero = negative ? -0.0L : 0.0L;
  if (digits.empty()) return zero;
  places -= exponent;
  // The value lies in [10^(magnitude - 1), 10^magnitude).
  int64_t magnitude = static_cast<int64_t>(digits.size()) - places;
  if (magnitude > 0) {
    long double inf = std::numeric_limits<long double>::infinity();
    return negative ? -inf : inf;
  }
  // Only the x87 format's subnormals are computed; other long doubles round them to zero.
  if (std::numeric_limits<long double>::digits != 64 ||
      std::numeric_limits<long double>::min_exponent != -16381 || magnitude < -4952) {
    return zero;
  }
  uint64_t units = SubnormalUnits(digits, places, sticky);
  long double v = std::ldexp(static_cast<long double>(units), -16445);
  return negative ? -v : v;
}

}  // namespace

bool DecimalTextToLongDouble(std::string_view text, long double* value) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  if (i != text.size()) return false;
  // from_chars takes no plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  long double v = 0;
  std::from_chars_result r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = OutOfRangeValue(text);
  } else if (r.ec != std::errc() || r.ptr != last) {
    return false;
  }
  *value = v;
  return true;
}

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
