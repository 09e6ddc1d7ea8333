/*
 * Implements the request handlers and the load and unload of a two-device test driver. driverEntry
 * creates the devices and registers the handlers; each request then goes to its handler, which
 * finds its state through the device's TestDevice extension. Apart from a parked one, a request is
 * completed inside its handler, with the same status that the handler returns. Handlers,
 * completion routines and the tests share the atomic counters in TestDevice, and tests reach those
 * of TestCtl through testDevice.
 */
#include "host_test_driver.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quor::host::test {

using namespace quor::kernel;

namespace {

[[nodiscard]] NtStatus dispatchControl(DeviceObject& device, Request& r) {
  auto* dev = device.extensionAs<TestDevice>();
  auto out = r.buffer();
  switch (r.ioControlCode()) {
    case IOCTL_TEST_ECHO: {
      // Input and output share one buffer under METHOD_BUFFERED, so the echo copies nothing and
      // only reports how much of it to return: 10 bytes in with room for 4 gives 4.
      std::uint32_t n = std::min(r.inputLength(), r.outputLength());
      r.complete(STATUS_SUCCESS, n);
      return STATUS_SUCCESS;
    }
    case IOCTL_TEST_PEND: {
      auto request = r.shared_from_this();
      // The count goes up and the routine is in place before the insert, because a queued request
      // may be completed from elsewhere at once.
      ++dev->parkedNow;
      // Wraps the routine already on the request instead of replacing it. takeCompletionRoutine
      // runs while the argument is built, so the wrapper holds the old routine and calls it last,
      // with the counters already updated.
      request->setCompletionRoutine([dev, user = request->takeCompletionRoutine()](Request& done) {
        --dev->parkedNow;
        if (done.status() == STATUS_CANCELLED) ++dev->cancelled;
        if (user) user(done);
      });
      return dev->parked.insert(request);
    }
    case IOCTL_TEST_WHOAMI: {
      if (r.outputLength() < 16) {
        r.complete(STATUS_BUFFER_TOO_SMALL);
        return STATUS_BUFFER_TOO_SMALL;
      }
      const Requestor& who = r.requestor();
      std::uint32_t words[4] = {static_cast<std::uint32_t>(who.pid), who.user.uid, who.user.gid,
                                static_cast<std::uint32_t>(who.user.groups.size())};
      std::memcpy(out.data(), words, 16);
      r.complete(STATUS_SUCCESS, 16);
      return STATUS_SUCCESS;
    }
    case IOCTL_TEST_OVERFLOW: {
      // Room for 2 bytes yields A0 A1 and a count of 2; the count goes out along with the overflow
      // status, so a caller can check that partial data arrives.
      std::uint32_t n = std::min<std::uint32_t>(r.outputLength(), 4);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
      r.complete(STATUS_BUFFER_OVERFLOW, n);
      return STATUS_BUFFER_OVERFLOW;
    }
    case IOCTL_TEST_FAIL:
      // Pairs an error status with a nonzero information value, to show how the host passes on
      // both.
      r.complete(STATUS_WRONG_PASSWORD, 3);
      return STATUS_WRONG_PASSWORD;
    default:
      r.complete(STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

[[nodiscard]] NtStatus dispatchTransfer(DeviceObject& device, Request& r) {
  auto* dev = device.extensionAs<TestDevice>();
  // An offset equal to the store size already counts as past the end, for writes as well as reads,
  // so the store never grows.
  if (r.byteOffset() < 0 || static_cast<std::uint64_t>(r.byteOffset()) >= dev->store.size()) {
    r.complete(STATUS_END_OF_FILE);
    return STATUS_END_OF_FILE;
  }
  std::size_t offset = static_cast<std::size_t>(r.byteOffset());
  // The subtraction can't wrap after the check above. A transfer of 4096 bytes starting 100 bytes
  // before the end moves 100 and reports 100.
  std::size_t n = std::min<std::size_t>(r.length(), dev->store.size() - offset);
  if (r.majorFunction() == MajorFunction::Read) {
    std::memcpy(r.buffer().data(), dev->store.data() + offset, n);
  } else {
    std::memcpy(dev->store.data() + offset, r.buffer().data(), n);
  }
  r.complete(STATUS_SUCCESS, n);
  return STATUS_SUCCESS;
}

}  // namespace

[[nodiscard]] NtStatus driverEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  for (const char* name : {"TestCtl", "TestPrivate"}) {
    std::shared_ptr<DeviceObject> device;
    NtStatus status = kernel.createDevice(driver, std::string("\\Device\\") + name, FILE_DEVICE_UNKNOWN, 0, false,
                                          std::make_unique<TestDevice>(), &device);
    if (!ntSuccess(status)) return status;
    // The restriction is set before the symbolic link gives the device its second name.
    if (std::string(name) == "TestPrivate") device->restrictToUser(kPrivateUid);
    status =
        kernel.objects().createSymbolicLink(std::string("\\DosDevices\\") + name, std::string("\\Device\\") + name);
    if (!ntSuccess(status)) return status;
    device->setFlags(DO_BUFFERED_IO);
    device->clearFlags(DO_DEVICE_INITIALIZING);
  }
  driver.setDispatch(MajorFunction::Create, [](DeviceObject& d, Request& r) {
    ++d.extensionAs<TestDevice>()->creates;
    r.complete(STATUS_SUCCESS, FILE_OPENED);
    return STATUS_SUCCESS;
  });
  driver.setDispatch(MajorFunction::Close, [](DeviceObject& d, Request& r) {
    auto* dev = d.extensionAs<TestDevice>();
    // Looks at the outstanding count before completing the close, and leaves a flag that a test
    // can read later.
    if (r.fileObject() && r.fileObject()->outstandingCount() > 0) dev->closeSawOutstanding = true;
    ++dev->closes;
    r.complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  });
  driver.setDispatch(MajorFunction::DeviceControl, dispatchControl);
  driver.setDispatch(MajorFunction::Read, dispatchTransfer);
  driver.setDispatch(MajorFunction::Write, dispatchTransfer);
  driver.setDispatch(MajorFunction::FlushBuffers, [](DeviceObject&, Request& r) {
    r.complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  });
  // Parked requests must be completed before their device is deleted, since their completion
  // routines hold a plain pointer to the extension. The close count is read before deletion for
  // the same reason. Cutting 8 characters takes "\Device\" off the name, so "\Device\TestCtl"
  // leads to the link "\DosDevices\TestCtl".
  driver.unload = [](DriverObject& drv) {
    int closes = 0;
    for (auto& d : drv.devices()) {
      auto* dev = d->extensionAs<TestDevice>();
      dev->parked.completeAll();
      closes += dev->closes;
      (void)drv.kernel().objects().deleteSymbolicLink("\\DosDevices\\" + d->name().substr(8));  // unloading: no answer
      drv.kernel().deleteDevice(*d);
    }
    if (const char* root = std::getenv("QUORVANE_ROOT")) {
      std::ofstream(std::string(root) + "/unloaded") << "closes=" << closes << "\n";
    }
  };
  return STATUS_SUCCESS;
}

// Gives null when the lookup fails, for instance before the driver is loaded. The pointer doesn't
// keep the device alive, so it must not be used after unload.
TestDevice* testDevice(Kernel& kernel) {
  std::shared_ptr<DeviceObject> device;
  if (!ntSuccess(kernel.objects().lookupDevice("\\Device\\TestCtl", &device))) return nullptr;
  return device->extensionAs<TestDevice>();
}

}  // namespace quor::host::test
