// The engine's CRC-32: the table-driven IEEE 802.3 CRC (reflected polynomial 0xEDB88320, bytes
// taken least significant bit first) started from 0 and returned without a final inversion.
//
// It checks encrypted page data, the password control block and BLOB blocks. It is NOT the
// common (zlib) CRC-32: that one starts from 0xFFFFFFFF and inverts the result, so
//   Crc32(data, start) == ~zlib_crc32(~start, data).
// Values are stored in files: the definition must never change.
#ifndef ENGINE_CRYPTO_CRC32_H_
#define ENGINE_CRYPTO_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace engine {

// The reflected IEEE 802.3 polynomial.
inline constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// CRC-32 of `size` bytes at `data`, continuing from `crc` (0 for a fresh checksum). Because there
// is no final inversion, Crc32(b, nb, Crc32(a, na)) equals the CRC of a followed by b.
// `data` may be null only when `size` is 0.
uint32_t Crc32(const void* data, std::size_t size, uint32_t crc = 0) noexcept;

}  // namespace engine

#endif  // ENGINE_CRYPTO_CRC32_H_
