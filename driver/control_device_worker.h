// The control device's worker: disk creation, listing and removal, the probe requests, and the
// disk events it announces to the programs waiting for them.
#pragma once

#include <cstdint>
#include <string>

#include "driver/queue_worker.h"
#include "kernel/kernel.h"

namespace quor::driver {

class ControlDeviceState;

// Something that happened to a disk or a disk interface, for the control worker to process and
// announce. Kind 1 arrival, 0 removal or change; Detail 0xFF for a virtual disk.
struct EventItem {
  std::uint64_t diskNumber = ~std::uint64_t{0};
  std::uint8_t kind = 0;
  std::uint8_t detail = 0xFF;
  std::u16string name;
};

// The control worker's one queue holds the programs' requests and the event items in the order
// they came: an event is announced before any request that followed it is served, so a removal
// can never overtake the arrival it follows.
class ControlDeviceWorker final : public QueueWorker {
 public:
  explicit ControlDeviceWorker(ControlDeviceState& control) : control_(control) {}

  // Queues an event item behind everything queued so far; dropped once the worker has stopped.
  void queueEvent(const EventItem& item);
  // Queues the removal of every disk without a container that `handle` created, now that it
  // closed: a program that ends before it opens a storage leaves no disk behind.
  void queueCreatorClosed(const std::shared_ptr<kernel::FileObject>& handle);

 protected:
  void serve(kernel::Request& request) override;

 private:
  [[nodiscard]] kernel::NtStatus createDisk(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus listDisks(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus removeDisk(kernel::Request& request);
  [[nodiscard]] kernel::NtStatus removeAllDisks(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus countDeletedDisks(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus readHeaderAt(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus listDiskInterfaces(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus getDeviceSize(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus invalidateVolume(kernel::Request& request);
  void processEvent(EventItem& item);
  void removeAbandonedDisks(const std::shared_ptr<kernel::FileObject>& creator);
  // Sets Detail of an arriving disk interface: 1 when its first 4096 bytes are a volume header.
  // False when the device cannot be opened or read (the event is dropped).
  bool probeArrival(EventItem& item);

  ControlDeviceState& control_;
};

// An event item travels through the control worker's queue as a request of the driver's own with
// this code (function 0xFF, not a secure one), its buffer holding the DiskEvent record it becomes.
// The control device's dispatcher refuses the code, so no program can queue one.
inline constexpr std::uint32_t kEventItemCode = 0x838303FC;
// The removal of a closed handle's empty disks travels the same way (function 0xFE), the closed
// handle as its file object.
inline constexpr std::uint32_t kCreatorClosedCode = 0x838303F8;

// Completes every waiter queued before now with the event: a waiter queued later, or within the
// same tick, sees only later events.
void deliverEvent(ControlDeviceState& control, const EventItem& item);

}  // namespace quor::driver
