// The cipher layer as the pager uses it: key derivation from the password, CTS chaining and the
// in-place EncryptBuffer / DecryptBuffer.
#include "engine/crypto/buffer_encryption.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/crypto/cipher.h"

namespace engine {
namespace {

// Fills the buffer from a linear congruential generator whose state is first mixed with the seed,
// keeping bits 16..23 of each state; the same size and seed always give the same bytes, and a size
// of 0 gives an empty vector.
std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The algorithm table, typed in independently of the implementation's own table.
struct AlgorithmRow {
  // The rows must stay in enum order: kRows is also indexed by the algorithm value, as in
  // kRows[craDES_Triple].
  CryptoAlgorithm algorithm;
  std::size_t block;
  KeyHash hash;
  // The key length handed to the block cipher, which is at most the digest size of the key hash.
  std::size_t key_bytes;
};
const AlgorithmRow kRows[] = {
    {craRijndael_128, 16, KeyHash::kRipeMD128, 16}, {craRijndael_256, 16, KeyHash::kRipeMD256, 32},
    {craDES_Single, 8, KeyHash::kRipeMD128, 8},     {craDES_Triple, 24, KeyHash::kRipeMD128, 16},
    {craBlowfish, 8, KeyHash::kRipeMD256, 32},      {craTwofish_128, 16, KeyHash::kRipeMD128, 16},
    {craTwofish_256, 16, KeyHash::kRipeMD256, 32},  {craSquare, 16, KeyHash::kRipeMD128, 16},
};

// CTS written out from its definition over a separately keyed block cipher:
//   full block: C = E(P xor F), F = C xor F;  tail of r bytes: K = E(F), C = P xor K, F ^= K.
std::vector<uint8_t> ReferenceEncrypt(const AlgorithmRow& row, const std::string& password,
                                      std::vector<uint8_t> data) {
  const std::vector<uint8_t> digest = CalcKeyHash(row.hash, password.data(), password.size());
  auto cipher = CreateBlockCipher(row.algorithm);
  cipher->SetKey(digest.data(), row.key_bytes);
  const std::size_t b = row.block;
  // The chaining value starts as the first b bytes of the shared init vector, so that vector must
  // hold at least 24 bytes for triple DES.
  std::vector<uint8_t> f(CipherInitVector().begin(), CipherInitVector().begin() + b);
  std::size_t pos = 0;
  // Full blocks only; the feedback becomes F xor C rather than C alone, so every earlier
  // ciphertext block still affects later ones.
  for (; pos + b <= data.size(); pos += b) {
    std::vector<uint8_t> c(b);
    for (std::size_t i = 0; i < b; ++i) c[i] = data[pos + i] ^ f[i];
    cipher->EncryptBlock(c.data(), c.data());
    for (std::size_t i = 0; i < b; ++i) {
      data[pos + i] = c[i];
      f[i] ^= c[i];
    }
  }
  // A tail of r bytes uses only the first r bytes of E(F); F is not updated afterwards because
  // nothing follows the tail.
  if (pos < data.size()) {
    std::vector<uint8_t> k(b);
    cipher->EncryptBlock(f.data(), k.data());
    for (std::size_t i = 0; pos + i < data.size(); ++i) data[pos + i] ^= k[i];
  }
  return data;
}

// Lengths around the block size and the page data sizes (page size - 40).
std::vector<std::size_t> Lengths(std::size_t b) {
  // The first six lengths probe block boundaries (for b = 8: 0, 1, 7, 8, 9, 19); the rest are page
  // data sizes, such as 8192 - 40 = 8152.
  return {0, 1, b - 1, b, b + 1, 2 * b + 3, 984, 4056, 4064, 8152, 16344, 32728};
}

TEST(BufferEncryptionTest, TableMatchesCipherInfo) {
  for (const AlgorithmRow& row : kRows) {
    const CipherInfo& info = GetCipherInfo(row.algorithm);
    EXPECT_EQ(info.block_size, row.block) << CryptoAlgorithmName(row.algorithm);
    EXPECT_EQ(info.key_hash, row.hash) << CryptoAlgorithmName(row.algorithm);
    // The derived key length is the smaller of the digest size and the cipher's key size, e.g.
    // single DES gets min(16, 8) = 8 bytes of the RIPEMD-128 digest.
    EXPECT_EQ(std::min(KeyHashDigestSize(info.key_hash), info.key_size), row.key_bytes);
    EXPECT_EQ(CreateBlockCipher(row.algorithm)->BlockSize(), row.block);
  }
  EXPECT_STREQ(CryptoAlgorithmName(craSquare), "craSquare");
  EXPECT_STREQ(CryptoAlgorithmName(8), "unknown");
}

TEST(BufferEncryptionTest, MatchesReferenceChainingAndKeyDerivation) {
  for (const AlgorithmRow& row : kRows) {
    SCOPED_TRACE(CryptoAlgorithmName(row.algorithm));
    // 2b + 5 gives two full blocks and a 5-byte tail; for triple DES, 4056 = 169 * 24 has no tail
    // while 4064 has an 8-byte tail.
    for (std::size_t len : {2 * row.block + 5, std::size_t{4064}, std::size_t{4056}}) {
      // The empty password still has to produce a key, taken from the hash of zero bytes.
      for (const std::string password : {"", "Velkor", "a much longer password than any key!"}) {
        const std::vector<uint8_t> plain = Pattern(len, static_cast<uint32_t>(len));
        std::vector<uint8_t> buf = plain;
        ASSERT_TRUE(EncryptBuffer(row.algorithm, buf.data(), buf.size(), password));
        EXPECT_EQ(buf, ReferenceEncrypt(row, password, plain))
            << "len " << len << " password \"" << password << "\"";
      }
    }
  }
}

TEST(BufferEncryptionTest, RoundTripsEveryLength) {
  for (const AlgorithmRow& row : kRows) {
    SCOPED_TRACE(CryptoAlgorithmName(row.algorithm));
    for (std::size_t len : Lengths(row.block)) {
      // Adding the algorithm to the seed gives each algorithm different plaintext for the same
      // length.
      const std::vector<uint8_t> plain = Pattern(len, static_cast<uint32_t>(len + row.algorithm));
      std::vector<uint8_t> buf = plain;
      ASSERT_TRUE(EncryptBuffer(row.algorithm, buf.data(), buf.size(), "secret"));
      ASSERT_EQ(buf.size(), len);
      // Shorter buffers are skipped because a ciphertext equal to the plaintext is too likely
      // there by chance (1 in 256 for one byte), and a zero-length buffer always equals itself.
      if (len >= 8) {
        EXPECT_NE(buf, plain) << "len " << len;
      }
      ASSERT_TRUE(DecryptBuffer(row.algorithm, buf.data(), buf.size(), "secret"));
      EXPECT_EQ(buf, plain) << "len " << len;
    }
  }
}

TEST(BufferEncryptionTest, DeterministicAndKeyedByPasswordAndAlgorithm) {
  const std::vector<uint8_t> plain = Pattern(4056, 1);
  std::vector<std::vector<uint8_t>> outputs;
  for (const AlgorithmRow& row : kRows) {
    SCOPED_TRACE(CryptoAlgorithmName(row.algorithm));
    // Two runs with "pw" check determinism; "pW" differs in one letter's case; the empty password
    // checks that no key is skipped.
    std::vector<uint8_t> a = plain, b = plain, other = plain, empty = plain;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, a.data(), a.size(), "pw"));
    ASSERT_TRUE(EncryptBuffer(row.algorithm, b.data(), b.size(), "pw"));
    ASSERT_TRUE(EncryptBuffer(row.algorithm, other.data(), other.size(), "pW"));
    ASSERT_TRUE(EncryptBuffer(row.algorithm, empty.data(), empty.size(), ""));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_NE(a, empty);  // an empty password still yields a key: the hash of no bytes
    EXPECT_NE(empty, plain);
    outputs.push_back(a);
  }
  // Pairwise over the eight algorithms (28 pairs): the same plaintext and password must give a
  // different ciphertext under each algorithm.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) EXPECT_NE(outputs[i], outputs[j]);
  }
}

