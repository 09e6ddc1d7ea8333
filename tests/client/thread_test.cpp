/*
 * Drives thread bodies through waiting, suspension, termination and destruction, and checks events
 * shared between threads. A test and its body communicate through atomics declared before the
 * thread object, so they outlive it even when its destructor has to end the body. Tests that act
 * on a running body first poll an atomic until it has got far enough. Showing that nothing happens
 * takes a short sleep.
 */
#include "quor/client/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace quor::client {
namespace {

using namespace std::chrono_literals;

// A thread whose body is given as a function; the body gets the thread to reach its protected
// suspension point and stop request.
class FunctionThread : public Thread {
 public:
  using Body = std::function<std::uint32_t(FunctionThread&)>;
  // The base is built suspended whatever startSuspended says, because body_ is initialised after
  // it. A thread that began inside the base constructor could call run() before body_ exists.
  explicit FunctionThread(Body body, bool startSuspended = true) : Thread(true), body_(std::move(body)) {
    if (!startSuspended) {
      resume();
    }
  }
  // Ends the thread while body_ and the run() override still exist. The join is needed even after
  // terminate(), which makes finished() true while the body may still be executing.
  ~FunctionThread() override {
    if (!finished()) {
      terminate(0xFFFFFFFF);
    }
    join();
  }

  // Blocks while the thread is suspended and returns false once termination is requested, so a
  // body can use it directly as its loop condition.
  bool checkpoint() { return suspensionPoint(); }
  bool stopping() const { return stopRequested(); }

 protected:
  std::uint32_t run() override { return body_(*this); }

 private:
  Body body_;
};

TEST(ThreadTest, WaitGivesStillActiveUntilRunReturnsThenItsCode) {
  std::atomic<bool> release{false};
  FunctionThread thread(
      [&](FunctionThread&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return 7u;
      },
      false);
  EXPECT_EQ(thread.wait(0), STILL_ACTIVE);
  EXPECT_EQ(thread.wait(30), STILL_ACTIVE);
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.finished());
  release = true;
  EXPECT_EQ(thread.wait(INFINITE), 7u);
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(thread.finished());
}

// An exception leaving a thread's entry function would end the whole process, so this also shows
// that it is caught around run().
TEST(ThreadTest, AnExceptionFromRunEndsTheThreadWithAllOnesAndFinishes) {
  FunctionThread thread([](FunctionThread&) -> std::uint32_t { throw std::runtime_error("boom"); }, false);
  EXPECT_EQ(thread.wait(INFINITE), 0xFFFFFFFFu);
  EXPECT_TRUE(thread.finished());
}

