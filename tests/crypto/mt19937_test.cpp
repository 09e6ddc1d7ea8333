/*
 * Tests the Mersenne Twister and the seeded random source built on it. The plain generator is
 * checked against std::mt19937 and fixed outputs, and then serves as the reference for the byte
 * stream of DriverRandom. Most of those stream checks leave out the entropy, since with it two
 * equal seeds are expected to differ. The last test draws from several threads at once.
 */
#include "crypto/mt19937.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace quor::crypto {

// Seeds without the OS entropy so that outputs are reproducible from the key words.
struct DriverRandomTestPeer {
  static bool seedWithoutEntropy(DriverRandom& random, const DriverRandom::SeedWords& words) {
    return random.seedWithEntropy(words, false);
  }
};

namespace {

TEST(Mt19937, InitGenrandMatchesTheStandardLibraryGenerator) {
  for (std::uint32_t seed : {5489u, 0u, 1u, 0xDEADBEEFu}) {
    Mt19937 ours(seed);
    std::mt19937 reference(seed);
    // The generator refills its state of 624 words in one go, so 2000 outputs pass through several
    // refills and not just the first.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.next(), reference()) << "seed " << seed << " output " << i;
  }
  Mt19937 standard;
  EXPECT_EQ(standard.next(), 3499211612u);
  EXPECT_EQ(standard.next(), 581869302u);
  EXPECT_EQ(standard.next(), 3890346734u);
  std::uint32_t value = 0;
  // Three outputs are already taken, so the loop starts at 3 and value ends as output number
  // 10000, the one the C++ standard gives for the default seed.
  for (int i = 3; i < 10000; ++i) value = standard.next();
  EXPECT_EQ(value, 4123659995u);
}

TEST(Mt19937, InitByArrayGivesThePublishedReferenceOutputs) {
  const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  Mt19937 generator;
  generator.initByArray(key, 4);
  const std::uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  for (std::uint32_t e : expected) EXPECT_EQ(generator.next(), e);
}

TEST(DriverRandom, DrawsAreLittleEndianOutputsOfInitByArrayOverTheEightWords) {
  const DriverRandom::SeedWords words = {1, 2, 3, 4, 5, 6, 7, 8};
  DriverRandom random;
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(random, words));
  std::uint8_t draw[128];
  ASSERT_TRUE(random.fill(draw, sizeof draw));

  Mt19937 reference;
  reference.initByArray(words.data(), words.size());
  // 32 outputs of four bytes make up the 128 bytes drawn. Building the bytes with shifts keeps the
  // expected order the same on a host of either endianness.
  for (int i = 0; i < 32; ++i) {
    std::uint32_t v = reference.next();
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    ASSERT_EQ(0, std::memcmp(draw + 4 * i, le, 4)) << "word " << i;
  }
}

TEST(DriverRandom, EntropyMixingMakesEqualSeedWordsGiveDifferentStreams) {
  const DriverRandom::SeedWords words = DriverRandom::currentSeedWords();
  DriverRandom first, second, plain;
  ASSERT_TRUE(first.seed(words));
  ASSERT_TRUE(second.seed(words));
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(plain, words));
  std::uint8_t a[128], b[128], c[128];
  ASSERT_TRUE(first.fill(a, 128));
  ASSERT_TRUE(second.fill(b, 128));
  ASSERT_TRUE(plain.fill(c, 128));
  // Two independent streams would agree on 128 bytes with a chance of 2^-1024, so equality means
  // that the entropy was not mixed in.
  EXPECT_NE(0, std::memcmp(a, b, 128));
  EXPECT_NE(0, std::memcmp(a, c, 128));
}

TEST(DriverRandom, RefusesUnseededUseReseedingAndUnalignedLengths) {
  DriverRandom random;
  std::uint8_t buffer[8] = {};
  EXPECT_FALSE(random.isSeeded());
  EXPECT_FALSE(random.fill(buffer, 8));
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(random, {9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(random.isSeeded());
  EXPECT_FALSE(random.seed({1, 1, 1, 1, 1, 1, 1, 1}));
  // Six bytes are not a whole number of 32-bit outputs. The request must fail without using up an
  // output, or the comparison with the reference below would be off by one.
  EXPECT_FALSE(random.fill(buffer, 6));
  // Both refused fills, the unseeded one and the unaligned one, left the buffer untouched.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), std::vector<std::uint8_t>(8, 0));

  // The refused reseed left the stream of the first seed in place.
  Mt19937 reference;
  const std::uint32_t nines[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  reference.initByArray(nines, 8);
  std::uint32_t word = 0;
  ASSERT_TRUE(random.fill(&word, 4));
  EXPECT_EQ(word, reference.next());
}

TEST(DriverRandom, ConcurrentDrawsTakeEachOutputExactlyOnce) {
  const DriverRandom::SeedWords words = {11, 22, 33, 44, 55, 66, 77, 88};
  DriverRandom random;
  ASSERT_TRUE(DriverRandomTestPeer::seedWithoutEntropy(random, words));
  constexpr int kThreads = 4;
  constexpr int kDraws = 500;
  // Sized before the threads start. Each thread appends to its own element, so the test needs no
  // lock and the only contention is inside fill.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t draw[32];
      for (int i = 0; i < kDraws; ++i) {
        if (!random.fill(draw, sizeof draw)) return;
        seen[t].insert(seen[t].end(), draw, draw + 32);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  Mt19937 reference;
  reference.initByArray(words.data(), words.size());
  std::vector<std::uint32_t> expected(all.size());
  for (auto& v : expected) v = reference.next();
  // Which thread gets which draw is up to the scheduler, so both sides are compared as sorted
  // multisets. An output handed out twice or lost still shows as a difference.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  // 4 * 500 * 32 = 64000 words. A thread whose fill failed returns early and is caught here.
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kDraws * 32);
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace quor::crypto