TEST(BufferEncryptionTest, WrongPasswordDoesNotRestoreData) {
  for (const AlgorithmRow& row : kRows) {
    const std::vector<uint8_t> plain = Pattern(1000, 3);
    std::vector<uint8_t> buf = plain;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, buf.data(), buf.size(), "right"));
    // Decryption reports success even with the wrong password, so a true result does not confirm
    // the password; only the content shows the mismatch.
    ASSERT_TRUE(DecryptBuffer(row.algorithm, buf.data(), buf.size(), "wrong"));
    EXPECT_NE(buf, plain) << CryptoAlgorithmName(row.algorithm);
  }
}

TEST(BufferEncryptionTest, ChainingSpreadsChangesForwardOnly) {
  // A changed byte in a full block changes that block and every later byte; a changed byte of
  // the partial tail changes only itself (the tail is XORed with a key stream).
  for (const AlgorithmRow& row : kRows) {
    SCOPED_TRACE(CryptoAlgorithmName(row.algorithm));
    const std::size_t b = row.block;
    // Four full blocks plus a tail of b/2 bytes: 36 bytes with a 4-byte tail for b = 8, 108 bytes
    // with a 12-byte tail for b = 24.
    const std::size_t len = 4 * b + b / 2;
    const std::vector<uint8_t> plain = Pattern(len, 9);
    std::vector<uint8_t> base = plain;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, base.data(), len, "k"));

    std::vector<uint8_t> mid = plain;
    // Byte b + 1 lies in block 1, so block 0 must stay equal while blocks 1..3 and the tail,
    // reached through the feedback, must change.
    mid[b + 1] ^= 0x01;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, mid.data(), len, "k"));
    EXPECT_TRUE(std::equal(base.begin(), base.begin() + b, mid.begin()));
    for (std::size_t blk = 1; blk < 4; ++blk) {
      EXPECT_FALSE(
          std::equal(base.begin() + blk * b, base.begin() + (blk + 1) * b, mid.begin() + blk * b))
          << "block " << blk;
    }
    EXPECT_FALSE(std::equal(base.begin() + 4 * b, base.end(), mid.begin() + 4 * b));

    std::vector<uint8_t> tail = plain;
    // The tail's key stream is E(F), and F depends only on the full blocks, so flipping the last
    // plaintext bit flips exactly that ciphertext bit.
    tail[len - 1] ^= 0x80;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, tail.data(), len, "k"));
    for (std::size_t i = 0; i + 1 < len; ++i) ASSERT_EQ(tail[i], base[i]) << "byte " << i;
    EXPECT_EQ(tail[len - 1], base[len - 1] ^ 0x80);
  }
}