TEST(ThreadTest, ASuspendedThreadDoesNotRunUntilItsCountReachesZero) {
  std::atomic<int> runs{0};
  FunctionThread thread([&](FunctionThread&) {
    ++runs;
    return 0u;
  });
  EXPECT_TRUE(thread.isSuspended());
  // Both calls return the count from before the change: it starts at 1, suspend() returns 1 and
  // makes it 2, resume() returns 2 and leaves 1, so the body still may not run.
  EXPECT_EQ(thread.suspend(), 1u);
  EXPECT_EQ(thread.resume(), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(thread.wait(0), STILL_ACTIVE);
  EXPECT_EQ(thread.resume(), 1u);
  EXPECT_FALSE(thread.isSuspended());
  EXPECT_EQ(thread.wait(INFINITE), 0u);
  EXPECT_EQ(runs, 1);
  // The count is already zero here, and resuming again reports that instead of going below it.
  EXPECT_EQ(thread.resume(), 0u);
}

TEST(ThreadTest, SuspendingARunningThreadHoldsItAtItsNextSuspensionPoint) {
  std::atomic<int> steps{0};
  FunctionThread thread(
      [&](FunctionThread& self) {
        while (self.checkpoint() && steps < 1000000) {
          ++steps;
          std::this_thread::sleep_for(100us);
        }
        return 0u;
      },
      false);
  while (steps < 5) std::this_thread::sleep_for(1ms);
  thread.suspend();
  std::this_thread::sleep_for(10ms);
  // Suspension takes effect only at a checkpoint, so the 10 ms before this read lets a step
  // already under way be counted.
  const int held = steps;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(steps, held);
  thread.resume();
  // The poll is bounded at about two seconds, so a thread that never resumes fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && steps <= held; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(steps, held);
}

TEST(ThreadTest, TerminateEndsTheThreadForItsOwnerAndAsksRunToStop) {
  std::atomic<bool> inRun{false};
  std::atomic<bool> sawStop{false};
  FunctionThread thread(
      [&](FunctionThread& self) {
        inRun = true;
        while (self.checkpoint()) std::this_thread::sleep_for(1ms);
        sawStop = self.stopping();
        return 5u;
      },
      false);
  while (!inRun) std::this_thread::sleep_for(1ms);
  // The owner sees the thread as finished at once, although the body runs on to its next
  // checkpoint. That is why sawStop is read only after join().
  thread.terminate(42);
  EXPECT_TRUE(thread.finished());
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(thread.wait(0), 42u);  // run's own 5 does not replace the termination code
  thread.join();
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(thread.wait(0), 42u);
}

TEST(ThreadTest, DestroyingEndsARunningThreadAndNeverStartsASuspendedOne) {
  std::atomic<bool> inRun{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};
  {
    FunctionThread running(
        [&](FunctionThread& self) {
          inRun = true;
          while (self.checkpoint()) std::this_thread::sleep_for(1ms);
          ended = true;
          return 0u;
        },
        false);
    // Destroyed before running, and while still suspended, so its destructor must be able to join
    // a thread whose body never began.
    FunctionThread neverResumed([&](FunctionThread&) {
      started = true;
      return 0u;
    });
    while (!inRun) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(started);
}

TEST(ThreadTest, AThreadThatSuspendsItselfStopsAtOnce) {
  std::atomic<int> stage{0};
  FunctionThread thread(
      [&](FunctionThread& self) {
        stage = 1;
        // The call itself blocks when made on the thread's own object; no checkpoint is needed to
        // keep stage at 1.
        self.suspend();
        stage = 2;
        return 0u;
      },
      false);
  while (stage < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stage, 1);
  EXPECT_TRUE(thread.isSuspended());
  thread.resume();
  EXPECT_EQ(thread.wait(INFINITE), 0u);
  EXPECT_EQ(stage, 2);
}

TEST(EventTest, ManualAndAutoResetEventsKeepOrConsumeTheirSignal) {
  Event manual(true, true);
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  manual.reset();
  EXPECT_FALSE(manual.wait(10));

  Event automatic(false, false);
  EXPECT_FALSE(automatic.wait(0));
  automatic.set();
  automatic.set();  // two sets before a wait still make one signal
  EXPECT_TRUE(automatic.wait(0));
  EXPECT_FALSE(automatic.wait(0));

  Event null;
  EXPECT_TRUE(null.isNull());
  null.set();
  null.reset();
}

TEST(EventTest, WaitAnyWakesForTheEventSetFromAnotherThread) {
  Event completion(false, false);
  Event stop(false, false);
  EXPECT_EQ(Event::waitAny({&completion, &stop}, 10), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop.set();
  });
  // The result is the index in the list, so stop gives 1 and completion gives 0 below.
  EXPECT_EQ(Event::waitAny({&completion, &stop}, INFINITE), 1u);
  setter.join();
  completion.set();
  EXPECT_EQ(Event::waitAny({&completion, &stop}, 0), 0u);
  // waitAny consumed the auto-reset signal of stop when it returned 1.
  EXPECT_FALSE(stop.wait(0));
}

// Only one of several waiters gets an auto-reset signal.
TEST(EventTest, AnAutoResetSignalReleasesOneWaiter) {
  Event event(false, false);
  std::atomic<int> woken{0};
  std::thread a([&] { woken += event.wait(200) ? 1 : 0; });
  std::thread b([&] { woken += event.wait(200) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  event.set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace quor::client
