/*
 * Exercises the waiting primitives, the worker thread and the clocks. Waits of zero or one
 * millisecond serve to show that something is not signalled, and the longer ones only bound how
 * long a broken build can hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/sync.h"

using namespace quor::kernel;
using namespace std::chrono_literals;

namespace {

TEST(SyncTest, SynchronizationEventReleasesOneWaiterNotificationAll) {
  Event sync(EventType::Synchronization);
  sync.set();
  EXPECT_EQ(sync.wait(0ms), STATUS_SUCCESS);
  EXPECT_EQ(sync.wait(0ms), STATUS_TIMEOUT);  // auto-reset

  Event notify(EventType::Notification);
  std::atomic<int> released{0};
  std::thread a([&] {
    notify.wait();
    ++released;
  });
  std::thread b([&] {
    notify.wait();
    ++released;
  });
  // May come before either thread has begun to wait. The event stays signalled, so both get
  // through in any order.
  notify.set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(notify.isSignalled());
  notify.reset();
  EXPECT_EQ(notify.wait(1ms), STATUS_TIMEOUT);
}

TEST(SyncTest, SemaphoreRespectsItsLimit) {
  Semaphore sem(1, 1);
  EXPECT_EQ(sem.wait(0ms), STATUS_SUCCESS);
  EXPECT_EQ(sem.wait(1ms), STATUS_TIMEOUT);
  NtStatus status = STATUS_UNSUCCESSFUL;
  // release() returns the count before the release, here 0.
  EXPECT_EQ(sem.release(1, &status), 0);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // Would raise the count to 2, over the limit of 1, so it is refused and the count stays as it
  // was.
  sem.release(1, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sem.count(), 1);
}

TEST(SyncTest, WorkerRunsAfterWakeUpsAndOnStopOnlyWhenAsked) {
  for (bool workOnStop : {false, true}) {
    std::atomic<int> runs{0};
    Event ran(EventType::Synchronization);
    {
      WorkerThread worker;
      ASSERT_EQ(worker.start(
                    [&] {
                      ++runs;
                      ran.set();
                    },
                    workOnStop),
                STATUS_SUCCESS);
      worker.wake();
      // Waits for the first run before stopping, so the wake-up and the stop cannot merge into one
      // run.
      ASSERT_EQ(ran.wait(5000ms), STATUS_SUCCESS);
      worker.stop();
      worker.stop();
    }
    // One run for the wake-up, plus one for the stop if asked; the second stop() adds none.
    EXPECT_EQ(runs.load(), workOnStop ? 2 : 1);
  }
}

TEST(SyncTest, ClocksAdvanceAndAgree) {
  auto tick = tickCount();
  auto counter = performanceCounter();
  auto interrupt = interruptTime();
  sleepFor(20ms);
  EXPECT_GE(tickCount() - tick, 19u);
  EXPECT_GE((performanceCounter() - counter) * 1000 / performanceFrequency(), 19u);
  // 190000 units of 100 ns are 19 ms, the same bound as above; the missing millisecond allows for
  // rounding.
  EXPECT_GE(interruptTime() - interrupt, 190000u);
}

}  // namespace
