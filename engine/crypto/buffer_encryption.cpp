#include "engine/crypto/buffer_encryption.h"

#include "engine/crypto/cipher.h"

namespace engine {
namespace {

// A fresh cipher per buffer makes every buffer independent of every other and leaves no state
// shared between calls.
bool CodeBuffer(bool encode, CryptoAlgorithm algorithm, void* buffer, std::size_t size,
                std::string_view password) noexcept {
  if (!IsValidCryptoAlgorithm(algorithm) || (buffer == nullptr && size != 0)) return false;
  try {
    Cipher cipher(algorithm);
    cipher.InitKey(password);
    if (encode) {
      cipher.EncodeBuffer(buffer, size);
    } else {
      cipher.DecodeBuffer(buffer, size);
    }
    return true;
  } catch (...) {
    // Every failure of the cipher layer is reported as false; the caller chooses the message.
    return false;
  }
}

}  // namespace

const char* CryptoAlgorithmName(uint8_t value) {
  static const char* const kNames[kCryptoAlgorithmCount] = {
      "craRijndael_128", "craRijndael_256", "craDES_Single",  "craDES_Triple",
      "craBlowfish",     "craTwofish_128",  "craTwofish_256", "craSquare"};
  return IsValidCryptoAlgorithm(value) ? kNames[value] : "unknown";
}

bool EncryptBuffer(CryptoAlgorithm algorithm, void* buffer, std::size_t size,
                   std::string_view password) noexcept {
  return CodeBuffer(true, algorithm, buffer, size, password);
}

bool DecryptBuffer(CryptoAlgorithm algorithm, void* buffer, std::size_t size,
                   std::string_view password) noexcept {
  return CodeBuffer(false, algorithm, buffer, size, password);
}

}  // namespace engine
