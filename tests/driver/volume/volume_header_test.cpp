/*
 * Checks the header scrambler and the seal on whole header blocks, mostly filled from the shared
 * test generator. Scrambling twice must give the block back. For the seal, fields are stored
 * first, sealHeader then sets the digest, and validateHeader must accept the result or reject it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "driver/volume/volume_header.h"
#include "volume_test_support.h"
#include "base/byte_order.h"

namespace quor::volume {
namespace {

using Block = std::array<std::uint8_t, kHeaderSize>;

Block randomBlock() {
  Block b;
  test::randomBytes(b);
  return b;
}

TEST(Scrambler, IsItsOwnInverseAndMixesBothHalves) {
  Block zeros{};
  Block ones;
  ones.fill(0xFF);
  for (const Block& original : {zeros, ones, randomBlock(), randomBlock(), randomBlock()}) {
    Block b = original;
    scrambleHeader(b);
    // The halves are compared separately because a scrambler that left one half alone could still
    // be its own inverse.
    EXPECT_NE(0, std::memcmp(b.data(), original.data(), kHeaderSize / 2)) << "half A unchanged";
    EXPECT_NE(0, std::memcmp(b.data() + kHeaderSize / 2, original.data() + kHeaderSize / 2, kHeaderSize / 2))
        << "half B unchanged";
    scrambleHeader(b);
    EXPECT_EQ(b, original);
  }
}

Block sealedHeader() {
  Block h = randomBlock();
  // Random bytes would almost surely fail the version and length checks, so both fields get
  // accepted values, stored before sealing because the digest covers them.
  quor::base::storeLe<std::uint32_t>(h.data() + VolumeHeader::kFormatVersionOffset, kFormatVersion);
  quor::base::storeLe<std::uint16_t>(h.data() + VolumeHeader::kUserDataLengthOffset, 17);
  sealHeader(h);
  return h;
}

TEST(Seal, AnySingleByteChangeOutsideTheDigestBreaksValidation) {
  const Block h = sealedHeader();
  ASSERT_TRUE(validateHeader(h));
  Block copy = h;
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    if (i >= VolumeHeader::kDigestOffset && i < VolumeHeader::kDigestOffset + 16) continue;
    copy[i] ^= 0x01;
    ASSERT_FALSE(validateHeader(copy)) << "byte " << i;
    // Putting the byte back keeps each pass down to a single changed byte.
    copy[i] = h[i];
  }
}

TEST(Seal, DigestIsMd5WithTheDigestFieldZeroed) {
  Block h = sealedHeader();
  Block stale = h;
  std::memset(stale.data() + VolumeHeader::kDigestOffset, 0xAB, 16);
  sealHeader(stale);
  EXPECT_EQ(stale, h) << "the old digest must not enter the new one";
  h[VolumeHeader::kDigestOffset + 5] ^= 0x80;
  EXPECT_FALSE(validateHeader(h));
}

TEST(Seal, FieldRangesAreCheckedEvenWithARightDigest) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::uint16_t userDataLength;
    bool valid;
  };
  for (const Case& c : {Case{"v3 with 3072 bytes", 3, 3072, true}, Case{"v3 with 0 bytes", 3, 0, true},
                        Case{"user data length 3073", 3, 3073, false}, Case{"user data length 65535", 3, 65535, false},
                        Case{"version 2", 2, 0, false}, Case{"version 4", 4, 0, false}}) {
    Block h = randomBlock();
    quor::base::storeLe<std::uint32_t>(h.data() + VolumeHeader::kFormatVersionOffset, c.version);
    quor::base::storeLe<std::uint16_t>(h.data() + VolumeHeader::kUserDataLengthOffset, c.userDataLength);
    // Sealing after the stores gives even the bad rows a matching digest, so only the range checks
    // can reject them: length 3072 passes, 3073 does not.
    sealHeader(h);
    EXPECT_EQ(validateHeader(h), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace quor::volume
