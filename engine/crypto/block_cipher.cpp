#include "engine/crypto/block_cipher.h"

#include <crypto++/blowfish.h>
#include <crypto++/des.h>
#include <crypto++/rijndael.h>
#include <crypto++/square.h>
#include <crypto++/twofish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace engine {

void BlockCipher::DecryptBlocksXor(const uint8_t* in, const uint8_t* x, uint8_t* out,
                                   std::size_t count) {
  const std::size_t b = BlockSize();
  for (std::size_t i = 0; i < count; ++i, in += b, x += b, out += b) {
    DecryptBlock(in, out);
    for (std::size_t j = 0; j < b; ++j) out[j] ^= x[j];
  }
}

namespace {

// Adapts a Crypto++ block cipher. The key is kept and each direction's schedule built lazily.
template <class Algo>
class LibraryBlockCipher : public BlockCipher {
 public:
  explicit LibraryBlockCipher(const char* class_name) : class_name_(class_name) {}

  const char* ClassName() const override { return class_name_; }
  std::size_t BlockSize() const override { return Algo::BLOCKSIZE; }
  std::size_t MaxKeySize() const override { return Algo::MAX_KEYLENGTH; }

  void SetKey(const uint8_t* key, std::size_t size) override {
    if (size == 0 || size > Algo::MAX_KEYLENGTH || !enc_.IsValidKeyLength(size)) {
      throw CipherError(std::string(class_name_) + ": invalid key length " + std::to_string(size));
    }
    std::memcpy(key_.data(), key, size);
    key_size_ = size;
    enc_ready_ = dec_ready_ = false;
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    if (!enc_ready_) {
      CheckKey();
      enc_.SetKey(key_.data(), key_size_);
      enc_ready_ = true;
    }
    enc_.ProcessBlock(in, out);
  }

  void DecryptBlock(const uint8_t* in, uint8_t* out) override {
    if (!dec_ready_) {
      CheckKey();
      dec_.SetKey(key_.data(), key_size_);
      dec_ready_ = true;
    }
    dec_.ProcessBlock(in, out);
  }

  void DecryptBlocksXor(const uint8_t* in, const uint8_t* x, uint8_t* out,
                        std::size_t count) override {
    if (!dec_ready_) {
      CheckKey();
      dec_.SetKey(key_.data(), key_size_);
      dec_ready_ = true;
    }
    dec_.AdvancedProcessBlocks(in, x, out, count * Algo::BLOCKSIZE,
                               CryptoPP::BlockTransformation::BT_AllowParallel);
  }

 private:
  void CheckKey() const {
    if (key_size_ == 0) {
      throw CipherError(std::string(class_name_) +
                        " is not initialized call Init() or InitKey() before.");
    }
  }

  const char* class_name_;
  std::array<uint8_t, Algo::MAX_KEYLENGTH> key_{};
  std::size_t key_size_ = 0;
  bool enc_ready_ = false;
  bool dec_ready_ = false;
  typename Algo::Encryption enc_;
  typename Algo::Decryption dec_;
};

// Rijndael with 16-byte blocks. The key is zero-padded to 32 bytes; the number of rounds follows
// the key length given (10 up to 16 bytes, 12 up to 24, 14 above), which makes it AES-128,
// AES-192 or AES-256 over the leading 16, 24 or 32 padded bytes.
class RijndaelCipher : public BlockCipher {
 public:
  const char* ClassName() const override { return "TCipher_Rijndael"; }
  std::size_t BlockSize() const override { return 16; }
  std::size_t MaxKeySize() const override { return 32; }

