// The hashes and block ciphers as the cipher layer calls them, against the published test
// vectors of each algorithm (byte order included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/block_cipher.h"
#include "engine/crypto/key_hash.h"
#include "support/byte_builder.h"

namespace engine {
namespace {

using testing::FromHex;

// The digest is a hex string in published byte order; it is compared after FromHex turns it into
// bytes.
struct HashVector {
  KeyHash hash;
  std::string message;
  std::string digest;
};

// From the RIPEMD-128 / RIPEMD-256 reference publication.
const HashVector kHashVectors[] = {
    {KeyHash::kRipeMD128, "", "cdf26213a150dc3ecb610f18f6b38b46"},
    {KeyHash::kRipeMD128, "a", "86be7afa339d0fc7cfc785e72f578d33"},
    {KeyHash::kRipeMD128, "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {KeyHash::kRipeMD128, "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
    {KeyHash::kRipeMD128, "abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
    {KeyHash::kRipeMD256, "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {KeyHash::kRipeMD256, "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {KeyHash::kRipeMD256, "abc",
     "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {KeyHash::kRipeMD256, "message digest",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
};

// CalcKeyHash returns the digest bytes, so a byte order that differs from the published one fails
// here even when the words are right.
TEST(KeyHashTest, PublishedVectors) {
  for (const HashVector& v : kHashVectors) {
    EXPECT_EQ(CalcKeyHash(v.hash, v.message.data(), v.message.size()), FromHex(v.digest))
        << "message \"" << v.message << "\"";
  }
}

// One million bytes is exactly 15625 blocks of 64 bytes, so the padding and length need a block of
// their own after many full blocks.
TEST(KeyHashTest, MillionAs) {
  const std::string million(1000000, 'a');
  EXPECT_EQ(CalcKeyHash(KeyHash::kRipeMD128, million.data(), million.size()),
            FromHex("4a7f5723f954eba1216c9d8f6320431f"));
}

// A null pointer with length 0 must hash like the empty string in the table above.
TEST(KeyHashTest, EmptyInputWithNullPointer) {
  EXPECT_EQ(CalcKeyHash(KeyHash::kRipeMD128, nullptr, 0),
            FromHex("cdf26213a150dc3ecb610f18f6b38b46"));
  // These sizes bound the key length the cipher layer takes from each hash.
  EXPECT_EQ(KeyHashDigestSize(KeyHash::kRipeMD128), 16u);
  EXPECT_EQ(KeyHashDigestSize(KeyHash::kRipeMD256), 32u);
}

struct CipherVector {
  // Used only as the trace label.
  const char* source;
  CryptoAlgorithm algorithm;
  std::string key;
  std::string plain;
  std::string cipher;
};

// The key length sets the key schedule, not the algorithm name: C.2 passes a 24-byte key to
// craRijndael_128 and Twofish 192 a 24-byte key to craTwofish_128, and both must match the
// published output for that key size.
const CipherVector kCipherVectors[] = {
    // FIPS-197 appendix B and C.1-C.3.
    {"FIPS-197 B", craRijndael_128, "2b7e151628aed2a6abf7158809cf4f3c",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS-197 C.1", craRijndael_128, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", craRijndael_128, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", craRijndael_256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // DES: FIPS 81 example, the classic worked example, SP 800-20 variable-plaintext entries.
    {"FIPS 81", craDES_Single, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"DES worked example", craDES_Single, "133457799bbcdff1", "0123456789abcdef",
     "85e813540f0ab405"},
    {"SP 800-20 VPT 1", craDES_Single, "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"SP 800-20 VPT 2", craDES_Single, "0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    // Blowfish: Schneier's / Eric Young's vectors, including a 24-byte key.
    {"Blowfish 1", craBlowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"Blowfish 2", craBlowfish, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"Blowfish 3", craBlowfish, "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"Blowfish 4", craBlowfish, "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"Blowfish 24-byte key", craBlowfish, "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677",
     "fedcba9876543210", "05044b62fa52d080"},
    // Twofish paper, 128-, 192- and 256-bit keys.
    {"Twofish 128", craTwofish_128, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"Twofish 192", craTwofish_128, "0123456789abcdeffedcba98765432100011223344556677",
     "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {"Twofish 256", craTwofish_256,
     "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    // Square reference implementation's vector.
    {"Square", craSquare, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
     "7c3491d94994e70f0ec2e7a5ccb5a14f"},
};

TEST(BlockCipherTest, PublishedVectors) {
  for (const CipherVector& v : kCipherVectors) {
    SCOPED_TRACE(v.source);
    auto cipher = CreateBlockCipher(v.algorithm);
    const std::vector<uint8_t> key = FromHex(v.key);
    cipher->SetKey(key.data(), key.size());
    std::vector<uint8_t> block = FromHex(v.plain);
    // Stops before the cipher works on a buffer that is not one block long.
    ASSERT_EQ(block.size(), cipher->BlockSize());
    cipher->EncryptBlock(block.data(), block.data());
    EXPECT_EQ(block, FromHex(v.cipher));
    // Decrypting in place must restore the plaintext exactly, which also covers the inverse key
    // schedule.
    cipher->DecryptBlock(block.data(), block.data());
    EXPECT_EQ(block, FromHex(v.plain));
  }
}

TEST(BlockCipherTest, RijndaelPadsShortKeysWithZeros) {
  // A key shorter than 16 bytes is zero-padded and runs the 10-round (AES-128) schedule.
  auto short_key = CreateBlockCipher(craRijndael_128);
  auto padded_key = CreateBlockCipher(craRijndael_128);
  // A 5-byte key; the padded version adds eleven zero bytes to reach 16.
  const std::vector<uint8_t> key = FromHex("0102030405");
  const std::vector<uint8_t> padded = FromHex("01020304050000000000000000000000");
  short_key->SetKey(key.data(), key.size());
  padded_key->SetKey(padded.data(), padded.size());
  std::vector<uint8_t> a(16, 0x33), b(16, 0x33);
  short_key->EncryptBlock(a.data(), a.data());
  padded_key->EncryptBlock(b.data(), b.data());
  EXPECT_EQ(a, b);
}

// Triple DES over 24-byte blocks, built step by step from single DES (whose vectors pass above).
std::vector<uint8_t> TripleDes24Reference(const std::vector<uint8_t>& key24,
                                          const std::vector<uint8_t>& plain, bool encrypt) {
  // Three single-DES instances keyed from bytes 0..7, 8..15 and 16..23 of the 24-byte key.
  std::unique_ptr<BlockCipher> k[3];
  for (int i = 0; i < 3; ++i) {
    k[i] = CreateBlockCipher(craDES_Single);
    k[i]->SetKey(key24.data() + 8 * i, 8);
  }
  std::vector<uint8_t> b = plain;
  // One pass applies a single DES key to each of the three 8-byte blocks in place.
  auto pass = [&](BlockCipher& des, bool enc) {
    for (int j = 0; j < 3; ++j) {
      if (enc) {
        des.EncryptBlock(&b[8 * j], &b[8 * j]);
      } else {
        des.DecryptBlock(&b[8 * j], &b[8 * j]);
      }
    }
  };
  // Swaps bytes 4..7 with bytes 8..11, the second half of block 0 with the first half of block 1;
  // it is its own inverse and never touches bytes 16..23.
  auto exchange = [&] {
    for (int i = 0; i < 4; ++i) std::swap(b[4 + i], b[8 + i]);
  };
  // Encryption is E under k0, D under k1, E under k2 with an exchange between passes; decryption
  // runs the same steps in reverse order with each pass inverted.
  if (encrypt) {
    pass(*k[0], true), exchange(), pass(*k[1], false), exchange(), pass(*k[2], true);
  } else {
    pass(*k[2], false), exchange(), pass(*k[1], true), exchange(), pass(*k[0], false);
  }
  return b;
}

TEST(BlockCipherTest, TripleDes24FollowsItsConstruction) {
  const std::vector<uint8_t> key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  std::vector<uint8_t> plain(24);
  for (int i = 0; i < 24; ++i) plain[i] = static_cast<uint8_t>(i * 11 + 1);
  auto cipher = CreateBlockCipher(craDES_Triple);
  ASSERT_EQ(cipher->BlockSize(), 24u);
  cipher->SetKey(key.data(), key.size());
  std::vector<uint8_t> block = plain;
  cipher->EncryptBlock(block.data(), block.data());
  EXPECT_EQ(block, TripleDes24Reference(key, plain, true));
  cipher->DecryptBlock(block.data(), block.data());
  EXPECT_EQ(block, plain);
  // Checks that the reference construction itself round-trips, so a match above is not a match
  // between two wrong results.
  EXPECT_EQ(TripleDes24Reference(key, TripleDes24Reference(key, plain, true), false), plain);
}

TEST(BlockCipherTest, TripleDes24ThirdBlockIsPlainTripleDes) {
  // The exchanges never touch bytes 16..23, so with K1 = K2 = K3 the third DES block is single
  // DES under that key: the published DES example reappears there.
  const std::vector<uint8_t> key = FromHex("133457799bbcdff1133457799bbcdff1133457799bbcdff1");
  // Blocks 0 and 1 are zero; block 2 holds the DES worked-example plaintext, which E-D-E with
  // three equal keys reduces to a single DES encryption.
  std::vector<uint8_t> block = FromHex("000000000000000000000000000000000123456789abcdef");
  auto cipher = CreateBlockCipher(craDES_Triple);
  cipher->SetKey(key.data(), key.size());
  cipher->EncryptBlock(block.data(), block.data());
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 16, block.end()), FromHex("85e813540f0ab405"));
  // The first two DES blocks are mixed by the exchanges and so are not single DES.
  auto des = CreateBlockCipher(craDES_Single);
  des->SetKey(key.data(), 8);
  std::vector<uint8_t> zero(8, 0);
  des->EncryptBlock(zero.data(), zero.data());
  // With mixing, block 0 is not simply DES of zero under the key, which shows the exchanges take
  // part.
  EXPECT_NE(std::vector<uint8_t>(block.begin(), block.begin() + 8), zero);
}

TEST(BlockCipherTest, TripleDes24ShortKeyHasZeroThirdKey) {
  const std::vector<uint8_t> key16 = FromHex("0123456789abcdeffedcba9876543210");
  std::vector<uint8_t> key24 = key16;
  // Padding to 24 bytes with zeros gives a third DES key of all zero bytes, which a 16-byte key
  // must reproduce.
  key24.resize(24, 0);
  auto cipher = CreateBlockCipher(craDES_Triple);
  cipher->SetKey(key16.data(), key16.size());
  std::vector<uint8_t> plain(24, 0xA5);
  std::vector<uint8_t> block = plain;
  cipher->EncryptBlock(block.data(), block.data());
  EXPECT_EQ(block, TripleDes24Reference(key24, plain, true));
}

TEST(BlockCipherTest, BatchDecryptionMatchesSingleBlocks) {
  const std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718");
  for (int a = 0; a < kCryptoAlgorithmCount; ++a) {
    auto cipher = CreateBlockCipher(static_cast<CryptoAlgorithm>(a));
    SCOPED_TRACE(cipher->ClassName());
    // At most 16 key bytes, capped by MaxKeySize, so single DES gets 8 of the 25 bytes in the key.
    cipher->SetKey(key.data(), std::min<std::size_t>(16, cipher->MaxKeySize()));
    const std::size_t b = cipher->BlockSize();
    // Counts include 1 and odd and larger batches, so any grouped path and its remainder are both
    // exercised.
    for (std::size_t count : {1u, 2u, 4u, 7u, 16u}) {
      std::vector<uint8_t> in(count * b), x(count * b);
      for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + a);
        x[i] = static_cast<uint8_t>(i * 13 + 5);
      }
      std::vector<uint8_t> expected = in;
      for (std::size_t i = 0; i < count; ++i) {
        cipher->DecryptBlock(&expected[i * b], &expected[i * b]);
        // Expected result per block: out[i] = D(in[i]) xor x[i].
        for (std::size_t j = 0; j < b; ++j) expected[i * b + j] ^= x[i * b + j];
      }
      std::vector<uint8_t> out(in.size());
      cipher->DecryptBlocksXor(in.data(), x.data(), out.data(), count);
      EXPECT_EQ(out, expected) << "count " << count;
      // The output may alias the input; in is still unchanged from the first call, so the expected
      // value is the same.
      cipher->DecryptBlocksXor(in.data(), x.data(), in.data(), count);  // in place
      EXPECT_EQ(in, expected) << "count " << count << " in place";
    }
  }
}

TEST(BlockCipherTest, RejectsBadKeysAndUseBeforeKey) {
  const std::vector<uint8_t> long_key(64, 1);
  for (int a = 0; a < kCryptoAlgorithmCount; ++a) {
    auto cipher = CreateBlockCipher(static_cast<CryptoAlgorithm>(a));
    SCOPED_TRACE(cipher->ClassName());
    std::vector<uint8_t> block(cipher->BlockSize(), 0);
    // Using a cipher before SetKey throws, as do a key one byte over MaxKeySize and an empty key.
    EXPECT_THROW(cipher->EncryptBlock(block.data(), block.data()), CipherError);
    EXPECT_THROW(cipher->SetKey(long_key.data(), cipher->MaxKeySize() + 1), CipherError);
    EXPECT_THROW(cipher->SetKey(long_key.data(), 0), CipherError);
  }
  // Creating a cipher for a value outside the eight algorithms throws rather than returning null.
  EXPECT_THROW(CreateBlockCipher(static_cast<CryptoAlgorithm>(8)), CipherError);
}

}  // namespace
}  // namespace engine
