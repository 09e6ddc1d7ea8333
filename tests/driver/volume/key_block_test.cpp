/*
 * Checks how a volume key is wrapped under a password and recovered from a typed PIN. A password
 * is a run of letter-digit pairs and a PIN has one digit per pair: letter a asks for that digit
 * key itself, b and c for the key that shows the digit in the first or second half of a
 * 20-character layout. The tests wrap a key with wrap, derive the PIN with pinFor or by hand, and
 * compare what findPassword returns with the wrapped key. Refused input must leave the block
 * unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "driver/volume/key_block.h"
#include "volume_test_support.h"

namespace quor::volume {
namespace {

using Block = std::array<std::uint8_t, kKeyBlockSize>;

struct Wrapped {
  Block block{};
  VolumeKey key;
};

// With given null a new key is drawn; either way w.key receives the key that was wrapped, which
// tests compare against later.
Wrapped wrap(const std::string& password, const VolumeKey* given = nullptr) {
  Wrapped w;
  EXPECT_EQ(wrapKeyBlock(w.block, password, given, test::driverRandom(), w.key), STATUS_SUCCESS) << password;
  return w;
}

[[nodiscard]] NtStatus open(const Wrapped& w, const std::string& pin, const std::string& layout,
                            VolumeKey* keyOut = nullptr) {
  VolumeKey key;
  const NtStatus s = findPassword(w.block, pin, layout, key);
  // Copied whatever the status, so a caller must check the status before using the key.
  if (keyOut) *keyOut = key;
  return s;
}

bool sameKey(const VolumeKey& a, const VolumeKey& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// The keys a user presses to satisfy password on layout (layouts here are permutations).
std::string pinFor(const std::string& password, const std::string& layout) {
  // On 01234567899876543210, a1b2c3 gives 126: key 1 itself, key 2 in the first half, and key 6,
  // which shows 3 in the second. A symbol missing from its half would add no digit and a repeated
  // one would add several, hence the need for permutations.
  std::string pin;
  for (std::size_t i = 0; i < password.size(); i += 2) {
    const char letter = password[i];
    const char symbol = password[i + 1];
    if (letter == 'a') {
      pin += symbol;
      continue;
    }
    const std::size_t base = letter == 'b' ? 0 : 10;
    for (std::size_t t = 0; t < 10; ++t)
      if (layout[base + t] == symbol) pin += static_cast<char>('0' + t);
  }
  return pin;
}

std::string randomPassword(std::size_t pairs) {
  std::string p;
  for (std::size_t i = 0; i < pairs; ++i) {
    // The remainder by 3 keeps the letter within a to c, so the result always passes the format
    // check when pairs is 1 to 31.
    p += static_cast<char>('a' + test::testRng()() % 3);
    p += static_cast<char>('0' + test::testRng()() % 10);
  }
  return p;
}

TEST(PasswordFormat, AcceptsOnlyLetterDigitPairsOfTwoToSixtyTwoCharacters) {
  struct Case {
    std::string password;
    bool valid;
  };
  std::string longest;
  // 31 pairs make 62 characters, the upper limit; one more pair makes 64 and must fail.
  for (int i = 0; i < 31; ++i) longest += "c9";
  // The characters : and / sit just after 9 and just before 0 in ASCII, so they catch a range
  // check that is off by one. The explicit length keeps the zero byte inside the string.
  const Case cases[] = {
      {"a0", true},  {"b9", true},  {"c5", true},   {"a1b2c3", true}, {longest, true}, {longest + "a1", false},
      {"", false},   {"a", false},  {"a1b", false}, {"d1", false},    {"A1", false},   {"a1d2", false},
      {"ab", false}, {"1a", false}, {"a:", false},  {"a/", false},    {"a1 2", false}, {std::string("a\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidPassword(c.password), c.valid) << c.password;
}

TEST(WrapKeyBlock, RefusesAMalformedPasswordWithoutTouchingTheBlock) {
  Block block;
  block.fill(0x5A);
  VolumeKey key;
  for (const char* bad : {"", "a1b", "d1", "a1B2"}) {
    EXPECT_EQ(wrapKeyBlock(block, bad, nullptr, test::driverRandom(), key), STATUS_INVALID_PARAMETER) << bad;
  }
  Block expected;
  expected.fill(0x5A);
  EXPECT_EQ(block, expected);
}

TEST(WrapKeyBlock, RefusesAnUnseededGenerator) {
  crypto::DriverRandom unseeded;
  Block block;
  block.fill(0x5A);
  VolumeKey key;
  // The password is valid, so only the generator can be the cause of the refusal.
  EXPECT_EQ(wrapKeyBlock(block, "a1", nullptr, unseeded, key), STATUS_DRIVER_INTERNAL_ERROR);
  Block expected;
  expected.fill(0x5A);
  EXPECT_EQ(block, expected);
}

TEST(WrapKeyBlock, DrawsAFreshKeyOrWrapsTheGivenOneAndLeavesTheFillerAlone) {
  Block block;
  block.fill(0x5A);
  VolumeKey first;
  ASSERT_EQ(wrapKeyBlock(block, "a1", nullptr, test::driverRandom(), first), STATUS_SUCCESS);
  // Wrapping writes the first 128 bytes only; the rest belongs to whoever filled the block.
  for (std::size_t i = 128; i < kKeyBlockSize; ++i) ASSERT_EQ(block[i], 0x5A) << i;

  const Wrapped second = wrap("a1");
  EXPECT_FALSE(sameKey(first, second.key));
  // Same password, yet the wrapped bytes differ, so equal passwords cannot be recognised by
  // comparing blocks.
  EXPECT_NE(0, std::memcmp(block.data(), second.block.data(), 128));

  VolumeKey given;
  test::randomBytes(given.bytes());
  const Wrapped w = wrap("b4c2", &given);
  EXPECT_TRUE(sameKey(w.key, given));
  VolumeKey found;
  // Every key shows 4 in the first half and 2 in the second, so any two digits satisfy b4c2, even
  // 00.
  ASSERT_EQ(findPassword(w.block, "00", "44444444442222222222", found), STATUS_SUCCESS);
  EXPECT_TRUE(sameKey(found, given));
}

// Every one-digit PIN against one-pair passwords of each letter, under several layouts.
TEST(FindPassword, OnePairPasswordsOpenExactlyWithTheKeysThatShowTheirSymbol) {
  // The last layout shows 5 on every key of the second half: c5 then opens with all ten digits and
  // every other c password with none.
  const std::string layouts[] = {"01234567890123456789", test::randomLayout(), test::randomLayout(),
                                 "98765432105555555555"};
  for (const char letter : {'a', 'b', 'c'}) {
    for (char symbol = '0'; symbol <= '9'; ++symbol) {
      const std::string password{letter, symbol};
      const Wrapped w = wrap(password);
      for (const std::string& layout : layouts) {
        for (char typed = '0'; typed <= '9'; ++typed) {
          const std::size_t t = static_cast<std::size_t>(typed - '0');
          // Letter a ignores the layout; b reads the first ten characters and c the last ten.
          const bool opens = letter == 'a'   ? typed == symbol
                             : letter == 'b' ? layout[t] == symbol
                                             : layout[10 + t] == symbol;
          VolumeKey key;
          const NtStatus s = findPassword(w.block, std::string(1, typed), layout, key);
          ASSERT_EQ(s, opens ? STATUS_SUCCESS : STATUS_WRONG_PASSWORD)
              << password << " pin " << typed << " layout " << layout;
          if (opens) {
            EXPECT_TRUE(sameKey(key, w.key));
          }
        }
      }
    }
  }
}

TEST(FindPassword, ASymbolThatNoKeyShowsLetsNoPinOpen) {
  const Wrapped w = wrap("b7");
  // The first half shows 9 twice in place of 7. The second half still has a 7 on key 7, which must
  // not count for letter b.
  const std::string layout = "01234568990123456789";  // no key shows animal 7
  for (char typed = '0'; typed <= '9'; ++typed)
    EXPECT_EQ(open(w, std::string(1, typed), layout), STATUS_WRONG_PASSWORD) << typed;
}

TEST(FindPassword, OnlyTenPositionsAreSearchedButEveryTypedPositionIsConfirmed) {
  // A typed digit can stand for three pairs, one per letter, so ten digits already allow 3^10 =
  // 59049 prefixes. The eleventh and twelfth pairs lie beyond that search and have to be confirmed
  // separately.
  const std::string password = "a13b3455c6f3698c6a246350";  // 12 pairs
  const Wrapped w = wrap(password);
  const std::string layout = test::randomLayout();
  const std::string pin = pinFor(password, layout);
  ASSERT_EQ(pin.size(), 12u);

  VolumeKey key;
  EXPECT_EQ(open(w, pin, layout, &key), STATUS_SUCCESS);
  EXPECT_TRUE(sameKey(key, w.key));
  // Shortened or lengthened PINs agree with the password wherever they overlap, so these fail on
  // length alone. Ten digits cover the searched part in full and still must not open.
  EXPECT_EQ(open(w, pin.substr(0, 11), layout), STATUS_WRONG_PASSWORD);
  EXPECT_EQ(open(w, pin + "0", layout), STATUS_WRONG_PASSWORD);
  EXPECT_EQ(open(w, pin.substr(0, 10), layout), STATUS_WRONG_PASSWORD);

  std::string wrongEleventh = pin;
  // Moves to the next key, with 9 going to 0. The eleventh pair is b1 and the layout repeats no
  // symbol within a half, so the new key cannot show 1.
  wrongEleventh[10] = static_cast<char>('0' + (wrongEleventh[10] - '0' + 1) % 10);
  EXPECT_EQ(open(w, wrongEleventh, layout), STATUS_WRONG_PASSWORD);
  std::string wrongFirst = pin;
  wrongFirst[0] = static_cast<char>('0' + (wrongFirst[0] - '0' + 1) % 10);
  EXPECT_EQ(open(w, wrongFirst, layout), STATUS_WRONG_PASSWORD);
}

TEST(FindPassword, RandomPasswordsOpenOnFreshLayoutsWithTheKeysShowingTheirSymbols) {
  // The counts include both limits, 1 and 31, and the values on either side of the ten-pair
  // search.
  for (std::size_t pairs : {1u, 2u, 5u, 9u, 10u, 11u, 20u, 31u}) {
    const std::string password = randomPassword(pairs);
    const Wrapped w = wrap(password);
    for (int round = 0; round < 2; ++round) {
      // The block stays the same while the layout changes, so one password opens with a different
      // PIN each round.
      const std::string layout = test::randomLayout();
      VolumeKey key;
      ASSERT_EQ(open(w, pinFor(password, layout), layout, &key), STATUS_SUCCESS) << password << " on " << layout;
      EXPECT_TRUE(sameKey(key, w.key));
    }
  }
}

TEST(FindPassword, RefusesMalformedPinsAndLayouts) {
  const Wrapped w = wrap("a1");
  const std::string good = "01234567890123456789";
  struct Case {
    std::string pin;
    std::string layout;
  };
  // The malformed PINs are empty, one digit over the limit of 31, or contain a non-digit. The
  // layouts have a length other than 20, or the right length with a non-digit at the end or
  // inside.
  const Case cases[] = {
      {"", good},
      {std::string(32, '1'), good},
      {"1a", good},
      {"1 ", good},
      {std::string("1\0", 2), good},
      {"1", good.substr(0, 19)},
      {"1", good + "0"},
      {"1", ""},
      {"1", "0123456789012345678x"},
      {"1", "01234567890123456 89"},
  };
  for (const Case& c : cases) {
    VolumeKey key;
    EXPECT_EQ(findPassword(w.block, c.pin, c.layout, key), STATUS_INVALID_PARAMETER)
        << "pin '" << c.pin << "' layout '" << c.layout << "'";
  }
  VolumeKey key;
  // 31 digits is the longest well-formed PIN, so it is tried and reported as wrong, not as
  // invalid.
  EXPECT_EQ(findPassword(w.block, std::string(31, '1'), good, key), STATUS_WRONG_PASSWORD);
}

}  // namespace
}  // namespace quor::volume