  void SetKey(const uint8_t* key, std::size_t size) override {
    if (size == 0 || size > 32) {
      throw CipherError("TCipher_Rijndael: invalid key length " + std::to_string(size));
    }
    std::array<uint8_t, 32> padded{};
    std::memcpy(padded.data(), key, size);
    const std::size_t schedule_size = size <= 16 ? 16 : size <= 24 ? 24 : 32;
    inner_.SetKey(padded.data(), schedule_size);
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override { inner_.EncryptBlock(in, out); }
  void DecryptBlock(const uint8_t* in, uint8_t* out) override { inner_.DecryptBlock(in, out); }
  void DecryptBlocksXor(const uint8_t* in, const uint8_t* x, uint8_t* out,
                        std::size_t count) override {
    inner_.DecryptBlocksXor(in, x, out, count);
  }

 private:
  LibraryBlockCipher<CryptoPP::Rijndael> inner_{"TCipher_Rijndael"};
};

// Triple DES over 24-byte blocks. The key (at most 24 bytes) is zero-padded to 24 and split into
// three DES keys K1, K2, K3. A block is three DES blocks A (bytes 0..7), B (8..15), C (16..23):
// each is encrypted under K1, bytes 4..7 and 8..11 are exchanged, each is decrypted under K2,
// the bytes are exchanged again, and each is encrypted under K3. The exchange carries half of A
// into B and back, so the three DES blocks do not run independently.
// Stored in files: the block construction must never change.
class TripleDes24Cipher : public BlockCipher {
 public:
  const char* ClassName() const override { return "TCipher_3TDES"; }
  std::size_t BlockSize() const override { return 24; }
  std::size_t MaxKeySize() const override { return 24; }

  void SetKey(const uint8_t* key, std::size_t size) override {
    if (size == 0 || size > 24) {
      throw CipherError("TCipher_3TDES: invalid key length " + std::to_string(size));
    }
    std::array<uint8_t, 24> padded{};
    std::memcpy(padded.data(), key, size);
    for (int i = 0; i < 3; ++i) des_[i].SetKey(padded.data() + 8 * i, 8);
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    std::array<uint8_t, 24> b;
    std::memcpy(b.data(), in, 24);
    for (int j = 0; j < 3; ++j) des_[0].EncryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    Exchange(b.data());
    for (int j = 0; j < 3; ++j) des_[1].DecryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    Exchange(b.data());
    for (int j = 0; j < 3; ++j) des_[2].EncryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    std::memcpy(out, b.data(), 24);
  }

  void DecryptBlock(const uint8_t* in, uint8_t* out) override {
    std::array<uint8_t, 24> b;
    std::memcpy(b.data(), in, 24);
    for (int j = 0; j < 3; ++j) des_[2].DecryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    Exchange(b.data());
    for (int j = 0; j < 3; ++j) des_[1].EncryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    Exchange(b.data());
    for (int j = 0; j < 3; ++j) des_[0].DecryptBlock(b.data() + 8 * j, b.data() + 8 * j);
    std::memcpy(out, b.data(), 24);
  }

 private:
  static void Exchange(uint8_t* b) { std::swap_ranges(b + 4, b + 8, b + 8); }

  LibraryBlockCipher<CryptoPP::DES> des_[3] = {LibraryBlockCipher<CryptoPP::DES>("TCipher_3TDES"),
                                               LibraryBlockCipher<CryptoPP::DES>("TCipher_3TDES"),
                                               LibraryBlockCipher<CryptoPP::DES>("TCipher_3TDES")};
};

}  // namespace

std::unique_ptr<BlockCipher> CreateBlockCipher(CryptoAlgorithm algorithm) {
  switch (algorithm) {
    case craRijndael_128:
    case craRijndael_256:
      return std::make_unique<RijndaelCipher>();
    case craDES_Single:
      return std::make_unique<LibraryBlockCipher<CryptoPP::DES>>("TCipher_1DES");
    case craDES_Triple:
      return std::make_unique<TripleDes24Cipher>();
    case craBlowfish:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Blowfish>>("TCipher_Blowfish");
    case craTwofish_128:
    case craTwofish_256:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Twofish>>("TCipher_Twofish");
    case craSquare:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Square>>("TCipher_Square");
  }
  throw CipherError("invalid cipher algorithm " + std::to_string(static_cast<int>(algorithm)));
}

}  // namespace engine
