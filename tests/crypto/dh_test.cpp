/*
 * Checks the Diffie-Hellman code against GMP and against results simple enough to know beforehand.
 * The fixture initialises a group for each test, and the tests run exponents through the driver
 * side and the client side and compare the padded public values and secrets. Where the driver
 * draws its own exponent, the generator is seeded from fixed words, so a failure repeats with the
 * same numbers.
 */
#include "crypto/dh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "gmp_support.h"

namespace quor::crypto {

// Passes false for the entropy step, so the seed words alone decide the stream. A second generator
// seeded with the same words can then repeat the driver's draws.
struct DriverRandomTestPeer {
  static bool seedWithoutEntropy(DriverRandom& random, const DriverRandom::SeedWords& words) {
    return random.seedWithEntropy(words, false);
  }
};

namespace {

using test::Mpz;

// Upper case matters because the result is compared as text with kDhPrimeHex. The high nibble goes
// first: 0x3A gives "3A".
std::string upperHex(const std::uint8_t* bytes, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

class Dh : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a group that was not set up.
  void SetUp() override { ASSERT_EQ(group.init(), kBigOk); }
  DhGroup group;
};

TEST_F(Dh, PrimeTextRoundTripsAndIsASafePrime) {
  EXPECT_EQ(countBits(&group.prime()), 1024);
  std::uint8_t bytes[kDhValueSize];
  ASSERT_EQ(writeBytesBigEndianPadded(&group.prime(), bytes, sizeof bytes), kBigOk);
  EXPECT_EQ(upperHex(bytes, sizeof bytes), kDhPrimeHex);

  Mpz p, q;
  test::toMpz(p.v, group.prime());
  EXPECT_NE(mpz_probab_prime_p(p.v, 30), 0);
  mpz_sub_ui(q.v, p.v, 1);
  // p is odd, so p - 1 is even and the shift divides exactly: p = 23 would give q = 11, also
  // prime, which is what makes p a safe prime.
  mpz_fdiv_q_2exp(q.v, q.v, 1);
  EXPECT_NE(mpz_probab_prime_p(q.v, 30), 0);
}

TEST_F(Dh, ExponentOneGivesTheGenerator) {
  BigInt one;
  ASSERT_EQ(setSmall(&one, 1), kBigOk);
  std::uint8_t publicValue[kDhValueSize];
  ASSERT_EQ(dhPublicValue(group, &one, publicValue), kBigOk);
  // 2^1 mod p is 2, written as 127 zero bytes and then 0x02, so lost padding or a reversed byte
  // order shows up.
  std::uint8_t expected[kDhValueSize] = {};
  expected[127] = 0x02;
  EXPECT_EQ(0, std::memcmp(publicValue, expected, kDhValueSize));
}

TEST_F(Dh, DriverAndClientAgreeAndMatchGmp) {
  DriverRandom random;
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(random, {1, 2, 3, 4, 5, 6, 7, 8}));
  std::mt19937_64 rng(55);
  Mpz p;
  test::toMpz(p.v, group.prime());
  for (int round = 0; round < 4; ++round) {
    BigInt driverX, clientX;
    std::uint8_t driverPublic[kDhValueSize];
    ASSERT_EQ(driverKeyPair(random, group, &driverX, driverPublic), kBigOk);

    std::uint8_t clientBytes[kDhValueSize];
    for (auto& b : clientBytes) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(clientPrivateExponent(clientBytes, &clientX), kBigOk);
    std::uint8_t clientPublic[kDhValueSize];
    ASSERT_EQ(clientPublicValue(group, &clientX, clientPublic), kBigOk);

    std::uint8_t driverSecret[kDhValueSize], clientSecret[kDhValueSize];
    // Each side raises the other's public value to its own exponent; (2^a)^b equals (2^b)^a mod p.
    ASSERT_EQ(sharedSecret(group, &driverX, clientPublic, driverSecret), kBigOk);
    ASSERT_EQ(clientSharedSecret(group, &clientX, driverPublic, clientSecret), kBigOk);
    EXPECT_EQ(0, std::memcmp(driverSecret, clientSecret, kDhValueSize));

    // The driver's public value is 2^x mod p for the x it returned.
    Mpz x, expected, got;
    test::toMpz(x.v, driverX);
    mpz_set_ui(expected.v, 2);
    mpz_powm(expected.v, expected.v, x.v, p.v);
    mpz_import(got.v, kDhValueSize, 1, 1, 1, 0, driverPublic);
    EXPECT_EQ(mpz_cmp(got.v, expected.v), 0);
  }
}

TEST_F(Dh, DriverExponentIsTheNextDrawOfTheGeneratorReadBigEndian) {
  const DriverRandom::SeedWords words = {8, 7, 6, 5, 4, 3, 2, 1};
  DriverRandom random, twin;
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(random, words));
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(twin, words));
  BigInt x;
  std::uint8_t publicValue[kDhValueSize];
  ASSERT_EQ(driverKeyPair(random, group, &x, publicValue), kBigOk);
  std::uint8_t draw[kDhValueSize];
  // The twin has made no draw yet, so these are the bytes driverKeyPair must have consumed for its
  // exponent.
  ASSERT_TRUE(twin.fill(draw, sizeof draw));
  BigInt expected;
  ASSERT_EQ(readBytesBigEndian(&expected, draw, sizeof draw), kBigOk);
  EXPECT_EQ(test::hexOf(x), test::hexOf(expected));

  DriverRandom unseeded;
  EXPECT_EQ(driverKeyPair(unseeded, group, &x, publicValue), kBigInvalidArgument);
}

TEST_F(Dh, SessionKeyKeepsLeadingZeroBytesOfASmallSecret) {
  // 2^1000 < 2^1016, so the secret's first byte, and the key's, are zero.
  std::uint8_t generatorBytes[kDhValueSize] = {};
  generatorBytes[127] = 0x02;
  BigInt x;
  ASSERT_EQ(setSmall(&x, 1000), kBigOk);
  std::uint8_t secret[kDhValueSize];
  ASSERT_EQ(dhSharedSecret(group, &x, generatorBytes, secret), kBigOk);
  std::uint8_t key[kSessionKeySize];
  sessionKeyFromSecret(secret, key);
  // Bit 1000 lies in byte 125 counted from the end, which is index 127 - 125 = 2, and it is that
  // byte's lowest bit, hence 0x01.
  const std::uint8_t expected[kSessionKeySize] = {0, 0, 0x01};
  EXPECT_EQ(0, std::memcmp(key, expected, kSessionKeySize));
  EXPECT_EQ(0, std::memcmp(key, secret, kSessionKeySize));
}

}  // namespace
}  // namespace quor::crypto
