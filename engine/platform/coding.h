// Fixed-width little-endian encoding of stored integers and floating-point values.
//
// Every integer the engine stores (file prologue, page headers, maps, records, keys, definition
// streams, value encodings) is little-endian without padding, whatever the host's byte order.
// These are the only routines that turn such bytes into values and back; they never cast a
// buffer to a wider type, so they are safe at any alignment. On a little-endian host each is a
// single unaligned load or store.
//
//   StoreLE<T>(dst, v)   writes sizeof(T) bytes of v at dst, least significant byte first;
//   LoadLE<T>(src)       reads them back.
// T is any integral type up to 64 bits, float or double (IEEE-754 bit patterns).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace engine {

namespace coding_internal {
template <typename T>
using Bits = std::conditional_t<
    sizeof(T) == 1, uint8_t,
    std::conditional_t<sizeof(T) == 2, uint16_t,
                       std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
}  // namespace coding_internal

template <typename T>
inline void StoreLE(void* dst, T value) {
  static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 8, "fixed-width values only");
  using U = coding_internal::Bits<T>;
  const U bits = std::bit_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) {
    // The host order is the stored order: one unaligned store (GCC does not merge the loop).
    std::memcpy(dst, &bits, sizeof(U));
  } else {
    auto* p = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <typename T>
inline T LoadLE(const void* src) {
  static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 8, "fixed-width values only");
  using U = coding_internal::Bits<T>;
  U bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, src, sizeof(U));
  } else {
    const auto* p = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < sizeof(U); ++i) bits = static_cast<U>(bits | (static_cast<U>(p[i]) << (8 * i)));
  }
  return std::bit_cast<T>(bits);
}

}  // namespace engine
