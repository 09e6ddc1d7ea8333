#include "driver/queue_worker.h"

namespace quor::driver {

using namespace quor::kernel;

QueueWorker::~QueueWorker() = default;

NtStatus QueueWorker::start() {
  NtStatus status = thread_.start([this] { drain(); });
  if (ntSuccess(status)) {
    std::lock_guard lock(acceptLock_);
    accepting_ = true;
  }
  return status;
}

NtStatus QueueWorker::submit(const std::shared_ptr<Request>& request, NtStatus refusal) {
  {
    // Held across the insert so that a shutdown cannot slip between the check and the insert and
    // leave the request in a queue that nobody serves any more.
    std::lock_guard lock(acceptLock_);
    if (accepting_) {
      NtStatus status = queue_.insert(request);
      if (status == STATUS_PENDING) thread_.wake();
      return status;
    }
  }
  request->complete(refusal);
  return refusal;
}

void QueueWorker::shutdown(NtStatus status) {
  {
    std::lock_guard lock(acceptLock_);
    accepting_ = false;
  }
  thread_.stop();
  queue_.completeAll(status);
}

bool QueueWorker::accepting() const {
  std::lock_guard lock(acceptLock_);
  return accepting_;
}

void QueueWorker::drain() {
  while (!thread_.stopping()) {
    std::shared_ptr<Request> request = queue_.next();
    if (!request) break;
    serve(*request);
  }
}

}  // namespace quor::driver
