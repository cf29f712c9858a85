/*
 * Runs a password-keyed block cipher over byte buffers in the CTS chaining described in cipher.h.
 * Each Cipher looks up its table row and creates its block cipher when constructed. InitKey must
 * run before EncodeBuffer or DecodeBuffer. The feedback array carries the chaining state from one
 * call to the next, until InitKey or Done resets it to the vector.
 */
#include "engine/crypto/cipher.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace engine {
namespace {

// Indexed by the CryptoAlgorithm value, so rows stay in enum order.
constexpr CipherInfo kCipherTable[kCryptoAlgorithmCount] = {
    {"TCipher_Rijndael", 16, 32, KeyHash::kRipeMD128},  // craRijndael_128
    {"TCipher_Rijndael", 16, 32, KeyHash::kRipeMD256},  // craRijndael_256
    {"TCipher_1DES", 8, 8, KeyHash::kRipeMD128},        // craDES_Single
    {"TCipher_3TDES", 24, 24, KeyHash::kRipeMD128},     // craDES_Triple
    {"TCipher_Blowfish", 8, 56, KeyHash::kRipeMD256},   // craBlowfish
    {"TCipher_Twofish", 16, 32, KeyHash::kRipeMD128},   // craTwofish_128
    {"TCipher_Twofish", 16, 32, KeyHash::kRipeMD256},   // craTwofish_256
    {"TCipher_Square", 16, 16, KeyHash::kRipeMD128},    // craSquare
};

// The hexadecimal digits of the fractional part of pi: a value with no structure of its own.
constexpr std::array<uint8_t, kMaxCipherBlockSize> kInitVector = {
    0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E,
    0x03, 0x70, 0x73, 0x44, 0xA4, 0x09, 0x38, 0x22, 0x29, 0x9F, 0x31, 0xD0};

inline void XorInto(uint8_t* dst, const uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

const CipherInfo& GetCipherInfo(CryptoAlgorithm algorithm) {
  if (!IsValidCryptoAlgorithm(algorithm)) {
    throw CipherError("invalid cipher algorithm " + std::to_string(static_cast<int>(algorithm)));
  }
  return kCipherTable[algorithm];
}

const std::array<uint8_t, kMaxCipherBlockSize>& CipherInitVector() { return kInitVector; }

Cipher::Cipher(CryptoAlgorithm algorithm)
    : algorithm_(algorithm),
      info_(&GetCipherInfo(algorithm)),
      block_(CreateBlockCipher(algorithm)) {
  feedback_ = kInitVector;
}

void Cipher::InitKey(std::string_view password) {
  uint8_t digest[kMaxKeyHashDigestSize];
  CalcKeyHash(info_->key_hash, password.data(), password.size(), digest);
  // Blowfish takes up to 56 bytes but its RIPEMD-256 digest gives 32, so its key is 32 bytes.
  // Triple DES gets 16 of its 24, and SetKey zero-pads the rest.
  const std::size_t key_size = std::min(KeyHashDigestSize(info_->key_hash), info_->key_size);
  block_->SetKey(digest, key_size);
  feedback_ = kInitVector;
  initialized_ = true;
}

void Cipher::Done() { feedback_ = kInitVector; }

void Cipher::CheckInitialized() const {
  if (!initialized_) {
    throw CipherError(std::string(info_->class_name) +
                      " is not initialized call Init() or InitKey() before.");
  }
}

void Cipher::EncodeBuffer(void* buffer, std::size_t size) {
  CheckInitialized();
  const std::size_t b = info_->block_size;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint8_t* f = feedback_.data();
  // Feedback becomes C xor F, which decryption rebuilds from the ciphertext alone.
  for (; size >= b; size -= b, p += b) {
    XorInto(p, f, b);
    block_->EncryptBlock(p, p);
    XorInto(f, p, b);
  }
  // The tail encrypts the feedback rather than the data, so a partial block needs no padding and
  // the output keeps the input's length.
  if (size > 0) {
    uint8_t k[kMaxCipherBlockSize];
    block_->EncryptBlock(f, k);
    XorInto(p, k, size);
    XorInto(f, k, b);
  }
}

void Cipher::DecodeBuffer(void* buffer, std::size_t size) {
  CheckInitialized();
  const std::size_t b = info_->block_size;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint8_t* f = feedback_.data();
  // The feedback before each block depends only on the ciphertext, so it is collected for a run
  // of blocks first and the block decryptions then run independently (several at once where the
  // cipher can).
  constexpr std::size_t kRun = 16;
  uint8_t x[kRun * kMaxCipherBlockSize];
  // The feedback for a run is gathered before decrypting, because the in-place decryption
  // overwrites the ciphertext it is computed from. With 300 bytes and b = 16 there are runs of 16
  // and 2 blocks, then a 12-byte tail.
  while (size >= b) {
    const std::size_t n = std::min(size / b, kRun);
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(x + i * b, f, b);
      XorInto(f, p + i * b, b);
    }
    block_->DecryptBlocksXor(p, x, p, n);
    p += n * b;
    size -= n * b;
  }
  if (size > 0) {
    uint8_t k[kMaxCipherBlockSize];
    // The tail uses the encryption direction even when decoding, so both key schedules get built.
    block_->EncryptBlock(f, k);
    XorInto(p, k, size);
    XorInto(f, k, b);
  }
}

}  // namespace engine
