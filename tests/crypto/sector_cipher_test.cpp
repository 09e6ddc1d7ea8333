#include "crypto/sector_cipher.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "oracle.h"

namespace quor::crypto {
namespace {

// The vector rule restated with the C library's formatter, independent of sectorIv.
std::vector<std::uint8_t> referenceIv(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIX64, offset);
  std::vector<std::uint8_t> iv(16, 0);
  std::memcpy(iv.data(), text, std::strlen(text));
  return iv;
}

std::vector<std::uint8_t> ivOf(std::uint64_t offset) {
  std::vector<std::uint8_t> iv(16, 0xEE);
  sectorIv(offset, iv.data());
  return iv;
}

TEST(SectorCipher, IvIsUpperCaseHexOfTheDiskOffsetZeroPadded) {
  std::vector<std::uint8_t> zero(16, 0);
  zero[0] = 0x30;
  EXPECT_EQ(ivOf(0), zero);
  std::vector<std::uint8_t> sector255 = {'1', 'F', 'E', '0', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ivOf(0x1FE00), sector255);
  for (std::uint64_t offset : {std::uint64_t{512}, std::uint64_t{1} << 20, std::uint64_t{0xABCDEF000},
                               std::uint64_t{0xFFFFFFFFFFFFFE00}, std::uint64_t{0x1000000000000000}}) {
    EXPECT_EQ(ivOf(offset), referenceIv(offset)) << std::hex << offset;
  }
}

TEST(SectorCipher, WorkedExampleMatchesLibcrypto) {
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  AesKeyPair pair;
  setKey(pair, key, 16);
  std::vector<std::uint8_t> plain(512, 0), cipher(512);
  ASSERT_EQ(encryptSectors(pair.encrypt, 0x1FE00, plain.data(), cipher.data(), 512), SectorStatus::ok);
  const std::uint8_t first[16] = {0x51, 0x35, 0x77, 0xf6, 0x24, 0x39, 0x9b, 0xca,
                                  0x82, 0x1f, 0x07, 0x32, 0x28, 0xbc, 0x81, 0x7e};
  const std::uint8_t last[16] = {0xad, 0xa6, 0xee, 0x31, 0xbf, 0xfa, 0x6e, 0x36,
                                 0x91, 0xc8, 0xe1, 0x79, 0x3f, 0xf7, 0x0d, 0xc6};
  EXPECT_EQ(0, std::memcmp(cipher.data(), first, 16));
  EXPECT_EQ(0, std::memcmp(cipher.data() + 496, last, 16));
  EXPECT_EQ(cipher, test::opensslCbc(true, key, referenceIv(0x1FE00).data(), plain.data(), 512));

  ASSERT_EQ(encryptSectors(pair.encrypt, 0, plain.data(), cipher.data(), 512), SectorStatus::ok);
  const std::uint8_t atZero[16] = {0x01, 0x7a, 0x8b, 0xd9, 0xec, 0xd1, 0x02, 0xba,
                                   0x4b, 0xb7, 0x94, 0x6d, 0x3d, 0x87, 0x07, 0xe0};
  EXPECT_EQ(0, std::memcmp(cipher.data(), atZero, 16));
}

TEST(SectorCipher, MultiSectorTransfersMatchLibcryptoPerSectorInBothDirections) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 60; ++round) {
    auto key = test::randomBytes(rng, 16);
    AesKeyPair pair;
    setKey(pair, key.data(), 16);
    std::size_t sectors = 1 + rng() % 17;
    std::uint64_t start = round % 3 == 0 ? (rng() % 4096) * 512 : (rng() >> (rng() % 40)) & ~std::uint64_t{511};
    if (start > 0xFFFFFFFFFFFFFFFFull - sectors * 512) start -= sectors * 512;
    auto plain = test::randomBytes(rng, sectors * 512);

    std::vector<std::uint8_t> expected;
    for (std::size_t s = 0; s < sectors; ++s) {
      auto part = test::opensslCbc(true, key.data(), referenceIv(start + s * 512).data(),
                                   plain.data() + s * 512, 512);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    std::vector<std::uint8_t> buffer = plain;
    ASSERT_EQ(encryptSectors(pair.encrypt, start, buffer.data(), buffer.data(), buffer.size()), SectorStatus::ok);
    ASSERT_EQ(buffer, expected) << "round " << round;

    // Decryption of the libcrypto ciphertext, and of single sectors picked out of the transfer:
    // a sector's vector depends on its disk offset alone.
    std::vector<std::uint8_t> back(buffer.size());
    ASSERT_EQ(decryptSectors(pair.decrypt, start, expected.data(), back.data(), back.size()), SectorStatus::ok);
    ASSERT_EQ(back, plain);
    std::size_t pick = rng() % sectors;
    std::uint8_t one[512];
    ASSERT_EQ(decryptSectors(pair.decrypt, start + pick * 512, expected.data() + pick * 512, one, 512),
              SectorStatus::ok);
    ASSERT_EQ(0, std::memcmp(one, plain.data() + pick * 512, 512));
  }
}

TEST(SectorCipher, RefusesBadTransfersWithoutWritingAnything) {
  AesKeyPair pair;
  const std::uint8_t key[16] = {7};
  setKey(pair, key, 16);
  std::vector<std::uint8_t> in(2048, 0x5A);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    SectorStatus expected;
  } cases[] = {
      {0, 511, SectorStatus::lengthNotWholeSectors},
      {0, 513, SectorStatus::lengthNotWholeSectors},
      {512, 1000, SectorStatus::lengthNotWholeSectors},
      {1, 512, SectorStatus::offsetNotAligned},
      {256, 1024, SectorStatus::offsetNotAligned},
      {0xFFFFFFFFFFFFFE00, 1024, SectorStatus::offsetOutOfRange},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(2048, 0xC3);
    EXPECT_EQ(encryptSectors(pair.encrypt, c.offset, in.data(), out.data(), c.length), c.expected);
    EXPECT_EQ(decryptSectors(pair.decrypt, c.offset, in.data(), out.data(), c.length), c.expected);
    EXPECT_EQ(out, std::vector<std::uint8_t>(2048, 0xC3));
    EXPECT_STRNE(describe(c.expected), describe(SectorStatus::ok));
  }
  EXPECT_EQ(encryptSectors(pair.encrypt, 0, nullptr, in.data(), 512), SectorStatus::nullBuffer);
  // The last sector of the 64-bit range is still addressable; an empty transfer does nothing.
  std::vector<std::uint8_t> out(512);
  EXPECT_EQ(encryptSectors(pair.encrypt, 0xFFFFFFFFFFFFFE00, in.data(), out.data(), 512), SectorStatus::ok);
  EXPECT_EQ(encryptSectors(pair.encrypt, 512, in.data(), out.data(), 0), SectorStatus::ok);
}

}  // namespace
}  // namespace quor::crypto
