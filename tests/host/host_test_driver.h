// A small driver for exercising the host: "\Device\TestCtl" (link "\DosDevices\TestCtl") echoes,
// pends until cancelled, reports who asked, and stores 4 MiB for reads and writes;
// "\Device\TestPrivate" (link "\DosDevices\TestPrivate") admits only uid kPrivateUid and root.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kernel/kernel.h"

namespace quor::host::test {

inline constexpr std::uint32_t IOCTL_TEST_ECHO = kernel::ctlCode(0x8383, 0x801, kernel::METHOD_BUFFERED, 0);
inline constexpr std::uint32_t IOCTL_TEST_PEND = kernel::ctlCode(0x8383, 0x802, kernel::METHOD_BUFFERED, 0);
// Output: u32 pid, u32 uid, u32 gid, u32 group count of the requestor.
inline constexpr std::uint32_t IOCTL_TEST_WHOAMI = kernel::ctlCode(0x8383, 0x803, kernel::METHOD_BUFFERED, 0);
// Writes up to 4 bytes (0xA0...) and answers STATUS_BUFFER_OVERFLOW.
inline constexpr std::uint32_t IOCTL_TEST_OVERFLOW = kernel::ctlCode(0x8383, 0x804, kernel::METHOD_BUFFERED, 0);
inline constexpr std::uint32_t IOCTL_TEST_FAIL = kernel::ctlCode(0x8383, 0x805, kernel::METHOD_BUFFERED, 0);
inline constexpr std::uint32_t kPrivateUid = 54321;
inline constexpr std::size_t kStoreSize = 4u * 1024 * 1024;

struct TestDevice : kernel::DeviceExtension {
  kernel::RequestQueue parked;
  std::vector<std::uint8_t> store = std::vector<std::uint8_t>(kStoreSize);
  std::atomic<int> creates{0}, closes{0}, cancelled{0};
  std::atomic<int> parkedNow{0};
  std::atomic<bool> closeSawOutstanding{false};
};

// On unload, when QUORVANE_ROOT is set, writes "<root>/unloaded" with the number of closes seen.
[[nodiscard]] kernel::NtStatus driverEntry(kernel::DriverObject& driver);

TestDevice* testDevice(kernel::Kernel& kernel);

}  // namespace quor::host::test