TEST(BufferEncryptionTest, TripleDesPageDataOf4064Bytes) {
  // 4064 bytes are 169 full 24-byte blocks and an 8-byte tail.
  ASSERT_EQ(4064u, 169u * 24u + 8u);
  const std::vector<uint8_t> plain = Pattern(4064, 11);
  std::vector<uint8_t> buf = plain;
  ASSERT_TRUE(EncryptBuffer(craDES_Triple, buf.data(), buf.size(), "triple"));
  // Relies on craDES_Triple's value being its index in kRows.
  EXPECT_EQ(buf, ReferenceEncrypt(kRows[craDES_Triple], "triple", plain));
  // The full-block part equals the encryption of the first 4056 bytes alone.
  std::vector<uint8_t> head(plain.begin(), plain.begin() + 4056);
  ASSERT_TRUE(EncryptBuffer(craDES_Triple, head.data(), head.size(), "triple"));
  // Chaining runs forward only, so the 169 full blocks encrypted on their own must equal the first
  // 4056 bytes of the longer result.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), buf.begin()));
  ASSERT_TRUE(DecryptBuffer(craDES_Triple, buf.data(), buf.size(), "triple"));
  EXPECT_EQ(buf, plain);
}

TEST(BufferEncryptionTest, FailuresReturnFalse) {
  std::vector<uint8_t> buf = Pattern(64, 5);
  const std::vector<uint8_t> before = buf;
  // Values 8 and 255 lie outside the eight algorithms; both calls must return false and leave the
  // buffer as it was, as checked after the loop.
  for (uint8_t bad : {uint8_t{8}, uint8_t{255}}) {
    EXPECT_FALSE(EncryptBuffer(static_cast<CryptoAlgorithm>(bad), buf.data(), buf.size(), "x"));
    EXPECT_FALSE(DecryptBuffer(static_cast<CryptoAlgorithm>(bad), buf.data(), buf.size(), "x"));
  }
  EXPECT_EQ(buf, before);
  // A null buffer fails only when bytes are asked for; a zero length with null succeeds for
  // encryption and decryption alike.
  EXPECT_FALSE(EncryptBuffer(craRijndael_128, nullptr, 16, "x"));
  EXPECT_FALSE(DecryptBuffer(craRijndael_128, nullptr, 16, "x"));
  EXPECT_TRUE(EncryptBuffer(craRijndael_128, nullptr, 0, "x"));
  EXPECT_TRUE(DecryptBuffer(craSquare, nullptr, 0, "x"));
}

