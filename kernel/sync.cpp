/*
 * Blocks and wakes threads through a mutex and condition variable in each event or semaphore;
 * state is tested under that mutex, so a signal set before the wait begins is not lost. The worker
 * builds on this with an event, a stop flag and a joinable thread. Clock readings share one
 * nanosecond helper.
 */
#include "kernel/sync.h"

#include <ctime>
#include <system_error>

namespace quor::kernel {

bool Event::set() {
  std::lock_guard lock(mutex_);
  bool was = signalled_;
  signalled_ = true;
  if (type_ == EventType::Notification) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
  return was;
}

bool Event::reset() {
  std::lock_guard lock(mutex_);
  bool was = signalled_;
  signalled_ = false;
  return was;
}

bool Event::isSignalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

void Event::wait() { (void)wait(std::nullopt); }  // no time limit, nothing to report

NtStatus Event::wait(Timeout timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return signalled_; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return STATUS_TIMEOUT;
  } else {
    cv_.wait(lock, ready);
  }
  // The mutex is still held, so this waiter consumes the signal before another can test it.
  if (type_ == EventType::Synchronization) signalled_ = false;
  return STATUS_SUCCESS;
}

void Semaphore::wait() { (void)wait(std::nullopt); }  // no time limit, nothing to report

NtStatus Semaphore::wait(Timeout timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return count_ > 0; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return STATUS_TIMEOUT;
  } else {
    cv_.wait(lock, ready);
  }
  --count_;
  return STATUS_SUCCESS;
}

std::int32_t Semaphore::release(std::int32_t adjustment, NtStatus* status) {
  std::lock_guard lock(mutex_);
  std::int32_t previous = count_;
  // Subtracting from the limit avoids overflowing the sum. With count 3 and limit 5, releasing 3
  // tests 3 > 2 and is refused whole, leaving 3.
  if (adjustment <= 0 || count_ > limit_ - adjustment) {
    if (status) *status = STATUS_INVALID_PARAMETER;
    return previous;
  }
  count_ += adjustment;
  if (status) *status = STATUS_SUCCESS;
  cv_.notify_all();
  return previous;
}

std::int32_t Semaphore::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

SystemThread& SystemThread::operator=(SystemThread&& other) {
  if (this != &other) {
    wait();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SystemThread::~SystemThread() { wait(); }

NtStatus SystemThread::start(std::function<void()> routine) {
  // A routine that has returned still leaves its thread joinable, so a restart is refused until
  // wait() joins it.
  if (thread_.joinable()) return STATUS_INVALID_DEVICE_STATE;
  try {
    thread_ = std::thread(std::move(routine));
  } catch (const std::system_error&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void SystemThread::wait() {
  // Joining itself would deadlock, so a call from the routine returns at once.
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

NtStatus WorkerThread::start(std::function<void()> work, bool workOnStop) {
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  return thread_.start([this, work = std::move(work), workOnStop] {
    for (;;) {
      // Wakes arriving during work() merge into one signal: two of them cause one further pass,
      // not two.
      wakeUp_.wait();
      // Read once per pass, so a stop arriving during work() is handled on the next wake-up, with
      // its own final pass if workOnStop is set.
      bool stopping = this->stopping();
      if (stopping && !workOnStop) return;
      work();
      if (stopping) return;
    }
  });
}

void WorkerThread::stop() {
  if (!thread_.running()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The flag is set before this signal; otherwise the worker could wake, see no stop and sleep
  // again, blocking the join.
  wakeUp_.set();
  thread_.wait();
  thread_ = SystemThread();
}

bool WorkerThread::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {
std::uint64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // For 2 s and 5,000,000 ns this gives 2,005,000,000, which tickCount() turns into 2005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

std::uint64_t tickCount() { return clockNs(CLOCK_MONOTONIC) / 1000000ULL; }
std::uint64_t performanceCounter() { return clockNs(CLOCK_MONOTONIC); }
std::uint64_t performanceFrequency() { return 1000000000ULL; }
std::uint64_t interruptTime() { return clockNs(CLOCK_BOOTTIME) / 100ULL; }

}  // namespace quor::kernel
