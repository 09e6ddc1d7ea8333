// The driver-wide state behind the control device: its workers, the random generator and the
// Diffie-Hellman group, the open delays and the programs waiting for disk events.
#pragma once

#include <atomic>
#include <cstdint>

#include "crypto/dh.h"
#include "crypto/mt19937.h"
#include "driver/control_device_worker.h"
#include "driver/open_delay_table.h"
#include "driver/secure_worker.h"
#include "kernel/kernel.h"

namespace quor::driver {

// The driver-wide state behind the control device; the device's extension.
class ControlDeviceState final : public kernel::DeviceExtension {
 public:
  explicit ControlDeviceState(kernel::DriverObject& driver);
  ~ControlDeviceState() override;

  kernel::Kernel& kernel() const { return driver_.kernel(); }
  kernel::DriverObject& driver() const { return driver_; }

 private:
  // First, so that the workers below can reach the kernel while they are constructed.
  kernel::DriverObject& driver_;

 public:
  std::atomic<std::uint32_t> signature{0};
  kernel::DeviceObject* device = nullptr;
  ControlDeviceWorker controlWorker{*this};
  SecureWorker secureWorker{*this};
  // Touched only by the control worker; never reused while the driver is loaded.
  std::uint64_t nextDiskNumber = 0;
  // How many disks one user may have at a time: QUORVANE_DISKS_PER_USER, which the host sets from
  // its --disks-per-user, else 64.
  const std::size_t disksPerUser;
  // Shared by the secure worker (key agreement) and the disks' control workers (new headers);
  // every draw is serialised inside.
  crypto::DriverRandom random;
  crypto::DhGroup dhGroup;
  // The open delay of every container the disks' control workers tried to open; it lives as long
  // as the driver is loaded.
  OpenDelayTable openDelays;
  bool linkCreated = false;
  // Pending IOCTL_CTL_WAIT_EVENT requests, oldest first, each with its queueing tick in
  // driverContext[kContextQueuedTick].
  kernel::RequestQueue waiters;
  // The disk interface notifications of the mount manager; 0 when there is none.
  std::uint64_t interfaceRegistration = 0;
};

// The control state of a device when it is the live control device, else nullptr.
ControlDeviceState* liveControl(kernel::DeviceObject& device);

}  // namespace quor::driver
