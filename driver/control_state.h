// The control device's extension and its two workers: the control worker (disk creation, listing
// and removal, the probe requests, media-change events) and the secure worker (sessions, key
// agreement, unwrapping secure requests).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "crypto/dh.h"
#include "crypto/mt19937.h"
#include "driver/log_writer.h"
#include "driver/open_delay_table.h"
#include "driver/queue_worker.h"
#include "driver/session_table.h"
#include "kernel/kernel.h"

namespace quor::driver {

class ControlState;
class DiskState;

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
class ControlWorker final : public QueueWorker {
 public:
  explicit ControlWorker(ControlState& control) : control_(control) {}

  // Queues an event item behind everything queued so far; dropped once the worker has stopped.
  void queueEvent(const EventItem& item);

 protected:
  void serve(kernel::Request& request) override;

 private:
  kernel::NtStatus createDisk(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus listDisks(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus removeDisk(kernel::Request& request);
  kernel::NtStatus removeAllDisks(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus countDeletedDisks(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus readHeaderAt(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus listDiskInterfaces(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus getDeviceSize(kernel::Request& request, std::uint64_t* information);
  kernel::NtStatus invalidateVolume(kernel::Request& request);
  void processEvent(EventItem& item);
  // Sets Detail of an arriving disk interface: 1 when its first 4096 bytes are a volume header.
  // False when the device cannot be opened or read (the event is dropped).
  bool probeArrival(EventItem& item);

  ControlState& control_;
};

// An event item travels through the control worker's queue as a request of the driver's own with
// this code (function 0xFF, not a secure one), its buffer holding the DiskEvent record it becomes.
// The control device's dispatcher refuses the code, so no program can queue one.
inline constexpr std::uint32_t kEventItemCode = 0x838303FC;

// Completes every waiter queued before now with the event: a waiter queued later, or within the
// same tick, sees only later events.
void deliverEvent(ControlState& control, const EventItem& item);

class SecureWorker final : public QueueWorker {
 public:
  explicit SecureWorker(ControlState& control);
  // Wipes and frees every session; called once the thread has stopped.
  void clearSessions() { sessions_.clear(); }

 protected:
  void serve(kernel::Request& request) override;

 private:
  kernel::NtStatus keyAgreement(kernel::Request& request, std::uint64_t* information);
  void serveSecure(kernel::Request& request);

  ControlState& control_;
  SessionTable sessions_;
};

// The driver-wide state behind the control device; the device's extension.
class ControlState final : public kernel::DeviceExtension {
 public:
  explicit ControlState(kernel::DriverObject& driver);
  ~ControlState() override;

  kernel::Kernel& kernel() const { return driver_.kernel(); }
  kernel::DriverObject& driver() const { return driver_; }

 private:
  // First, so that the workers below can reach the kernel while they are constructed.
  kernel::DriverObject& driver_;

 public:
  std::atomic<std::uint32_t> signature{0};
  kernel::DeviceObject* device = nullptr;
  ControlWorker controlWorker{*this};
  SecureWorker secureWorker{*this};
  // Touched only by the control worker; never reused while the driver is loaded.
  std::uint64_t nextDiskNumber = 0;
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

// What the dispatch routines share for one loaded instance of the driver: the pointer to its
// control state (set once initialised, cleared at unload so that late requests are refused
// instead of reaching stopped workers) and its log writer.
class DriverContext {
 public:
  explicit DriverContext(kernel::DriverObject& driver) : driver(driver) {}

  kernel::DriverObject& driver;
  LogWriterSlot log;

  // Holds the lock shared for as long as the caller queues work to the control state.
  class ControlAccess {
   public:
    explicit ControlAccess(DriverContext& context) : lock_(context.lock_), control_(context.control_) {}
    ControlState* get() const { return control_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    ControlState* control_;
  };
  void setControl(ControlState* control) {
    std::unique_lock lock(lock_);
    control_ = control;
  }

 private:
  std::shared_mutex lock_;
  ControlState* control_ = nullptr;
};

// The control state of a device when it is the live control device, else nullptr.
ControlState* liveControl(kernel::DeviceObject& device);
// The disk state of a device when it is a live disk (signature QVDS, back-pointer right).
DiskState* liveDisk(kernel::DeviceObject& device);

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

// Overwrites a secure request's buffer (it held a PIN, a password or a key) and completes it.
void completeSecure(kernel::Request& request, kernel::NtStatus status, std::uint64_t information = 0);

}  // namespace quor::driver
