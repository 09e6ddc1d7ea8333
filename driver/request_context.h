// What the driver keeps in a request's driverContext while it owns the request, and how it
// completes requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"

namespace quor::driver {

// Request annotations kept in Request::driverContext while the driver owns a request.
inline constexpr std::size_t kContextDisk = 0;            // the disk a secure request is for
inline constexpr std::size_t kContextPayloadLength = 1;   // after unwrapping
inline constexpr std::size_t kContextEnvelopeLength = 2;  // L; nonzero once unwrapped
inline constexpr std::size_t kContextQueuedTick = 3;      // an event waiter's queueing tick

// The input length the request's checks apply to: the payload's once a secure request has been
// unwrapped.
inline std::uint32_t effectiveInputLength(const kernel::Request& request) {
  return request.driverContext[kContextEnvelopeLength] != 0
             ? static_cast<std::uint32_t>(request.driverContext[kContextPayloadLength])
             : request.inputLength();
}

// Completes the request and returns its status: the answer of a dispatch routine that answers at once.
[[nodiscard]] inline kernel::NtStatus finish(kernel::Request& request, kernel::NtStatus status,
                                             std::uint64_t information = 0) {
  request.complete(status, information);
  return status;
}

// Overwrites a secure request's buffer (it held a PIN, a password or a key) and completes it.
void completeSecure(kernel::Request& request, kernel::NtStatus status, std::uint64_t information = 0);

}  // namespace quor::driver
