// Block ciphers behind the database encryption: Rijndael, DES, triple DES over 24-byte blocks,
// Blowfish, Twofish and Square. All but the 24-byte triple DES are Crypto++'s implementations of
// the published algorithms (bytes map to words as in the published test vectors); the 24-byte
// triple DES is built here from three DES keys (see TripleDes24Cipher).
//
// A BlockCipher holds one key. Key schedules are built on first use of each direction, because a
// page is encrypted or decrypted with a fresh key every time and usually needs only one of them.
// Not thread-safe; every caller owns its own object.
#ifndef ENGINE_CRYPTO_BLOCK_CIPHER_H_
#define ENGINE_CRYPTO_BLOCK_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "engine/crypto/buffer_encryption.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

// Raised by the cipher layer (bad key length, use before a key was set). EncryptBuffer and
// DecryptBuffer turn it into a false result.
class CipherError : public EngineException {
 public:
  explicit CipherError(const std::string& message) : EngineException(kErrCipherMisuse, message) {}
};

inline constexpr std::size_t kMaxCipherBlockSize = 24;

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;

  virtual const char* ClassName() const = 0;
  // Bytes per block.
  virtual std::size_t BlockSize() const = 0;
  // The largest key the key setup accepts.
  virtual std::size_t MaxKeySize() const = 0;

  // Runs the key setup. `size` must be between 1 and MaxKeySize() and, for fixed-size keys,
  // acceptable to the cipher; otherwise CipherError.
  virtual void SetKey(const uint8_t* key, std::size_t size) = 0;

  // One block; `in` and `out` may be the same buffer. CipherError when no key was set.
  virtual void EncryptBlock(const uint8_t* in, uint8_t* out) = 0;
  virtual void DecryptBlock(const uint8_t* in, uint8_t* out) = 0;

  // out[i] = D(in[i]) xor x[i] for `count` consecutive blocks. `in` and `out` may be the same
  // buffer; `x` must not overlap `out`. Independent blocks let a cipher run several at once.
  virtual void DecryptBlocksXor(const uint8_t* in, const uint8_t* x, uint8_t* out,
                                std::size_t count);
};

// The cipher of `algorithm` without a key; CipherError for an invalid value.
std::unique_ptr<BlockCipher> CreateBlockCipher(CryptoAlgorithm algorithm);

}  // namespace engine

#endif  // ENGINE_CRYPTO_BLOCK_CIPHER_H_
