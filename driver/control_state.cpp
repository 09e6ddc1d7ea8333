/*
 * Shuts down the control state's workers, decides whether a device's extension is a live control
 * state or disk by back-pointer and signature, and wipes secure requests as they complete.
 */
#include "crypto/wipe.h"
#include "driver/control_state.h"
#include "driver/disk_state.h"
#include "protocol/driver_requests.h"

namespace quor::driver {

using namespace quor::kernel;

ControlState::ControlState(DriverObject& driver) : driver_(driver) {}

ControlState::~ControlState() {
  controlWorker.shutdown();
  secureWorker.shutdown();
  secureWorker.clearSessions();
}

ControlState* liveControl(DeviceObject& device) {
  auto* control = device.extensionAs<ControlState>();
  if (control == nullptr || control->device != &device || control->signature == 0) return nullptr;
  return control;
}

DiskState* liveDisk(DeviceObject& device) {
  auto* disk = device.extensionAs<DiskState>();
  // A disk whose signature is 0, which countDeletedDisks counts as deleted, is refused here even
  // while its device remains listed.
  if (disk == nullptr || disk->device != &device || disk->signature != kDiskSignature) return nullptr;
  return disk;
}

void completeSecure(Request& request, NtStatus status, std::uint64_t information) {
  crypto::secureWipe(request.buffer().data(), request.buffer().size());
  request.complete(status, information);
}

}  // namespace quor::driver
