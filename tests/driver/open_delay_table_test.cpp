// The host-wide open delays: how long each attempt on a container must wait, how overlapping
// attempts are spaced, what a right PIN forgives and what a full table forgets.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "driver/open_delay_table.h"

namespace quor::driver::test {
namespace {

using Clock = OpenDelayTable::Clock;
using std::chrono::milliseconds;

constexpr ContainerIdentity kBox{10, 100, false};
constexpr ContainerIdentity kOther{10, 101, false};
constexpr ContainerIdentity kDevice{10, 0, true};

long long waitedMs(Clock::time_point readyAt, Clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(readyAt - now).count();
}

TEST(OpenDelayTable, EachAttemptOnAContainerWaitsTwiceAsLongUntilARightPin) {
  OpenDelayTable table;
  Clock::time_point now{};
  std::vector<long long> waits;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const Clock::time_point readyAt = table.attempt(kBox, now);
    waits.push_back(waitedMs(readyAt, now));
    now = readyAt + milliseconds(5);
  }
  const std::vector<long long> expected{0,    0,    0,    16,    32,    64,    128,    256,    512,    1024,
                                        2048, 4096, 8192, 16384, 32768, 65536, 131072, 131072, 131072, 131072};
  EXPECT_EQ(waits, expected);
  // Containers are counted apart; a file and a device with the same numbers are two containers.
  EXPECT_EQ(waitedMs(table.attempt(kOther, now), now), 0);
  EXPECT_EQ(waitedMs(table.attempt(kDevice, now), now), 0);

  table.reset(kBox);
  EXPECT_EQ(table.delayOf(kBox), volume::OpenDelay::kInitial);
  for (long long expectedWait : {0, 0, 0, 16}) EXPECT_EQ(waitedMs(table.attempt(kBox, now), now), expectedWait);
}

TEST(OpenDelayTable, OverlappingAttemptsAreSpacedAsIfEachFollowedTheOther) {
  OpenDelayTable table;
  const Clock::time_point now{};
  std::vector<long long> readyAfter;
  for (int disk = 0; disk < 6; ++disk) readyAfter.push_back(waitedMs(table.attempt(kBox, now), now));
  EXPECT_EQ(readyAfter, (std::vector<long long>{0, 0, 0, 16, 48, 112}));
  // An attempt that comes after the queue has drained waits only its own delay.
  const Clock::time_point later = now + milliseconds(1000);
  EXPECT_EQ(waitedMs(table.attempt(kBox, later), later), 128);
}

TEST(OpenDelayTable, AFullTableForgetsTheSmallestDelayFirst) {
  OpenDelayTable table(3);
  Clock::time_point now{};
  for (int attempt = 0; attempt < 5; ++attempt) now = table.attempt(kBox, now);
  table.attempt(kOther, now);
  table.attempt(kDevice, now);
  // Flooding the table with fresh containers pushes out only the cheap entries.
  for (ino_t inode = 200; inode < 210; ++inode) table.attempt(ContainerIdentity{10, inode, false}, now);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.delayOf(kBox), 32u);
  EXPECT_EQ(table.delayOf(kOther), volume::OpenDelay::kInitial);
  EXPECT_EQ(table.delayOf(ContainerIdentity{10, 209, false}), 2u);
}

}  // namespace
}  // namespace quor::driver::test
