// A driver host whose control device answers version 3.1: a driver of another major version.
#include <cstring>

#include "host/host_main.h"
#include "kernel/kernel.h"

namespace {

using namespace quor::kernel;

constexpr std::uint32_t kGetVersion = 0x83836014;

// Each step hands its failure status back at once, so the handlers are set only once both the
// device and its link exist. The order of flags, handlers and the final success leaves a device
// that can be opened, closed and asked for its version.
[[nodiscard]] NtStatus oldDriverEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.createDevice(driver, "\\Device\\QuorvaneCtl", FILE_DEVICE_UNKNOWN, 0, false,
                                        std::make_unique<DeviceExtension>(), &device);
  if (!ntSuccess(status)) return status;
  status = kernel.objects().createSymbolicLink("\\DosDevices\\QuorvaneCtl", "\\Device\\QuorvaneCtl");
  if (!ntSuccess(status)) return status;
  device->setFlags(DO_BUFFERED_IO);
  device->clearFlags(DO_DEVICE_INITIALIZING);
  // Create and Close share this handler, which completes the request with the same status it
  // returns.
  const auto succeed = [](DeviceObject&, Request& r) {
    r.complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  };
  driver.setDispatch(MajorFunction::Create, succeed);
  driver.setDispatch(MajorFunction::Close, succeed);
  // One control code is answered. Any other code, or an output buffer under the 8 bytes copied
  // below, gets STATUS_INVALID_DEVICE_REQUEST, and the length test keeps the copy inside the
  // caller's buffer.
  driver.setDispatch(MajorFunction::DeviceControl, [](DeviceObject&, Request& r) {
    if (r.ioControlCode() != kGetVersion || r.outputLength() < 8) {
      r.complete(STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::uint8_t version[8] = {3, 0, 1, 0, 0, 0, 0, 0};
    std::memcpy(r.buffer().data(), version, sizeof version);
    r.complete(STATUS_SUCCESS, sizeof version);
    return STATUS_SUCCESS;
  });
  driver.unload = [](DriverObject& drv) {
    (void)drv.kernel().objects().deleteSymbolicLink("\\DosDevices\\QuorvaneCtl");  // unloading: no answer
    for (auto& d : drv.devices()) drv.kernel().deleteDevice(*d);
  };
  return STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) { return quor::host::runHost(argc, argv, oldDriverEntry); }
