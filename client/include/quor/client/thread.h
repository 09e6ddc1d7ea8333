// Thread and Event: the programs' worker threads and their wake-ups.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace quor::client {

inline constexpr std::uint32_t STILL_ACTIVE = 259;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;

// A thread whose body is run(). The exit code is 259 (STILL_ACTIVE) until run has returned; an
// exception leaving run ends the thread with 0xFFFFFFFF.
//
// Suspension is a gate, since POSIX cannot stop another thread at an arbitrary instruction: the
// suspend count is kept as on Windows, and a thread with a count above zero waits at its next
// suspension point: before run starts, and wherever run calls suspensionPoint(). A thread that
// suspends itself stops at once.
//
// Termination cannot kill a thread safely either (pthread_cancel in the middle of run could
// leave locks held and objects half-changed). terminate(code) therefore ends the thread as far
// as its owner can see (the exit code becomes code, the thread counts as finished, a thread that
// never entered run never will) and asks run to stop: suspensionPoint() returns false and
// stopRequested() true from then on. The destructor waits until run has actually returned, so a
// run that ignores the request keeps the destructor waiting.
//
// Derived classes construct the base suspended and resume at the end of their own constructor,
// and make sure run has returned (terminate, then join()) before their own members go away.
class Thread {
 public:
  explicit Thread(bool startSuspended);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The previous suspend count.
  std::uint32_t resume();
  std::uint32_t suspend();
  bool isSuspended() const;

  // 259 when the thread has not ended within timeoutMs (INFINITE waits for ever); else its exit
  // code.
  std::uint32_t wait(std::uint32_t timeoutMs);
  // True while the exit code is 259.
  bool isRunning() const;
  void terminate(std::uint32_t code);
  // Waits until the thread's body has returned (or was skipped); the finished flag is not needed.
  void join();

  bool finished() const;
  std::thread::id id() const noexcept { return id_; }

 protected:
  virtual std::uint32_t run() = 0;

  // Waits while the thread is suspended. False once termination was asked: run should return.
  bool suspensionPoint();
  bool stopRequested() const;

 private:
  void entry();
  void waitAtGate(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t suspendCount_;
  std::uint32_t exitCode_ = STILL_ACTIVE;
  bool stop_ = false;
  bool ended_ = false;  // the exit code is final
  bool finished_ = false;
  std::thread thread_;
  std::thread::id id_;
};

// An event: manual-reset (stays signalled until reset) or auto-reset (one successful wait
// consumes the signal). Kept on an eventfd, so that it can also be polled beside sockets.
// A default-constructed Event is null: set and reset do nothing.
class Event {
 public:
  Event() = default;
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // True when signalled within timeoutMs.
  bool wait(std::uint32_t timeoutMs);
  void close() noexcept;

  bool isNull() const noexcept { return fd_ < 0; }
  int fd() const noexcept { return fd_; }

  // WaitForMultipleObjects without wait-all: the index of the first signalled event, or
  // WAIT_TIMEOUT.
  static std::uint32_t waitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs);

 private:
  bool tryConsume();

  int fd_ = -1;
  bool manualReset_ = false;
};

}  // namespace quor::client
