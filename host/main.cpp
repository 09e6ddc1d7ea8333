// The driver host program: the kernel layer with the storage driver in it, which follows its
// program file to a new driver once no storage is open.
#include "base/byte_order.h"
#include "driver/driver_entry.h"
#include "host/host_main.h"
#include "protocol/driver_requests.h"

namespace {

// The driver is idle when its control device lists no disk.
bool noStorageOpen(quor::kernel::Kernel& kernel) {
  namespace requests = quor::driver::requests;
  std::shared_ptr<quor::kernel::DeviceObject> control;
  if (!quor::kernel::ntSuccess(kernel.objects().lookupDevice(requests::kControlDeviceName, &control))) return false;
  const quor::kernel::RequestResult listed =
      kernel.deviceControl(*control, requests::IOCTL_CTL_LIST_DISKS, {}, requests::kDiskListMinimum);
  return quor::kernel::ntSuccess(listed.status) && listed.output.size() >= 4 &&
         quor::base::loadLe<std::uint32_t>(listed.output.data()) == 0;
}

}  // namespace

int main(int argc, char** argv) { return quor::host::runHost(argc, argv, quor::driver::driverEntry, noStorageOpen); }