TEST(BufferEncryptionTest, PasswordComparesBothFields) {
  const Password a{"secret", craSquare};
  EXPECT_EQ(a, (Password{"secret", craSquare}));
  EXPECT_NE(a, (Password{"secret", craBlowfish}));
  EXPECT_NE(a, (Password{"Secret", craSquare}));
  // A default-constructed Password selects craRijndael_128.
  EXPECT_EQ(Password{}.crypto_algorithm, craRijndael_128);
}

TEST(CipherTest, StreamContinuesAcrossCallsAndRestartsOnDone) {
  const std::vector<uint8_t> plain = Pattern(100, 2);  // not a multiple of any block size
  for (const AlgorithmRow& row : kRows) {
    SCOPED_TRACE(CryptoAlgorithmName(row.algorithm));
    Cipher cipher(row.algorithm);
    std::vector<uint8_t> buf = plain;
    // Encoding before InitKey throws CipherError rather than working without a key.
    EXPECT_THROW(cipher.EncodeBuffer(buf.data(), buf.size()), CipherError);
    cipher.InitKey("stream");
    // Whole blocks first, then the rest: the same bytes as one call.
    const std::size_t split = (60 / row.block) * row.block;
    cipher.EncodeBuffer(buf.data(), split);
    cipher.EncodeBuffer(buf.data() + split, buf.size() - split);
    std::vector<uint8_t> whole = plain;
    ASSERT_TRUE(EncryptBuffer(row.algorithm, whole.data(), whole.size(), "stream"));
    EXPECT_EQ(buf, whole);
    // Done() returns the chain to its initial vector; DecodeBuffer then works without a new
    // InitKey, so the key stays set.
    cipher.Done();
    cipher.DecodeBuffer(buf.data(), buf.size());
    EXPECT_EQ(buf, plain);
  }
}

TEST(CipherTest, NotInitializedMessageNamesTheClass) {
  Cipher cipher(craBlowfish);
  uint8_t byte = 0;
  try {
    cipher.DecodeBuffer(&byte, 1);
    FAIL() << "no exception";
  } catch (const CipherError& e) {
    // The exact text, class name included, and the native error code are both checked.
    EXPECT_EQ(e.Message(), "TCipher_Blowfish is not initialized call Init() or InitKey() before.");
    EXPECT_EQ(e.NativeError(), kErrCipherMisuse);
  }
}

}  // namespace
}  // namespace engine
