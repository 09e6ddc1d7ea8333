// The control device's state: starting and stopping its workers, and finding the live one.
#include "driver/control_device_state.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quor::driver {

using namespace quor::kernel;

namespace {

constexpr std::size_t kDefaultDisksPerUser = 64;

std::size_t disksPerUserSetting() {
  const char* text = std::getenv("QUORVANE_DISKS_PER_USER");
  if (text == nullptr) return kDefaultDisksPerUser;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto parsed = std::from_chars(text, end, value);
  // The whole text must be one positive decimal number that fits; "8x", "-1", "0", an empty text
  // or an overflowing one all give the default.
  return parsed.ec == std::errc() && parsed.ptr == end && value > 0 ? value : kDefaultDisksPerUser;
}

}  // namespace

ControlDeviceState::ControlDeviceState(DriverObject& driver) : driver_(driver), disksPerUser(disksPerUserSetting()) {}

ControlDeviceState::~ControlDeviceState() {
  // Both workers are shut down before the sessions are cleared and before the members they reach
  // through this object are destroyed.
  controlWorker.shutdown();
  secureWorker.shutdown();
  secureWorker.clearSessions();
}

ControlDeviceState* liveControl(DeviceObject& device) {
  auto* control = device.extensionAs<ControlDeviceState>();
  // The signature starts at 0, so a state that has not been given one does not count as live.
  if (control == nullptr || control->device != &device || control->signature == 0) return nullptr;
  return control;
}

}  // namespace quor::driver
