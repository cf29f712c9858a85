#include "engine/crypto/key_hash.h"

#include <crypto++/ripemd.h>

namespace engine {
namespace {

// Crypto++ reads through the pointer even for zero bytes on some paths; give it a valid one.
const uint8_t* NonNull(const void* data) {
  static const uint8_t kEmpty = 0;
  return data != nullptr ? static_cast<const uint8_t*>(data) : &kEmpty;
}

}  // namespace

std::size_t KeyHashDigestSize(KeyHash hash) {
  return hash == KeyHash::kRipeMD128 ? std::size_t{CryptoPP::RIPEMD128::DIGESTSIZE}
                                     : std::size_t{CryptoPP::RIPEMD256::DIGESTSIZE};
}

void CalcKeyHash(KeyHash hash, const void* data, std::size_t size, uint8_t* digest) {
  if (hash == KeyHash::kRipeMD128) {
    CryptoPP::RIPEMD128().CalculateDigest(digest, NonNull(data), size);
  } else {
    CryptoPP::RIPEMD256().CalculateDigest(digest, NonNull(data), size);
  }
}

std::vector<uint8_t> CalcKeyHash(KeyHash hash, const void* data, std::size_t size) {
  std::vector<uint8_t> digest(KeyHashDigestSize(hash));
  CalcKeyHash(hash, data, size, digest.data());
  return digest;
}

}  // namespace engine
