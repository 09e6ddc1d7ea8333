#include <gtest/gtest.h>

#include <cstring>

#include "kernel/pool.h"

using namespace quor::kernel;

namespace {

constexpr PoolTag kPaged = poolTag("QvrP");
constexpr PoolTag kBig = poolTag("BIGN");

TEST(PoolTest, TagReadsAsItsCharactersInMemory) {
  PoolTag tag = kPaged;
  char bytes[4];
  std::memcpy(bytes, &tag, 4);
  EXPECT_EQ(std::string(bytes, 4), "QvrP");
  EXPECT_EQ(poolTagText(kBig), "BIGN");
}

TEST(PoolTest, BlocksAreZeroFilledAndCountedPerTag) {
  Pool pool;
  auto* a = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 100, kPaged));
  auto* b = static_cast<std::uint8_t*>(pool.allocate(PoolType::NonPaged, 28, kPaged));
  void* c = pool.allocate(PoolType::Paged, 0, kBig);
  ASSERT_TRUE(a && b && c);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0);
  EXPECT_EQ(pool.stats(kPaged).blocksInUse, 2u);
  EXPECT_EQ(pool.stats(kPaged).bytesInUse, 128u);
  EXPECT_EQ(pool.stats(kBig).blocksInUse, 1u);
  pool.free(a);
  pool.free(c);
  EXPECT_EQ(pool.stats(kPaged).bytesInUse, 28u);
  EXPECT_NE(pool.leakReport().find("'QvrP': 1 blocks, 28 bytes"), std::string::npos) << pool.leakReport();
  pool.free(b);
  EXPECT_EQ(pool.blocksInUse(), 0u);
  EXPECT_EQ(pool.leakReport(), "");
  EXPECT_EQ(pool.stats(kPaged).allocations, 2u);
  EXPECT_EQ(pool.stats(kPaged).frees, 2u);
}

TEST(PoolTest, SecretBlockFreedWithoutWipeIsCounted) {
  Pool pool;
  auto* wiped = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged, true));
  auto* dirty = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged, true));
  auto* plain = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged));
  wiped[3] = 0x42;
  dirty[15] = 0x01;
  plain[0] = 0x99;
  std::memset(wiped, 0, 16);
  pool.free(wiped);
  EXPECT_EQ(pool.unwipedSecretFrees(), 0u);
  pool.free(dirty);
  EXPECT_EQ(pool.stats(kPaged).unwipedSecretFrees, 1u);
  pool.free(plain);  // not secret: contents don't matter
  EXPECT_EQ(pool.unwipedSecretFrees(), 1u);

  auto* viaWipe = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kBig, true));
  viaWipe[0] = 7;
  pool.wipeAndFree(viaWipe);
  {
    PoolBuffer buffer(pool, PoolType::Paged, 32, kBig, true);
    ASSERT_TRUE(buffer);
    buffer.data()[31] = 1;
  }
  EXPECT_EQ(pool.stats(kBig).unwipedSecretFrees, 0u);
  EXPECT_EQ(pool.blocksInUse(), 0u);
}

TEST(PoolTest, InjectedFailuresHitOnlyTheirTagAndCount) {
  Pool pool;
  pool.injectFailures(kBig, 2);
  EXPECT_EQ(pool.allocate(PoolType::Paged, 8, kBig), nullptr);
  void* other = pool.allocate(PoolType::Paged, 8, kPaged);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(pool.allocate(PoolType::Paged, 8, kBig), nullptr);
  void* third = pool.allocate(PoolType::Paged, 8, kBig);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(pool.stats(kBig).failures, 2u);
  EXPECT_EQ(pool.stats(kBig).allocations, 1u);
  pool.free(other);
  pool.free(third);
  pool.free(nullptr);
}

TEST(PoolDeathTest, FreeingForeignPointerTerminates) {
  Pool pool;
  int local = 0;
  EXPECT_DEATH(pool.free(&local), "does not own");
}

}  // namespace
