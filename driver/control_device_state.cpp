// The control device's state: starting and stopping its workers, and finding the live one.
#include "driver/control_device_state.h"

namespace quor::driver {

using namespace quor::kernel;

ControlDeviceState::ControlDeviceState(DriverObject& driver) : driver_(driver) {}

ControlDeviceState::~ControlDeviceState() {
  controlWorker.shutdown();
  secureWorker.shutdown();
  secureWorker.clearSessions();
}

ControlDeviceState* liveControl(DeviceObject& device) {
  auto* control = device.extensionAs<ControlDeviceState>();
  if (control == nullptr || control->device != &device || control->signature == 0) return nullptr;
  return control;
}

}  // namespace quor::driver
