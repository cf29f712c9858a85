// Buffer encryption for password-protected databases.
//
// EncryptBuffer / DecryptBuffer transform a buffer in place with one of eight block ciphers in
// the engine's ciphertext-stealing chaining (see cipher.h). The key is derived afresh on every
// call from a RIPEMD digest of the password, so every buffer is independent of every other and
// calls need no shared state: they may run in parallel from different sessions.
//
// The output always has the input's length, so any page data size works, including sizes that
// are not a multiple of the cipher's block size.
#ifndef ENGINE_CRYPTO_BUFFER_ENCRYPTION_H_
#define ENGINE_CRYPTO_BUFFER_ENCRYPTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// The database cipher. The ordinal is stored in the crypto header and in every encrypted page's
// header: stored in files, do not change.
//
//   value  cipher                          block  key hash     key bytes used
//   0      Rijndael (AES-128)               16    RIPEMD-128   16
//   1      Rijndael (AES-256)               16    RIPEMD-256   32
//   2      DES                               8    RIPEMD-128    8
//   3      triple DES over 24-byte blocks   24    RIPEMD-128   16 (third DES key zero)
//   4      Blowfish                          8    RIPEMD-256   32
//   5      Twofish (128-bit key)            16    RIPEMD-128   16
//   6      Twofish (256-bit key)            16    RIPEMD-256   32
//   7      Square                           16    RIPEMD-128   16
enum CryptoAlgorithm : uint8_t {
  craRijndael_128 = 0,
  craRijndael_256 = 1,
  craDES_Single = 2,
  craDES_Triple = 3,
  craBlowfish = 4,
  craTwofish_128 = 5,
  craTwofish_256 = 6,
  craSquare = 7,
};

inline constexpr int kCryptoAlgorithmCount = 8;

// True when `value` (for example a byte read from a file) names one of the eight algorithms.
constexpr bool IsValidCryptoAlgorithm(uint8_t value) { return value < kCryptoAlgorithmCount; }

// The enumeration member's name ("craRijndael_128", ...); "unknown" for an invalid value.
const char* CryptoAlgorithmName(uint8_t value);

// The in-memory password of a database: never stored. `password` is a single-byte (ANSI) string
// whose bytes, without terminator, are the key material.
struct Password {
  std::string password;
  CryptoAlgorithm crypto_algorithm = craRijndael_128;

  bool operator==(const Password&) const = default;
};

// Encrypts `size` bytes at `buffer` in place with `algorithm` and a key derived from `password`.
// Returns true on success and false when anything fails (an invalid algorithm value, a null
// buffer with a non-zero size); no exception leaves it. After a failure the buffer may be
// partly transformed.
bool EncryptBuffer(CryptoAlgorithm algorithm, void* buffer, std::size_t size,
                   std::string_view password) noexcept;

// The inverse of EncryptBuffer with the same arguments.
bool DecryptBuffer(CryptoAlgorithm algorithm, void* buffer, std::size_t size,
                   std::string_view password) noexcept;

}  // namespace engine

#endif  // ENGINE_CRYPTO_BUFFER_ENCRYPTION_H_
