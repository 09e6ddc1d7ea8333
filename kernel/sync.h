// Executive objects for driver code: events, semaphores, locks, system threads and clocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>

#include "protocol/ntstatus.h"

namespace quor::kernel {

// A wait timeout; an empty optional waits forever.
using Timeout = std::optional<std::chrono::milliseconds>;

enum class EventType {
  Notification,     // stays signalled until reset; releases every waiter
  Synchronization,  // auto-reset: one waiter is released and the event falls back to unsignalled
};

class Event {
 public:
  explicit Event(EventType type, bool signalled = false) : type_(type), signalled_(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns the previous state.
  bool set();
  bool reset();
  bool isSignalled() const;
  // Waits until the event is signalled.
  void wait();
  // STATUS_SUCCESS when the event was signalled, STATUS_TIMEOUT otherwise.
  [[nodiscard]] NtStatus wait(Timeout timeout);

 private:
  const EventType type_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

class Semaphore {
 public:
  Semaphore(std::int32_t count, std::int32_t limit) : count_(count), limit_(limit) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until it can take one unit.
  void wait();
  // STATUS_SUCCESS after taking one unit, STATUS_TIMEOUT otherwise.
  [[nodiscard]] NtStatus wait(Timeout timeout);
  // Returns the previous count. Releasing beyond the limit is a driver bug and leaves the count at
  // the limit; it returns STATUS_INVALID_PARAMETER through `status` when given.
  std::int32_t release(std::int32_t adjustment = 1, NtStatus* status = nullptr);
  std::int32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::int32_t count_;
  const std::int32_t limit_;
};

// Both are plain mutexes here: there are no interrupt levels in user space, so the only thing a
// spin lock guarantees on the real platform (short, non-blocking critical sections) is a rule for
// the code that holds it, not for the lock.
using FastMutex = std::mutex;
using SpinLock = std::mutex;

// A system thread: started by `start()`, joined by `wait()` or at destruction.
class SystemThread {
 public:
  SystemThread() = default;
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  SystemThread(SystemThread&&) = default;
  SystemThread& operator=(SystemThread&&);
  ~SystemThread();

  // STATUS_INSUFFICIENT_RESOURCES when the thread could not be created.
  [[nodiscard]] NtStatus start(std::function<void()> routine);
  void wait();
  bool running() const { return thread_.joinable(); }
  bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::thread thread_;
};

// A worker thread with a stop flag and a synchronization wake-up event, the shape every queue
// worker of a driver has: `work` runs after each wake-up. The stop wake-up runs `work` once more
// only when `workOnStop` is set (a log writer flushes then; a request queue is cancelled by its
// owner instead).
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { stop(); }

  [[nodiscard]] NtStatus start(std::function<void()> work, bool workOnStop = false);
  void wake() { wakeUp_.set(); }
  // Sets the stop flag, wakes the thread and waits for it. Harmless when not started or stopped.
  void stop();
  bool stopping() const;

 private:
  Event wakeUp_{EventType::Synchronization};
  mutable std::mutex mutex_;
  bool stop_ = false;
  SystemThread thread_;
};

void sleepFor(std::chrono::milliseconds duration);

// Milliseconds since an arbitrary start (monotonic).
std::uint64_t tickCount();
// A monotonic counter and its frequency in counts per second.
std::uint64_t performanceCounter();
std::uint64_t performanceFrequency();
// 100-nanosecond units since boot, suspended time included.
std::uint64_t interruptTime();

}  // namespace quor::kernel
