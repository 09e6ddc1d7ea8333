// The process's secure channel to the driver: one Diffie-Hellman session key, agreed on the first
// request that carries a PIN, a password or a disk removal, and the envelope those requests
// travel in.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "crypto/aes.h"
#include "quor/platform/device_handle.h"

namespace quor::client {

class ZudeduChannel {
 public:
  // The single channel of this process.
  static ZudeduChannel& instance();

  // As zudeduDeviceIoControl.
  platform::IoResult deviceIoControl(platform::DeviceHandle& handle, std::uint32_t code,
                                     std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

  bool established() const;
  // Key agreements this process has completed (at most one in a healthy run).
  std::uint32_t agreements() const;

 private:
  ZudeduChannel() = default;
  // 0 or the Windows error the agreement ended with; called with lock_ held.
  std::int32_t agree(platform::DeviceHandle& handle);

  mutable std::mutex lock_;
  crypto::AesKeySchedule keySchedule_;
  bool established_ = false;
  std::uint32_t agreements_ = 0;
};

// Sends a device request; a code with the secure bit has its input wrapped in the envelope under
// the session key (agreed first when the process has none), any other code goes in plain. The
// output always comes back in plain. A failure carries a nonzero Windows error code.
platform::IoResult zudeduDeviceIoControl(platform::DeviceHandle& handle, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

}  // namespace quor::client
