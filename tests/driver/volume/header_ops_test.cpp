/*
 * Checks the life of a volume header: creating it from a password, opening it by PIN, storing user
 * data in it, and refusing damaged or unsupported ones. Stored headers are scrambled, so a test
 * that inspects or edits a field first applies scrambleHeader, which also reverses itself, and an
 * edit needs a new seal before scrambling again. Most cases start from create, which keeps the key
 * and volume id that later reads must reproduce. The last test covers the wait imposed between
 * open attempts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "driver/volume/header_ops.h"
#include "volume_test_support.h"
#include "base/byte_order.h"

namespace quor::volume {
namespace {

using Block = std::array<std::uint8_t, kHeaderSize>;
using UserData = std::array<std::uint8_t, kMaxUserData>;

// The first ten characters are the symbols keys 0 to 9 show for letter b, the last ten those for
// letter c. Here the second half is reversed, so a PIN that ignores the layout fails on c pairs.
const std::string kLayout = "01234567899876543210";

bool sameKey(const VolumeKey& a, const VolumeKey& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

struct Created {
  Block stored{};
  VolumeId id{};
  VolumeKey key;
};

// Uses EXPECT because the ASSERT macros return without a value, which a function returning Created
// cannot do.
Created create(const std::string& password = "a1b2c3") {
  Created c;
  c.id = test::randomVolumeId();
  EXPECT_EQ(createHeaderWithPassword(c.stored, password, c.id, test::testFill(), test::driverRandom(), c.key),
            STATUS_SUCCESS);
  return c;
}

// Rewrites one field of a stored header and reseals it, as a foreign writer would.
Block resealedWith(const Block& stored, std::size_t offset, std::uint32_t value) {
  Block h = stored;
  scrambleHeader(h);
  quor::base::storeLe<std::uint32_t>(h.data() + offset, value);
  // The digest covers the plain header, so sealing has to come after the edit and before
  // scrambling. Without it the header would be refused as corrupt and the edited field would never
  // be judged.
  sealHeader(h);
  scrambleHeader(h);
  return h;
}

TEST(CreateHeader, WritesTheFieldsAtTheirOffsetsAndFillsTheRestFromTheFiller) {
  const VolumeId id = test::randomVolumeId();
  VolumeKey key;
  Block stored{};
  const FillRandom pattern = [](std::span<std::uint8_t> out) {
    // The value depends on the position within the span, so the checks below also show that the
    // filler was run from the start of the header: byte 12 must be 85, and byte 306 must be 2143
    // mod 256 = 95.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  };
  ASSERT_EQ(createHeaderWithPassword(stored, "c7", id, pattern, test::driverRandom(), key), STATUS_SUCCESS);

  Block h = stored;
  scrambleHeader(h);
  ASSERT_TRUE(validateHeader(h));
  EXPECT_EQ(quor::base::loadLe<std::uint32_t>(h.data() + 0), 3u);
  EXPECT_EQ(quor::base::loadLe<std::uint32_t>(h.data() + 4), 1u);
  EXPECT_EQ(quor::base::loadLe<std::uint32_t>(h.data() + 8), 0u);
  EXPECT_EQ(0, std::memcmp(h.data() + 32, id.data(), 16));
  // The 16-bit user data length; a new header has none, so everything from 306 on is still filler.
  EXPECT_EQ(quor::base::loadLe<std::uint16_t>(h.data() + 304), 0u);
  auto isFiller = [&](std::size_t i) { return h[i] == static_cast<std::uint8_t>(i * 7 + 1); };
  for (std::size_t i = 12; i < 16; ++i) EXPECT_TRUE(isFiller(i)) << i;
  // The key block starts at 48 and only its first 128 bytes are written, which leaves 176 to 303
  // as filler.
  for (std::size_t i = 48 + 128; i < 304; ++i) EXPECT_TRUE(isFiller(i)) << i;
  for (std::size_t i = 306; i < kHeaderSize; ++i) ASSERT_TRUE(isFiller(i)) << i;
  EXPECT_FALSE(std::equal(stored.begin(), stored.end(), h.begin())) << "stored unscrambled";
}

TEST(CreateHeader, MalformedPasswordLeavesTheBufferUntouched) {
  Block stored;
  stored.fill(0xEE);
  const Block before = stored;
  VolumeKey key;
  // "a1b" ends in half a pair, and "x1" below has a letter outside a to c.
  EXPECT_EQ(
      createHeaderWithPassword(stored, "a1b", test::randomVolumeId(), test::testFill(), test::driverRandom(), key),
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(createHeaderWithKey(stored, "x1", test::randomVolumeId(), key, test::testFill(), test::driverRandom()),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stored, before);
}

TEST(OpenHeader, PinOpensWithTheCreatedKeyAndVolumeId) {
  const Created c = create("a1b2c3");
  VolumeKey key;
  VolumeId id{};
  // Each pair takes one digit: a1 wants key 1 itself, b2 the key showing 2 in the first half, c3
  // the key showing 3 in the second. With both halves in order that is 123.
  ASSERT_EQ(openWithPin(c.stored, "123", "01234567890123456789", key, id), STATUS_SUCCESS);
  EXPECT_TRUE(sameKey(key, c.key));
  EXPECT_EQ(id, c.id);
  // On this layout key 6 shows object 3, and key 3 shows object 6.
  ASSERT_EQ(openWithPin(c.stored, "126", kLayout, key, id), STATUS_SUCCESS);
  EXPECT_EQ(openWithPin(c.stored, "123", kLayout, key, id), STATUS_WRONG_PASSWORD);

  VolumeId byKey{};
  // This path takes no PIN and hands back no key, only the volume id.
  ASSERT_EQ(openWithKey(c.stored, byKey), STATUS_SUCCESS);
  EXPECT_EQ(byKey, c.id);
}

TEST(OpenHeader, RecreatedHeaderKeepsTheKeyAndVolumeIdUnderANewPassword) {
  VolumeKey given;
  test::randomBytes(given.bytes());
  const VolumeId givenId = test::randomVolumeId();
  Block stored{};
  ASSERT_EQ(createHeaderWithKey(stored, "a9a9", givenId, given, test::testFill(), test::driverRandom()),
            STATUS_SUCCESS);
  VolumeKey key;
  VolumeId id{};
  // Letter a names the key itself, so 99 opens a9a9 on any layout.
  ASSERT_EQ(openWithPin(stored, "99", kLayout, key, id), STATUS_SUCCESS);
  EXPECT_TRUE(sameKey(key, given));
  EXPECT_EQ(id, givenId);
}

TEST(OpenHeader, InvalidHeaderAndUnknownKindAreRefusedBeforeAnyPinIsTried) {
  const Created c = create("a1");
  Block corrupt = c.stored;
  corrupt[2000] ^= 0x10;
  // Both edited headers carry a correct digest, so they are refused for the field's value and not
  // as damaged.
  const Block kind2 = resealedWith(c.stored, VolumeHeader::kProtectionKindOffset, 2);
  const Block version2 = resealedWith(c.stored, VolumeHeader::kFormatVersionOffset, 2);
  struct Case {
    const char* name;
    const Block& stored;
    const char* pin;
    NtStatus status;
  };
  // The right PIN for a1 is 1. Kind 2 with PIN 5 must still give STATUS_NOT_SUPPORTED; a
  // wrong-password status would mean the PIN had been tried first.
  for (const Case& k :
       {Case{"corrupt", corrupt, "1", STATUS_INVALID_PARAMETER},
        Case{"version 2", version2, "1", STATUS_INVALID_PARAMETER}, Case{"kind 2", kind2, "1", STATUS_NOT_SUPPORTED},
        Case{"kind 2, wrong pin", kind2, "5", STATUS_NOT_SUPPORTED},
        Case{"corrupt, bad pin", corrupt, "x", STATUS_INVALID_PARAMETER}}) {
    VolumeKey key;
    VolumeId id{};
    EXPECT_EQ(openWithPin(k.stored, k.pin, kLayout, key, id), k.status) << k.name;
    EXPECT_EQ(openWithKey(k.stored, id), k.status) << k.name;
  }
}

TEST(UserData, RoundTripsEverySizeUpToTheLimitAndKeepsTheKey) {
  Created c = create("b5");
  // The same header is rewritten each time, so the key check after the loop covers four successive
  // updates.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300}, kMaxUserData}) {
    std::vector<std::uint8_t> data(size);
    test::randomBytes(data);
    ASSERT_EQ(setUserData(c.stored, data), STATUS_SUCCESS) << size;

    UserData out{};
    // A value no size in the list can produce, so a length that was never written is caught.
    std::size_t length = 9999;
    ASSERT_EQ(getUserData(c.stored, out, length), STATUS_SUCCESS);
    ASSERT_EQ(length, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    length = 9999;
    ASSERT_EQ(readUserData(c.stored, out, length), STATUS_SUCCESS);
    EXPECT_EQ(length, size);
    EXPECT_TRUE(probeVolume(c.stored));
  }
  VolumeKey key;
  VolumeId id{};
  ASSERT_EQ(openWithPin(c.stored, "5", kLayout, key, id), STATUS_SUCCESS);
  EXPECT_TRUE(sameKey(key, c.key));
  EXPECT_EQ(id, c.id);
}

TEST(UserData, TooMuchDataOrAnInvalidHeaderChangesNothing) {
  Created c = create();
  const Block before = c.stored;
  std::vector<std::uint8_t> tooMuch(kMaxUserData + 1, 0x41);
  EXPECT_EQ(setUserData(c.stored, tooMuch), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.stored, before);

  Block corrupt = c.stored;
  corrupt[4000] ^= 0x01;
  const Block corruptBefore = corrupt;
  const std::uint8_t one = 1;
  EXPECT_EQ(setUserData(corrupt, std::span(&one, 1)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(corrupt, corruptBefore);
}

TEST(ControlDeviceReads, InvalidHeaderGivesUnsuccessfulAndTheDiskReadGivesInvalidParameter) {
  const Created c = create();
  Block zeros{};
  Block corrupt = c.stored;
  corrupt[0] ^= 0x01;
  // Pointers, because an initializer list cannot hold references.
  for (const Block* bad : {&zeros, &corrupt}) {
    EXPECT_FALSE(probeVolume(*bad));
    UserData out{};
    std::size_t length = 0;
    // The same bad header yields a different status on each path, and callers of either one may
    // depend on it.
    EXPECT_EQ(readUserData(*bad, out, length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(getUserData(*bad, out, length), STATUS_INVALID_PARAMETER);
    VolumeId id{};
    EXPECT_EQ(readVolumeId(*bad, id), STATUS_UNSUCCESSFUL);
  }
  VolumeId id{};
  ASSERT_EQ(readVolumeId(c.stored, id), STATUS_SUCCESS);
  EXPECT_EQ(id, c.id);
  // Probing does not care about the protection kind, only about the header being sound.
  EXPECT_TRUE(probeVolume(resealedWith(c.stored, VolumeHeader::kProtectionKindOffset, 7)));
}

TEST(OpenDelayRule, FirstThreeAttemptsRunAtOnceThenTheWaitDoublesUpToTheCap) {
  OpenDelay delay;
  // Attempt n from 4 to 17 waits 16 * 2^(n-4): attempt 4 gives 16, attempt 17 gives 16 * 8192 =
  // 131072, and later ones stay there. Each next() call counts as an attempt.
  const std::uint32_t expected[] = {0,    0,    0,    16,    32,    64,    128,    256,    512,   1024,
                                    2048, 4096, 8192, 16384, 32768, 65536, 131072, 131072, 131072};
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt)
    EXPECT_EQ(delay.next(), expected[attempt]) << "attempt " << attempt + 1;
  // Fifteen more doublings would push 131072 out of 32 bits, so a hundred calls show that the
  // value is held and does not wrap to zero.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(delay.next(), 131072u);
}

}  // namespace
}  // namespace quor::volume
