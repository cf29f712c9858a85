// The cipher layer of the database encryption: a block cipher keyed from a password hash and run
// in the engine's ciphertext-stealing chaining ("CTS").
//
// CTS over n bytes with block size b, feedback F (starts as the fixed initialisation vector) and
// block encryption E:
//   every full block P:           C = E(P xor F);  F = C xor F
//   a final partial block of r:   K = E(F);  C = P xor K[0..r);  F = F xor K
// Decryption mirrors it (P = D(C) xor F, F = C xor F; the tail again uses E(F)). The output has
// exactly the input's length.
//
// The algorithm table, the key derivation, the chaining and the initialisation vector decide the
// bytes of every encrypted page: stored in files, do not change.
#ifndef ENGINE_CRYPTO_CIPHER_H_
#define ENGINE_CRYPTO_CIPHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/crypto/block_cipher.h"
#include "engine/crypto/buffer_encryption.h"
#include "engine/crypto/key_hash.h"

namespace engine {

// One row of the algorithm table.
struct CipherInfo {
  const char* class_name;  // "TCipher_Rijndael", ...
  std::size_t block_size;
  std::size_t key_size;  // the largest key the cipher's key setup takes
  KeyHash key_hash;
};

// The row of `algorithm`; CipherError for an invalid value.
const CipherInfo& GetCipherInfo(CryptoAlgorithm algorithm);

// The fixed initialisation vector: the same for every buffer, database and password; a cipher
// uses its first block-size bytes. Stored in files (through every encrypted byte): do not change.
const std::array<uint8_t, kMaxCipherBlockSize>& CipherInitVector();

// A keyed cipher in CTS chaining. Successive EncodeBuffer (or DecodeBuffer) calls continue one
// stream; InitKey or Done starts a new one. Owns its block cipher; not thread-safe.
class Cipher {
 public:
  explicit Cipher(CryptoAlgorithm algorithm);

  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  CryptoAlgorithm Algorithm() const { return algorithm_; }
  std::size_t BlockSize() const { return info_->block_size; }

  // Key = the first min(digest size, key size) bytes of the key hash of `password`; runs the key
  // setup and resets the feedback to the initialisation vector.
  void InitKey(std::string_view password);

  // Resets the feedback to the initialisation vector, keeping the key.
  void Done();

  // Transform `size` bytes in place. CipherError before InitKey.
  void EncodeBuffer(void* buffer, std::size_t size);
  void DecodeBuffer(void* buffer, std::size_t size);

 private:
  void CheckInitialized() const;

  CryptoAlgorithm algorithm_;
  const CipherInfo* info_;
  std::unique_ptr<BlockCipher> block_;
  std::array<uint8_t, kMaxCipherBlockSize> feedback_{};
  bool initialized_ = false;
};

}  // namespace engine

#endif  // ENGINE_CRYPTO_CIPHER_H_
