/*
 * Checks AES key setup, single blocks and CBC against published vectors and against libcrypto.
 * Each test expands a key into a pair with separate encryption and decryption schedules, and hands
 * each direction its own half. Further tests fix the behaviour at the edges: keys of other
 * lengths, a missing IV, partial blocks and wiping.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"

namespace quor::crypto {
namespace {

// Turns each two digits into one byte, so "0a1b" gives 0x0a, 0x1b. An odd last digit is dropped,
// and writing the bound as i + 1 keeps it from wrapping around on empty text.
std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Aes, Fips197AppendixC1EncryptsAndDecrypts) {
  auto key = hex("000102030405060708090a0b0c0d0e0f");
  auto plain = hex("00112233445566778899aabbccddeeff");
  AesKeyPair pair;
  setKey(pair, key.data(), key.size());
  // A 16-byte key means ten rounds and so eleven round keys of 16 bytes, which is the 176 bytes
  // compared in the later tests.
  EXPECT_EQ(pair.encrypt.rounds, 10);
  EXPECT_EQ(pair.decrypt.rounds, 10);
  std::uint8_t block[16];
  encryptBlock(pair.encrypt, plain.data(), block);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  // Input and output are the same block here, so decryption must not depend on input bytes it has
  // already overwritten.
  decryptBlock(pair.decrypt, block, block);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 16), plain);
}

TEST(Aes, Sp800_38aCbcVectorsBothDirectionsAndInPlace) {
  auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = hex("000102030405060708090a0b0c0d0e0f");
  auto plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  auto cipher =
      hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
          "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  AesKeyPair pair;
  setKey(pair, key.data(), key.size());
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(cbcEncrypt(pair.encrypt, plain.data(), out.data(), plain.size(), iv.data()));
  EXPECT_EQ(out, cipher);
  ASSERT_TRUE(cbcDecrypt(pair.decrypt, cipher.data(), out.data(), cipher.size(), iv.data()));
  EXPECT_EQ(out, plain);

  // In-place decryption is the delicate case: each ciphertext block is also the chaining value for
  // the next one, so it must be saved before plaintext replaces it. Reusing iv for all four calls
  // also shows that no call advances it.
  std::vector<std::uint8_t> buffer = plain;
  ASSERT_TRUE(cbcEncrypt(pair.encrypt, buffer.data(), buffer.data(), buffer.size(), iv.data()));
  EXPECT_EQ(buffer, cipher);
  ASSERT_TRUE(cbcDecrypt(pair.decrypt, buffer.data(), buffer.data(), buffer.size(), iv.data()));
  EXPECT_EQ(buffer, plain);
}

TEST(Aes, CbcMatchesLibcryptoForRandomKeysLengthsAndMissingIv) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    auto key = test::randomBytes(rng, 16);
    auto iv = test::randomBytes(rng, 16);
    // Gives 1 to 40 whole blocks, that is 16 to 640 bytes.
    std::size_t length = 16 * (1 + rng() % 40);
    auto plain = test::randomBytes(rng, length);
    // Every fourth round passes a null IV, which must act like the sixteen zero bytes given to the
    // oracle.
    bool withIv = round % 4 != 0;
    std::uint8_t zeroIv[16] = {};
    const std::uint8_t* oracleIv = withIv ? iv.data() : zeroIv;

    AesKeyPair pair;
    setKey(pair, key.data(), key.size());
    std::vector<std::uint8_t> ours(length);
    ASSERT_TRUE(cbcEncrypt(pair.encrypt, plain.data(), ours.data(), length, withIv ? iv.data() : nullptr));
    auto expected = test::opensslCbc(true, key.data(), oracleIv, plain.data(), length);
    ASSERT_EQ(ours, expected) << "round " << round;

    // Decrypting unrelated random bytes, not the ciphertext just made, tests this direction on its
    // own: an error mirrored in both directions could cancel out in a round trip.
    auto foreign = test::randomBytes(rng, length);
    ASSERT_TRUE(cbcDecrypt(pair.decrypt, foreign.data(), ours.data(), length, withIv ? iv.data() : nullptr));
    ASSERT_EQ(ours, test::opensslCbc(false, key.data(), oracleIv, foreign.data(), length)) << "round " << round;
  }
}

TEST(Aes, ShortKeyIsZeroPaddedAndLongKeyTruncated) {
  const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::uint8_t padded[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The first 16 bytes equal padded, and 0xAA is the seventeenth, so the schedules match only if
  // everything past byte 16 is ignored.
  std::uint8_t longer[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  AesKeyPair fromTen, fromPadded, fromLonger;
  setKey(fromTen, ten, sizeof ten);
  setKey(fromPadded, padded, sizeof padded);
  setKey(fromLonger, longer, sizeof longer);
  EXPECT_EQ(0, std::memcmp(fromTen.encrypt.roundKeys, fromPadded.encrypt.roundKeys, 176));
  EXPECT_EQ(0, std::memcmp(fromTen.decrypt.roundKeys, fromPadded.decrypt.roundKeys, 176));
  EXPECT_EQ(0, std::memcmp(fromLonger.encrypt.roundKeys, fromPadded.encrypt.roundKeys, 176));
  EXPECT_EQ(0, std::memcmp(fromLonger.decrypt.roundKeys, fromPadded.decrypt.roundKeys, 176));
}

TEST(Aes, CbcRefusesLengthsThatAreNotWholeBlocks) {
  AesKeyPair pair;
  const std::uint8_t key[16] = {};
  setKey(pair, key, 16);
  std::vector<std::uint8_t> in(48, 0x11), out(48, 0x22);
  // Zero is refused too, although it is a multiple of 16. The 0x22 filling of out then proves that
  // a refused call writes nothing.
  for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{17}, std::size_t{47}}) {
    EXPECT_FALSE(cbcEncrypt(pair.encrypt, in.data(), out.data(), length, nullptr)) << length;
    EXPECT_FALSE(cbcDecrypt(pair.decrypt, in.data(), out.data(), length, nullptr)) << length;
  }
  EXPECT_EQ(out, std::vector<std::uint8_t>(48, 0x22));
}

TEST(Aes, WipeLeavesNoKeyMaterial) {
  AesKeyPair pair;
  const std::uint8_t key[16] = {0xDE, 0xAD, 0xBE, 0xEF};
  setKey(pair, key, 16);
  const std::uint8_t zeros[176] = {};
  // Without this check a schedule that was zero from the start would make the comparisons after
  // wipe() pass for nothing.
  ASSERT_NE(0, std::memcmp(pair.decrypt.roundKeyBytes, zeros, 176));
  pair.wipe();
  EXPECT_EQ(0, std::memcmp(pair.encrypt.roundKeys, zeros, 176));
  EXPECT_EQ(0, std::memcmp(pair.decrypt.roundKeys, zeros, 176));
  EXPECT_EQ(0, std::memcmp(pair.encrypt.roundKeyBytes, zeros, 176));
  EXPECT_EQ(0, std::memcmp(pair.decrypt.roundKeyBytes, zeros, 176));
  EXPECT_EQ(pair.encrypt.rounds, 0);
}

}  // namespace
}  // namespace quor::crypto
