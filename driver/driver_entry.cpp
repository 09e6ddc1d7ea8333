// Entry, unload and the dispatch routines: every request is checked against the device it was
// sent to and routed to the dispatcher or worker that serves it.
#include "driver/driver_entry.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "crypto/dh.h"
#include "crypto/sector_cipher.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_dispatch.h"
#include "driver/disk_state.h"
#include "driver/driver_context.h"
#include "driver/request_context.h"
#include "driver/log_writer.h"
#include "protocol/driver_requests.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/strings.h"
#include "kernel/sync.h"
#include "base/utf16.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

crypto::DriverRandom::SeedWords seedWords() {
  const std::uint64_t counter = performanceCounter();
  const std::uint64_t ticks = tickCount();
  const std::uint64_t interrupt = interruptTime();
  return {static_cast<std::uint32_t>(counter),   static_cast<std::uint32_t>(counter >> 32),
          static_cast<std::uint32_t>(ticks),     static_cast<std::uint32_t>(ticks >> 32),
          static_cast<std::uint32_t>(interrupt), static_cast<std::uint32_t>(interrupt >> 32),
          static_cast<std::uint32_t>(getpid()),  static_cast<std::uint32_t>(syscall(SYS_gettid))};
}

// The control device's own checks and immediate answers; everything else is queued.
[[nodiscard]] NtStatus dispatchControl(ControlDeviceState& control, Request& request) {
  const std::uint32_t code = request.ioControlCode();
  const std::uint32_t in = request.inputLength();
  const std::uint32_t out = request.outputLength();
  const std::uint8_t* p = request.buffer().data();
  auto countedNameOk = [&] { return in >= 8 && in >= 2 + std::size_t{base::loadLe<std::uint16_t>(p)}; };
  auto probeInputOk = [&] {
    return in >= VolumeProbeRecord::kMinimum &&
           in >= VolumeProbeRecord::kFixedPart +
                     std::size_t{base::loadLe<std::uint16_t>(p + VolumeProbeRecord::kPathLength)};
  };
  switch (code) {
    case IOCTL_CTL_GET_VERSION: {
      if (out < kDriverVersionSize) return finish(request, STATUS_BUFFER_TOO_SMALL);
      std::uint8_t* o = request.buffer().data();
      base::storeLe<std::uint16_t>(o, QUOR_VERSION_MAJOR);
      base::storeLe<std::uint16_t>(o + 2, QUOR_VERSION_MINOR);
      base::storeLe<std::uint16_t>(o + 4, QUOR_VERSION_BUILD);
      base::storeLe<std::uint16_t>(o + 6, QUOR_VERSION_REVISION);
      return finish(request, STATUS_SUCCESS, kDriverVersionSize);
    }
    case IOCTL_CTL_LIST_DISKS:
      if (out < kDiskListMinimum) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_PROBE_VOLUME:
      if (!probeInputOk()) return finish(request, STATUS_INVALID_PARAMETER);
      if (out < 1) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_READ_USER_DATA:
      if (!probeInputOk()) return finish(request, STATUS_INVALID_PARAMETER);
      if (out < volume::kMaxUserData) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_READ_VOLUME_ID:
      if (!probeInputOk()) return finish(request, STATUS_INVALID_PARAMETER);
      if (out < 16) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_COUNT_DELETED_DISKS:
    case IOCTL_CTL_REMOVE_ALL_DISKS:
      if (out < 4) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_CREATE_DISK:
      if (out < 8) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_CTL_REMOVE_DISK:
      // Its payload is checked once the secure worker has unwrapped it.
      return control.secureWorker.submit(request.shared_from_this());
    case IOCTL_CTL_WAIT_EVENT:
      if (out < kDiskEventMinimum) return finish(request, STATUS_BUFFER_TOO_SMALL);
      request.driverContext[kContextQueuedTick] = tickCount();
      return control.waiters.insert(request.shared_from_this());
    case IOCTL_CTL_INVALIDATE_VOLUME:
      if (!countedNameOk()) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_CTL_GET_DEVICE_SIZE:
      if (out < 8) return finish(request, STATUS_BUFFER_TOO_SMALL);
      if (!countedNameOk()) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_CTL_LIST_DISK_INTERFACES:
      break;
    default:
      return finish(request, STATUS_NOT_SUPPORTED);
  }
  return control.controlWorker.submit(request.shared_from_this());
}

