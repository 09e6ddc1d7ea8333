// The shape of every request-serving thread of the driver: a cancel-safe queue, a thread that
// sleeps on its wake-up event and serves the queue in arrival order, and a shutdown that stops
// accepting, stops the thread and cancels whatever is still queued.
#pragma once

#include <memory>
#include <mutex>

#include "kernel/kernel.h"
#include "kernel/sync.h"

namespace quor::driver {

class QueueWorker {
 public:
  QueueWorker() = default;
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;
  virtual ~QueueWorker();

  [[nodiscard]] kernel::NtStatus start();
  // Queues the request (marked pending) and wakes the worker; returns STATUS_PENDING. Once the
  // worker has been shut down the request is completed at once with `refusal` instead.
  [[nodiscard]] kernel::NtStatus submit(const std::shared_ptr<kernel::Request>& request,
                                        kernel::NtStatus refusal = kernel::STATUS_NO_SUCH_DEVICE);
  // Stops accepting, stops the thread (after the request it is serving) and completes every
  // request still queued with `status`. Safe to call more than once.
  void shutdown(kernel::NtStatus status = kernel::STATUS_CANCELLED);
  // Completes every queued request with `status` without stopping anything.
  void cancelQueued(kernel::NtStatus status = kernel::STATUS_CANCELLED) { queue_.completeAll(status); }
  bool accepting() const;
  void wake() { thread_.wake(); }
  bool stopping() const { return thread_.stopping(); }

 protected:
  // Serves one request and completes it.
  virtual void serve(kernel::Request& request) = 0;

 private:
  void drain();

  mutable std::mutex acceptLock_;
  bool accepting_ = false;
  kernel::RequestQueue queue_;
  kernel::WorkerThread thread_;
};

}  // namespace quor::driver
