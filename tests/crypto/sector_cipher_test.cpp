/*
 * Checks sector encryption against libcrypto, which encrypts each 512-byte sector on its own with
 * a vector computed here from the disk offset. Expected data is built sector by sector and
 * compared with what the code under test produces for a whole transfer, in place and into a second
 * buffer. The later tests repeat this for each AES path the processor offers and then cover path
 * selection and refused transfers. Path selection is shared state, so the test that changes it
 * puts the earlier choice back.
 */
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
  // A 64-bit offset has at most 16 hex digits, so the text fits the vector. Only the digits are
  // copied; with 16 of them there is no room for a terminating null.
  std::memcpy(iv.data(), text, std::strlen(text));
  return iv;
}

std::vector<std::uint8_t> ivOf(std::uint64_t offset) {
  // The filler is not zero, so a padding byte that sectorIv fails to write shows up in the
  // comparison.
  std::vector<std::uint8_t> iv(16, 0xEE);
  sectorIv(offset, iv.data());
  return iv;
}

TEST(SectorCipher, IvIsUpperCaseHexOfTheDiskOffsetZeroPadded) {
  std::vector<std::uint8_t> zero(16, 0);
  // Offset 0 gives the single digit '0', which is 0x30, and not an empty text.
  zero[0] = 0x30;
  EXPECT_EQ(ivOf(0), zero);
  std::vector<std::uint8_t> sector255 = {'1', 'F', 'E', '0', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // 0x1FE00 is 130560, or 255 * 512: the vector takes the byte offset and not the sector number
  // 255, which would read "FF".
  EXPECT_EQ(ivOf(0x1FE00), sector255);
  // These range from three digits (512 is 200 in hex) to sixteen, where the vector has no padding
  // left.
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
  // 496 is 512 - 16, the start of the last block. In CBC that block depends on all those before
  // it, so the two ends together vouch for the whole chain.
  EXPECT_EQ(0, std::memcmp(cipher.data() + 496, last, 16));
  EXPECT_EQ(cipher, test::opensslCbc(true, key, referenceIv(0x1FE00).data(), plain.data(), 512));

  // The same key and plaintext at another offset must give another first block, since only the
  // vector differs.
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
    // Every third round stays below 2 MiB, where the vector text is short. The others shift a
    // 64-bit number right by 0 to 39 bits to vary the digit count. Clearing the low nine bits
    // keeps the offset a multiple of 512.
    std::uint64_t start = round % 3 == 0 ? (rng() % 4096) * 512 : (rng() >> (rng() % 40)) & ~std::uint64_t{511};
    // Moves the transfer down by its own length when it would run past the 64-bit range. The step
    // is a multiple of 512, so the offset stays aligned.
    if (start > 0xFFFFFFFFFFFFFFFFull - sectors * 512) start -= sectors * 512;
    auto plain = test::randomBytes(rng, sectors * 512);

    std::vector<std::uint8_t> expected;
    for (std::size_t s = 0; s < sectors; ++s) {
      auto part = test::opensslCbc(true, key.data(), referenceIv(start + s * 512).data(), plain.data() + s * 512, 512);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    std::vector<std::uint8_t> buffer = plain;
    // Source and destination are the same buffer, so each ciphertext block must be chained without
    // a need for the plaintext it has overwritten.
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

std::vector<AesPath> availablePaths() {
  std::vector<AesPath> paths;
  for (AesPath path : {AesPath::table, AesPath::aesNi, AesPath::vaes512}) {
    // A path the processor lacks is left out, because running its instructions there would fault.
    if (aesPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

std::vector<std::uint8_t> libcryptoSectors(bool encrypt, const std::vector<std::uint8_t>& key, std::uint64_t start,
                                           const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < in.size(); at += 512) {
    // Each sector starts a new chain with its own vector; a single CBC run over the whole input
    // would give different data from the second sector on.
    auto part = test::opensslCbc(encrypt, key.data(), referenceIv(start + at).data(), in.data() + at, 512);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Every path against libcrypto (and so against each other) for every run length from 1 to 64
// sectors, which takes the wide paths through each of their group sizes and tails, at offsets
// whose vector text grows by a digit inside the transfer (2^32 and 2^40 bytes) or is 16 digits
// long, in place and out of place.
TEST(SectorCipher, EveryPathMatchesLibcryptoAcrossRunLengthsAndVectorLengths) {
  const std::vector<AesPath> paths = availablePaths();
  if (paths.size() == 1) std::printf("only the table path is available in this build on this processor\n");
  std::mt19937_64 rng(1515);
  for (std::size_t sectors = 1; sectors <= 64; ++sectors) {
    // The division comes first, so an odd count rounds down to whole sectors and start stays
    // aligned. Five sectors give 2 * 512 = 1024 bytes before the boundary and three sectors after
    // it.
    const std::uint64_t half = sectors / 2 * 512;
    const std::uint64_t starts[] = {(std::uint64_t{1} << 32) - half, (std::uint64_t{1} << 40) - half,
                                    0xFFFFFFFFFFFFFFFFull - sectors * 512 + 1, (rng() % 4096) * 512};
    // The remainder picks the kind of start, so each kind meets 16 of the 64 lengths. Two sectors
    // take index 2 and begin at 0xFFFFFFFFFFFFFC00, ending exactly at the top of the 64-bit range.
    const std::uint64_t start = starts[sectors % 4];
    const auto key = test::randomBytes(rng, 16);
    AesKeyPair pair;
    setKey(pair, key.data(), 16);
    const auto plain = test::randomBytes(rng, sectors * 512);
    const auto expected = libcryptoSectors(true, key, start, plain);
    for (AesPath path : paths) {
      SCOPED_TRACE(testing::Message() << describe(path) << ", " << sectors << " sectors at 0x" << std::hex << start);
      std::vector<std::uint8_t> cipher(plain.size());
      ASSERT_EQ(encryptSectors(path, pair.encrypt, start, plain.data(), cipher.data(), cipher.size()),
                SectorStatus::ok);
      ASSERT_EQ(cipher, expected);
      std::vector<std::uint8_t> inPlace = plain;
      ASSERT_EQ(encryptSectors(path, pair.encrypt, start, inPlace.data(), inPlace.data(), inPlace.size()),
                SectorStatus::ok);
      ASSERT_EQ(inPlace, expected);

      std::vector<std::uint8_t> back(plain.size());
      ASSERT_EQ(decryptSectors(path, pair.decrypt, start, expected.data(), back.data(), back.size()), SectorStatus::ok);
      ASSERT_EQ(back, plain);
      // inPlace holds the ciphertext at this point. Decrypting over it needs each ciphertext block
      // for the next one, so a path that overwrites the block too early fails here.
      ASSERT_EQ(decryptSectors(path, pair.decrypt, start, inPlace.data(), inPlace.data(), inPlace.size()),
                SectorStatus::ok);
      ASSERT_EQ(inPlace, plain);
    }
  }
}

// Buffers at odd addresses, and decryption of data that libcrypto encrypted with a random key.
TEST(SectorCipher, EveryPathHandlesUnalignedBuffersAndForeignCiphertext) {
  std::mt19937_64 rng(99);
  for (AesPath path : availablePaths()) {
    SCOPED_TRACE(describe(path));
    // 19 sectors are enough for a full group of sixteen and leave three over.
    const std::size_t sectors = 16 + 3;
    const auto key = test::randomBytes(rng, 16);
    AesKeyPair pair;
    setKey(pair, key.data(), 16);
    // The first five sectors lie below 2^40 and have 10 hex digits; the other fourteen have 11.
    const std::uint64_t start = (std::uint64_t{1} << 40) - 5 * 512;
    const auto plain = test::randomBytes(rng, sectors * 512);
    const auto foreign = libcryptoSectors(true, key, start, plain);
    // The spare bytes make room for starts at +1 and +3. Input and output are then misaligned by
    // different amounts, so aligned loads or stores in a path would fail.
    std::vector<std::uint8_t> in(foreign.size() + 1), out(foreign.size() + 3);
    std::memcpy(in.data() + 1, foreign.data(), foreign.size());
    ASSERT_EQ(decryptSectors(path, pair.decrypt, start, in.data() + 1, out.data() + 3, foreign.size()),
              SectorStatus::ok);
    EXPECT_EQ(0, std::memcmp(out.data() + 3, plain.data(), plain.size()));
    std::memcpy(in.data() + 1, plain.data(), plain.size());
    ASSERT_EQ(encryptSectors(path, pair.encrypt, start, in.data() + 1, out.data() + 3, plain.size()), SectorStatus::ok);
    EXPECT_EQ(0, std::memcmp(out.data() + 3, foreign.data(), foreign.size()));
  }
}

TEST(SectorCipher, PathSelection) {
  // Remembered because selectAesPath changes the path for the whole process, and tests that run
  // later use the active one.
  const AesPath before = activeAesPath();
  EXPECT_TRUE(aesPathAvailable(AesPath::table));
  for (AesPath path : {AesPath::table, AesPath::aesNi, AesPath::vaes512}) {
    // Selecting an unavailable path must report failure, and selecting an available one must take
    // effect at once.
    EXPECT_EQ(selectAesPath(path), aesPathAvailable(path)) << describe(path);
    if (aesPathAvailable(path)) {
      EXPECT_EQ(activeAesPath(), path);
    }
  }
  // A processor with the 512-bit instructions has the 128-bit ones.
  if (aesPathAvailable(AesPath::vaes512)) {
    EXPECT_TRUE(aesPathAvailable(AesPath::aesNi));
  }
  ASSERT_TRUE(selectAesPath(before));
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
      {0, 511, SectorStatus::lengthNotWholeSectors},    {0, 513, SectorStatus::lengthNotWholeSectors},
      {512, 1000, SectorStatus::lengthNotWholeSectors}, {1, 512, SectorStatus::offsetNotAligned},
      {256, 1024, SectorStatus::offsetNotAligned},      {0xFFFFFFFFFFFFFE00, 1024, SectorStatus::offsetOutOfRange},
  };
  for (const auto& c : cases) {
    for (AesPath path : availablePaths()) {
      // A fresh filled buffer for each path: one changed byte means that output was written before
      // the arguments were checked.
      std::vector<std::uint8_t> out(2048, 0xC3);
      EXPECT_EQ(encryptSectors(path, pair.encrypt, c.offset, in.data(), out.data(), c.length), c.expected);
      EXPECT_EQ(decryptSectors(path, pair.decrypt, c.offset, in.data(), out.data(), c.length), c.expected);
      EXPECT_EQ(out, std::vector<std::uint8_t>(2048, 0xC3)) << describe(path);
    }
    EXPECT_STRNE(describe(c.expected), describe(SectorStatus::ok));
  }
  // The length and offset are valid here, so the null source is the only reason left to refuse.
  EXPECT_EQ(encryptSectors(pair.encrypt, 0, nullptr, in.data(), 512), SectorStatus::nullBuffer);
  // The last sector of the 64-bit range is still addressable; an empty transfer does nothing.
  std::vector<std::uint8_t> out(512);
  EXPECT_EQ(encryptSectors(pair.encrypt, 0xFFFFFFFFFFFFFE00, in.data(), out.data(), 512), SectorStatus::ok);
  EXPECT_EQ(encryptSectors(pair.encrypt, 512, in.data(), out.data(), 0), SectorStatus::ok);
}

}  // namespace
}  // namespace quor::crypto