[[nodiscard]] NtStatus dispatchCreateClose(DriverContext& context, DeviceObject& device, Request& request) {
  DriverContext::ControlAccess access(context);
  ControlDeviceState* control = access.get();
  const bool closing = request.majorFunction() == MajorFunction::Close;
  if (control == nullptr) {
    // After unload only the handles that were still open can reach the driver; their sessions
    // are gone already.
    return finish(request, closing ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
  }
  if (closing && liveControl(device) != nullptr && request.fileObjectPtr() != nullptr) {
    control->controlWorker.queueCreatorClosed(request.fileObjectPtr());
  }
  return control->secureWorker.submit(request.shared_from_this(), closing ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
}

[[nodiscard]] NtStatus dispatchTransfer(DriverContext& context, DeviceObject& device, Request& request) {
  DriverContext::ControlAccess access(context);
  if (access.get() == nullptr) return finish(request, STATUS_NO_SUCH_DEVICE);
  if (liveControl(device) != nullptr) return finish(request, STATUS_NOT_SUPPORTED);
  if (DiskState* disk = liveDisk(device)) return dispatchDiskTransfer(*disk, request);
  return finish(request, STATUS_NO_SUCH_DEVICE);
}

[[nodiscard]] NtStatus dispatchFlush(DriverContext& context, DeviceObject& device, Request& request) {
  DriverContext::ControlAccess access(context);
  if (access.get() == nullptr) return finish(request, STATUS_NO_SUCH_DEVICE);
  if (liveControl(device) != nullptr) return finish(request, STATUS_SUCCESS);
  if (DiskState* disk = liveDisk(device)) return dispatchDiskFlush(*disk, request);
  return finish(request, STATUS_NO_SUCH_DEVICE);
}

[[nodiscard]] NtStatus dispatchDeviceControl(DriverContext& context, DeviceObject& device, Request& request) {
  DriverContext::ControlAccess access(context);
  ControlDeviceState* control = access.get();
  if (control == nullptr) return finish(request, STATUS_NO_SUCH_DEVICE);
  ControlDeviceState* asControl = liveControl(device);
  DiskState* disk = asControl == nullptr ? liveDisk(device) : nullptr;
  if (asControl == nullptr && disk == nullptr) return finish(request, STATUS_NO_SUCH_DEVICE);
  if (request.ioControlCode() == IOCTL_CTL_KEY_AGREEMENT)
    return control->secureWorker.submit(request.shared_from_this());
  if (asControl != nullptr) return dispatchControl(*asControl, request);
  return dispatchDiskControl(*disk, device, request);
}

// Undoes the entry from step 2 on; also the unload. Disks still present are torn down as well:
// their workers must not outlive the driver code they run.
void teardownControl(ControlDeviceState& control) {
  Kernel& kernel = control.kernel();
  // Deleting the device may drop the kernel's last reference to it, and with it this state.
  std::shared_ptr<DeviceObject> keep = control.device != nullptr ? control.device->shared_from_this() : nullptr;
  if (control.interfaceRegistration != 0) {
    if (mount::MountManager* manager = mount::MountManager::of(kernel)) {
      manager->unregisterInterfaceNotification(control.interfaceRegistration);
    }
    control.interfaceRegistration = 0;
  }
  control.waiters.completeAll(STATUS_CANCELLED);
  control.controlWorker.shutdown();
  control.secureWorker.shutdown();
  control.secureWorker.clearSessions();
  for (const auto& device : control.driver().devices()) {
    if (DiskState* disk = liveDisk(*device)) {
      (void)disk->close(UnsavedData::Discard);  // closed, or closed already
      disk->teardown();
    }
  }
  if (control.linkCreated) {
    (void)kernel.objects().deleteSymbolicLink(kControlLinkName);  // unloading: gone either way
    control.linkCreated = false;
  }
  if (control.device != nullptr) kernel.deleteDevice(*control.device);
  control.signature = 0;
}

// The one line the driver logs: which implementation of the sector cipher this run uses (table,
// AES-NI or VAES), so that a slow drive can be told from a machine without AES instructions.
void logSectorCipher(LogWriterSlot& log) {
  LogWriter* writer = log.get();
  if (writer == nullptr) return;
  writer->queueLine(std::string("Sector cipher: ") + crypto::describe(crypto::activeAesPath()));
  writer->writeQueued();
}

// Key material lives in pool blocks that are locked in memory and left out of core dumps; where
// the system refuses that (no CAP_IPC_LOCK and a small RLIMIT_MEMLOCK), the keys still work but
// may reach swap or a dump, and the log says so once per run.
void logKeyMemoryRefusals(Kernel& kernel, LogWriterSlot& log) {
  kernel.pool().setSecretRefusalObserver([&log](const std::string& reason) {
    LogWriter* writer = log.get();
    if (writer == nullptr) return;
    writer->queueLine("Key memory: not protected from swap or core dumps (" + reason + ")");
    writer->writeQueued();
  });
}

void stopLog(Kernel& kernel, LogWriterSlot& log) {
  kernel.pool().setSecretRefusalObserver({});
  log.stop();
}

}  // namespace

[[nodiscard]] NtStatus driverEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  auto context = std::make_shared<DriverContext>(driver);

  NtStatus status = context->log.start(kernel, defaultLogPath());
  if (!ntSuccess(status)) return status;
  logSectorCipher(context->log);
  logKeyMemoryRefusals(kernel, context->log);

  std::shared_ptr<DeviceObject> device;
  status = kernel.createDevice(driver, kControlDeviceName, kControlDeviceType, 0, false,
                               std::make_unique<ControlDeviceState>(driver), &device);
  if (!ntSuccess(status)) {
    stopLog(kernel, context->log);
    return status;
  }
  ControlDeviceState& control = *device->extensionAs<ControlDeviceState>();
  control.device = device.get();
  auto fail = [&](NtStatus failure) {
    context->setControl(nullptr);
    teardownControl(control);
    stopLog(kernel, context->log);
    return failure;
  };

  if (!control.random.seed(seedWords()) || control.dhGroup.init() != crypto::kBigOk) {
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  context->setControl(&control);
  control.signature = kControlSignature;
  device->setFlags(DO_BUFFERED_IO);

  status = kernel.objects().createSymbolicLink(kControlLinkName, kControlDeviceName);
  if (!ntSuccess(status)) return fail(status);
  control.linkCreated = true;

  status = control.controlWorker.start();
  if (ntSuccess(status)) status = control.secureWorker.start();
  if (!ntSuccess(status)) return fail(status);

  // Every present disk interface is reported at once, as an arrival.
  if (mount::MountManager* manager = mount::MountManager::of(kernel)) {
    ControlDeviceState* events = &control;
    control.interfaceRegistration = manager->registerInterfaceNotification([events](const mount::InterfaceEvent& e) {
      std::optional<std::u16string> name = base::utf8ToUtf16Strict(e.symbolicLinkName);
      if (!name) return;
      events->controlWorker.queueEvent(
          EventItem{~std::uint64_t{0}, static_cast<std::uint8_t>(e.arrival ? 1 : 0), 0, std::move(*name)});
    });
  }

  driver.setDispatch(MajorFunction::Create,
                     [context](DeviceObject& d, Request& r) { return dispatchCreateClose(*context, d, r); });
  driver.setDispatch(MajorFunction::Close,
                     [context](DeviceObject& d, Request& r) { return dispatchCreateClose(*context, d, r); });
  driver.setDispatch(MajorFunction::Read,
                     [context](DeviceObject& d, Request& r) { return dispatchTransfer(*context, d, r); });
  driver.setDispatch(MajorFunction::Write,
                     [context](DeviceObject& d, Request& r) { return dispatchTransfer(*context, d, r); });
  driver.setDispatch(MajorFunction::FlushBuffers,
                     [context](DeviceObject& d, Request& r) { return dispatchFlush(*context, d, r); });
  driver.setDispatch(MajorFunction::DeviceControl,
                     [context](DeviceObject& d, Request& r) { return dispatchDeviceControl(*context, d, r); });
  driver.unload = [context](DriverObject& unloaded) {
    ControlDeviceState* control = nullptr;
    for (const auto& d : unloaded.devices()) {
      if ((control = liveControl(*d)) != nullptr) break;
    }
    // Drives are dismounted while the driver still serves their disks, so that their file
    // systems write everything out through them; what cannot be written now never will be.
    for (const auto& d : unloaded.devices()) {
      if (DiskState* disk = liveDisk(*d)) (void)disk->close(UnsavedData::Discard);
    }
    context->setControl(nullptr);
    if (control != nullptr) teardownControl(*control);
    stopLog(unloaded.kernel(), context->log);
  };
  device->clearFlags(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

}  // namespace quor::driver
