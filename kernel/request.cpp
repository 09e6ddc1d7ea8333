/*
 * Builds requests, completes them, and settles who owns a queued one when a consumer and a cancel
 * race for it. The cancel routine serves as the token: whoever takes it off under the request's
 * cancel lock is the one to finish the request. The queue takes its own lock first and the cancel
 * lock second, so cancel() lets go of the cancel lock before it runs the routine, which needs the
 * queue's lock. Completion runs with neither lock held.
 */
#include "kernel/request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quor::kernel {

Request::Request(MajorFunction major, std::vector<std::uint8_t> buffer) : major_(major), buffer_(std::move(buffer)) {}

std::shared_ptr<Request> Request::deviceControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                                std::uint32_t outputLength) {
  auto inputLength = static_cast<std::uint32_t>(input.size());
  // Input of 8 bytes and output of 32 give a 32-byte buffer: the input first, then 24 zero bytes.
  std::vector<std::uint8_t> buffer(std::max(inputLength, outputLength));
  std::copy(input.begin(), input.end(), buffer.begin());
  std::shared_ptr<Request> request(new Request(MajorFunction::DeviceControl, std::move(buffer)));
  request->code_ = code;
  request->inputLength_ = inputLength;
  request->outputLength_ = outputLength;
  return request;
}

std::shared_ptr<Request> Request::read(std::int64_t offset, std::uint32_t length) {
  std::shared_ptr<Request> request(new Request(MajorFunction::Read, std::vector<std::uint8_t>(length)));
  request->offset_ = offset;
  return request;
}

std::shared_ptr<Request> Request::write(std::int64_t offset, std::span<const std::uint8_t> data) {
  std::shared_ptr<Request> request(
      new Request(MajorFunction::Write, std::vector<std::uint8_t>(data.begin(), data.end())));
  request->offset_ = offset;
  return request;
}

std::shared_ptr<Request> Request::flush() {
  return std::shared_ptr<Request>(new Request(MajorFunction::FlushBuffers, {}));
}

std::shared_ptr<Request> Request::create() { return std::shared_ptr<Request>(new Request(MajorFunction::Create, {})); }

std::shared_ptr<Request> Request::close() { return std::shared_ptr<Request>(new Request(MajorFunction::Close, {})); }

void Request::complete(NtStatus status, std::uint64_t information) {
  // The atomic exchange lets exactly one of two racing completions pass.
  if (completed_.exchange(true)) {
    std::fprintf(stderr, "kernel: request (major 0x%02x, code 0x%08x) completed twice\n", static_cast<unsigned>(major_),
                 code_);
    std::abort();
  }
  status_ = status;
  information_ = information;
  {
    std::lock_guard lock(cancelLock_);
    // A cancel that comes later finds no routine and only sets the flag.
    cancelRoutine_ = nullptr;
  }
  // Keep the request alive for the routine even if its last owner lets go inside it.
  auto self = shared_from_this();
  CompletionRoutine routine = std::move(completion_);
  completion_ = nullptr;
  if (routine) routine(*this);
}

bool Request::setCancelRoutine(CancelRoutine routine) {
  std::lock_guard lock(cancelLock_);
  bool had = static_cast<bool>(cancelRoutine_);
  cancelRoutine_ = std::move(routine);
  return had;
}

bool Request::clearCancelRoutine() {
  std::lock_guard lock(cancelLock_);
  bool had = static_cast<bool>(cancelRoutine_);
  cancelRoutine_ = nullptr;
  return had;
}

bool Request::isCancelled() const {
  std::lock_guard lock(cancelLock_);
  return cancelled_;
}

bool Request::cancel() {
  CancelRoutine routine;
  {
    std::lock_guard lock(cancelLock_);
    // Flag and routine change under one lock, so insert() either sees the flag or has its routine
    // taken here.
    cancelled_ = true;
    routine = std::move(cancelRoutine_);
    cancelRoutine_ = nullptr;
  }
  if (!routine) return false;
  // The routine may drop the queue's reference, which could be the last one.
  auto self = shared_from_this();
  routine(*this);
  return true;
}

RequestQueue::RequestQueue() : state_(std::make_shared<State>()) {}

RequestQueue::~RequestQueue() { completeAll(STATUS_CANCELLED); }

NtStatus RequestQueue::insert(const std::shared_ptr<Request>& request) {
  // A weak reference avoids a cycle from queue to request to routine and back, and lets the
  // routine run after the queue is gone; it then only completes the request.
  std::weak_ptr<State> weak = state_;
  request->markPending();
  {
    // Held until the request is in the list, so a cancel routine that starts at once waits here
    // and then finds the request to remove.
    std::lock_guard lock(state_->lock);
    request->setCancelRoutine([weak](Request& cancelled) {
      if (auto state = weak.lock()) {
        std::lock_guard inner(state->lock);
        state->requests.remove_if([&](const auto& r) { return r.get() == &cancelled; });
      }
      cancelled.complete(STATUS_CANCELLED);
    });
    // If the request is cancelled and the routine can still be removed, nobody else will complete
    // it, so this call does. If the routine is already taken, the request is queued all the same
    // and that routine removes and completes it.
    if (!request->isCancelled() || !request->clearCancelRoutine()) {
      state_->requests.push_back(request);
      return STATUS_PENDING;
    }
  }
  request->complete(STATUS_CANCELLED);
  return STATUS_CANCELLED;
}

std::shared_ptr<Request> RequestQueue::next() {
  return nextIf([](const Request&) { return true; });
}

std::shared_ptr<Request> RequestQueue::nextIf(const std::function<bool(const Request&)>& accept) {
  std::lock_guard lock(state_->lock);
  for (auto it = state_->requests.begin(); it != state_->requests.end(); ++it) {
    if ((*it)->isCancelled()) continue;  // its cancel routine is on the way; leave it there
    // Runs under the queue's lock, so `accept` must not call back into this queue.
    if (!accept(**it)) return nullptr;
    // A cancel got in after the check above; the search moves on and may offer `accept` a further
    // request.
    if (!(*it)->clearCancelRoutine()) continue;
    auto request = *it;
    state_->requests.erase(it);
    return request;
  }
  return nullptr;
}

void RequestQueue::completeAll(NtStatus status) {
  std::vector<std::shared_ptr<Request>> taken;
  {
    std::lock_guard lock(state_->lock);
    for (auto it = state_->requests.begin(); it != state_->requests.end();) {
      if ((*it)->clearCancelRoutine()) {
        taken.push_back(*it);
        it = state_->requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Completed after unlocking, because a completion routine may use the queue again. Requests left
  // in the list belong to their cancel routines.
  for (auto& request : taken) request->complete(status);
}

std::size_t RequestQueue::size() const {
  std::lock_guard lock(state_->lock);
  // Includes cancelled requests whose routine has not removed them yet.
  return state_->requests.size();
}

}  // namespace quor::kernel
