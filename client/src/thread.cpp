/*
 * Supplies a thread that can be suspended and stopped, and an event built on eventfd. Suspension
 * and stopping are cooperative: they change state under mutex_, changed_ wakes the waiters, and
 * code in run() notices at suspensionPoint, stopRequested or its own suspend. terminate fixes the
 * exit code at once, but join still waits until run() has returned. Event waits poll the
 * descriptors first and then try to consume the signal.
 */
#include "quor/client/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

constexpr std::uint32_t kExceptionExitCode = 0xFFFFFFFF;

using Clock = std::chrono::steady_clock;

}  // namespace

Thread::Thread(bool startSuspended) : suspendCount_(startSuspended ? 1 : 0) {
  // The new thread takes the lock first thing, so it sees thread_ and id_ assigned.
  std::lock_guard lock(mutex_);
  try {
    thread_ = std::thread([this] { entry(); });
  } catch (const std::system_error& error) {
    throw QuorError(platform::windowsErrorFromErrno(error.code().value()));
  }
  id_ = thread_.get_id();
}

Thread::~Thread() {
  // Setting stop_ also opens the gate for a thread that is still suspended; without it the join
  // below would wait for a resume that never comes.
  if (!finished()) {
    terminate(kExceptionExitCode);
  }
  join();
}

void Thread::waitAtGate(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return suspendCount_ == 0 || stop_; });
}

void Thread::entry() {
  bool runIt = false;
  {
    std::unique_lock lock(mutex_);
    waitAtGate(lock);
    runIt = !stop_;
  }
  std::uint32_t code = kExceptionExitCode;
  if (runIt) {
    try {
      code = run();
    } catch (...) {
      code = kExceptionExitCode;
    }
  }
  std::lock_guard lock(mutex_);
  // The first recorded end wins: after terminate(5), a run() that later returns 0 leaves the exit
  // code at 5.
  if (!ended_) {
    exitCode_ = code;
    ended_ = true;
  }
  finished_ = true;
  changed_.notify_all();
}

// Returns the count from before the call, so after two suspends successive calls give 2, 1 and
// then 0; the thread passes the gate once the count itself is 0.
std::uint32_t Thread::resume() {
  std::lock_guard lock(mutex_);
  const std::uint32_t previous = suspendCount_;
  if (suspendCount_ > 0) {
    --suspendCount_;
  }
  changed_.notify_all();
  return previous;
}

std::uint32_t Thread::suspend() {
  std::unique_lock lock(mutex_);
  const std::uint32_t previous = suspendCount_++;
  // Only the thread itself blocks here. Suspending another thread just raises the count, which
  // takes effect when that thread next reaches the gate.
  if (std::this_thread::get_id() == id_ && !stop_) {
    waitAtGate(lock);
  }
  return previous;
}

bool Thread::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspendCount_ > 0;
}

bool Thread::suspensionPoint() {
  std::unique_lock lock(mutex_);
  waitAtGate(lock);
  return !stop_;
}

bool Thread::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// Returns STILL_ACTIVE on timeout. Since terminate sets ended_ too, an exit code can arrive here
// while run() is still executing.
std::uint32_t Thread::wait(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto ended = [this] { return ended_; };
  if (timeoutMs == INFINITE) {
    changed_.wait(lock, ended);
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
  }
  return ended_ ? exitCode_ : STILL_ACTIVE;
}

bool Thread::isRunning() const {
  std::lock_guard lock(mutex_);
  return exitCode_ == STILL_ACTIVE;
}

void Thread::terminate(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  stop_ = true;
  if (!ended_) {
    exitCode_ = code;
    ended_ = true;
  }
  finished_ = true;
  changed_.notify_all();
}

void Thread::join() {
  // A thread that joined itself would wait forever, so that case is skipped.
  if (thread_.joinable() && std::this_thread::get_id() != id_) {
    thread_.join();
  }
}

bool Thread::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset) {
  // Non-blocking mode lets reset and tryConsume read a zero counter and get EAGAIN instead of
  // hanging.
  fd_ = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
}

Event::~Event() { close(); }

Event::Event(Event&& other) noexcept : fd_(other.fd_), manualReset_(other.manualReset_) { other.fd_ = -1; }

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    manualReset_ = other.manualReset_;
    other.fd_ = -1;
  }
  return *this;
}

void Event::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Event::set() {
  if (fd_ < 0) {
    return;
  }
  const std::uint64_t one = 1;
  // EAGAIN means the counter is full, so the event is signalled already.
  if (::write(fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    throw QuorError(platform::lastErrorFromErrno());
  }
}

void Event::reset() {
  if (fd_ < 0) {
    return;
  }
  std::uint64_t count = 0;
  if (::read(fd_, &count, sizeof count) < 0 && errno != EAGAIN) {
    throw QuorError(platform::lastErrorFromErrno());
  }
}

// A manual-reset event stays signalled; an auto-reset one is consumed by the read, and a waiter
// that loses the race to another one goes back to waiting.
bool Event::tryConsume() {
  if (manualReset_) {
    return true;
  }
  std::uint64_t count = 0;
  // The read takes the whole counter, so three set calls before it release one waiter, not three.
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool Event::wait(std::uint32_t timeoutMs) { return waitAny({this}, timeoutMs) == 0; }

std::uint32_t Event::waitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<Event*> list(events);
  for (Event* event : list) {
    if (event == nullptr || event->isNull()) {
      throw QuorError(platform::ERROR_INVALID_HANDLE);
    }
    fds.push_back(pollfd{event->fd_, POLLIN, 0});
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int wait = -1;
    if (timeoutMs != INFINITE) {
      // Rounding up turns 0.4 ms into 1, which avoids spinning on zero timeouts just before the
      // deadline. The cap keeps the value within int; a longer wait simply goes round the loop
      // again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw QuorError(platform::lastErrorFromErrno());
    }
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
      if ((fds[i].revents & POLLIN) != 0 && list[i]->tryConsume()) {
        return static_cast<std::uint32_t>(i);
      }
    }
    // Checked after the poll, so a timeout of 0 still tests each event once.
    if (timeoutMs != INFINITE && Clock::now() >= deadline) {
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace quor::client
