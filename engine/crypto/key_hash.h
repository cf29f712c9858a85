// The hashes that turn a database password into a cipher key: RIPEMD-128 and RIPEMD-256 as
// published (Dobbertin, Bosselaers, Preneel), computed by Crypto++.
#ifndef ENGINE_CRYPTO_KEY_HASH_H_
#define ENGINE_CRYPTO_KEY_HASH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

enum class KeyHash : uint8_t { kRipeMD128, kRipeMD256 };

inline constexpr std::size_t kMaxKeyHashDigestSize = 32;

// 16 for RIPEMD-128, 32 for RIPEMD-256.
std::size_t KeyHashDigestSize(KeyHash hash);

// Writes the digest of `size` bytes at `data` to `digest` (KeyHashDigestSize(hash) bytes).
// `data` may be null only when `size` is 0.
void CalcKeyHash(KeyHash hash, const void* data, std::size_t size, uint8_t* digest);

// Convenience form returning the digest.
std::vector<uint8_t> CalcKeyHash(KeyHash hash, const void* data, std::size_t size);

}  // namespace engine

#endif  // ENGINE_CRYPTO_KEY_HASH_H_
