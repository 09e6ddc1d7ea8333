/*
 * Exercises the tagged memory pool: zero-filled blocks, counts per tag, injected failures and the
 * treatment of secret blocks. Most checks allocate, touch the bytes, free and then compare the
 * pool's counters. The secret-memory tests also look at the process from outside the pool, reading
 * /proc/self/smaps and lowering the locked-memory limit in a forked child.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/pool.h"

using namespace quor::kernel;

namespace {

constexpr PoolTag kPaged = poolTag("QvrP");
constexpr PoolTag kBig = poolTag("BIGN");

TEST(PoolTest, TagReadsAsItsCharactersInMemory) {
  PoolTag tag = kPaged;
  char bytes[4];
  // Copying the raw bytes checks the order in memory, with Q at the lowest address, rather than
  // the tag's numeric value.
  std::memcpy(bytes, &tag, 4);
  EXPECT_EQ(std::string(bytes, 4), "QvrP");
  EXPECT_EQ(poolTagText(kBig), "BIGN");
}

TEST(PoolTest, BlocksAreZeroFilledAndCountedPerTag) {
  Pool pool;
  auto* a = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 100, kPaged));
  auto* b = static_cast<std::uint8_t*>(pool.allocate(PoolType::NonPaged, 28, kPaged));
  // A request for zero bytes still gives a real block that counts and has to be freed.
  void* c = pool.allocate(PoolType::Paged, 0, kBig);
  ASSERT_TRUE(a && b && c);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0);
  EXPECT_EQ(pool.stats(kPaged).blocksInUse, 2u);
  // Counts go by tag across both pool types: 100 paged and 28 nonpaged bytes make 128.
  EXPECT_EQ(pool.stats(kPaged).bytesInUse, 128u);
  EXPECT_EQ(pool.stats(kBig).blocksInUse, 1u);
  pool.free(a);
  pool.free(c);
  EXPECT_EQ(pool.stats(kPaged).bytesInUse, 28u);
  EXPECT_NE(pool.leakReport().find("'QvrP': 1 blocks, 28 bytes"), std::string::npos) << pool.leakReport();
  pool.free(b);
  EXPECT_EQ(pool.blocksInUse(), 0u);
  EXPECT_EQ(pool.leakReport(), "");
  // These are running totals; freeing lowers the in-use figures but not these.
  EXPECT_EQ(pool.stats(kPaged).allocations, 2u);
  EXPECT_EQ(pool.stats(kPaged).frees, 2u);
}

TEST(PoolTest, SecretBlockFreedWithoutWipeIsCounted) {
  Pool pool;
  auto* wiped = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged, true));
  auto* dirty = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged, true));
  auto* plain = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 16, kPaged));
  wiped[3] = 0x42;
  // Only the last of the 16 bytes is set, so the check at free has to cover the whole block.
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
    // Leaves a nonzero last byte behind on purpose. The buffer's destructor must wipe before it
    // frees, or the count for kBig below would be 1.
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
  // An allocation under another tag neither fails nor uses up one of the two failures still owed
  // to kBig.
  void* other = pool.allocate(PoolType::Paged, 8, kPaged);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(pool.allocate(PoolType::Paged, 8, kBig), nullptr);
  void* third = pool.allocate(PoolType::Paged, 8, kBig);
  EXPECT_NE(third, nullptr);
  // Three attempts under kBig make two failures and one allocation; a failed attempt is not
  // counted as an allocation.
  EXPECT_EQ(pool.stats(kBig).failures, 2u);
  EXPECT_EQ(pool.stats(kBig).allocations, 1u);
  pool.free(other);
  pool.free(third);
  pool.free(nullptr);
}

TEST(PoolDeathTest, FreeingForeignPointerTerminates) {
  Pool pool;
  int local = 0;
  // The death check runs the call in a child process and matches its error output, so this process
  // survives.
  EXPECT_DEATH(pool.free(&local), "does not own");
}

// The VmFlags line of /proc/self/smaps for the mapping that holds `address`.
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Tells a mapping's header from its attribute lines. In "7f00-7f10 rw-p 00000000 08:01" the
    // first space comes before the first colon; in "VmFlags: rd wr" the colon comes first.
    if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      // The end address is exclusive, and each new header recomputes this, so attributes of a
      // later mapping are not taken for ours.
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(PoolTest, SecretBlocksAreLockedAndLeftOutOfCoreDumps) {
  Pool pool;
  void* secret = pool.allocate(PoolType::Paged, 200, kPaged, true);
  // The plain block is the control: it must stay dumpable, which also requires that it shares no
  // mapping with the secret one.
  void* plain = pool.allocate(PoolType::Paged, 200, kPaged);
  ASSERT_NE(secret, nullptr);
  const std::string flags = vmFlagsOf(secret);
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer replaces mlock by a call that locks nothing and reports success.
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
#endif
  EXPECT_EQ(vmFlagsOf(plain).find(" dd"), std::string::npos) << vmFlagsOf(plain);
  const SecretMemoryReport report = pool.secretMemory();
  EXPECT_EQ(report.secretAllocations, 1u);
  EXPECT_EQ(report.notLocked, 0u);
  EXPECT_EQ(report.dumpable, 0u);
  EXPECT_TRUE(report.firstRefusal.empty());
  pool.wipeAndFree(secret);
  pool.free(plain);
  EXPECT_EQ(pool.blocksInUse(), 0u);
}

// Where mlock is refused (no CAP_IPC_LOCK, no locked-memory allowance) a secret block is still
// given out, zero-filled and out of dumps, and the refusal reaches the observer once.
TEST(PoolTest, RefusedLockStillGivesTheBlockAndIsReportedOnce) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's mlock never refuses (it locks nothing and reports success)";
#endif
  // Lowering the limit and giving up root cannot be undone, so a child does it. The child leaves
  // through _exit, which skips static destructors and exit handlers that belong to the parent, and
  // each failing step has its own exit code for the message at the end.
  const pid_t child = fork();
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(10);
    // Root may lock memory regardless of the limit, so the limit alone would not cause a refusal.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(11);
    Pool pool;
    int calls = 0;
    std::string reason;
    pool.setSecretRefusalObserver([&](const std::string& r) {
      ++calls;
      reason = r;
    });
    auto* first = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 64, kPaged, true));
    auto* second = static_cast<std::uint8_t*>(pool.allocate(PoolType::Paged, 64, kPaged, true));
    if (first == nullptr || second == nullptr) _exit(12);
    for (int i = 0; i < 64; ++i) {
      if (first[i] != 0) _exit(13);
    }
    // Two blocks were refused but the observer was called once; notLocked below still counts both.
    if (calls != 1 || reason.rfind("mlock: ", 0) != 0) _exit(14);
    if (pool.secretMemory().notLocked != 2 || pool.secretMemory().dumpable != 0) _exit(15);
    if (vmFlagsOf(first).find(" dd") == std::string::npos) _exit(16);
    pool.wipeAndFree(first);
    pool.wipeAndFree(second);
    // An observer set after the refusal hears of it at once, and only one observer ever does.
    Pool later;
    // The block is refused and already freed before any observer exists, so the pool has to
    // remember the refusal.
    later.wipeAndFree(later.allocate(PoolType::Paged, 8, kPaged, true));
    int lateCalls = 0;
    later.setSecretRefusalObserver([&](const std::string&) { ++lateCalls; });
    later.setSecretRefusalObserver([&](const std::string&) { ++lateCalls; });
    _exit(lateCalls == 1 ? 0 : 17);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal, such as an abort, has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

}  // namespace
