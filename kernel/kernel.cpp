/*
 * Keeps the loaded drivers and moves requests between callers and driver dispatch routines. Opens,
 * closes and synchronous I/O pass through sendAndWait, which hooks the request's completion and
 * then hands it to callDriver. An atomic handle count and a delete-pending flag on the device
 * decide when its driver lets go of it: whichever of deleteDevice, closeHandle or a failed
 * openDevice finds both conditions met calls releaseDevice. The kernel's lock guards the driver
 * list and the two path resolvers, and is not held while driver code or a resolver runs.
 */
#include "kernel/kernel.h"

#include <algorithm>

#include "kernel/file.h"
#include "kernel/strings.h"
#include "kernel/sync.h"

namespace quor::kernel {

// FileShareTable is only forward-declared in the header, so the constructor and destructor are
// defined here, where the type is complete.
Kernel::Kernel() : shares_(std::make_unique<FileShareTable>()) {}

Kernel::~Kernel() {
  // drivers() returns a copy of the list, which matters because unloadDriver takes the lock and
  // erases from the list itself. Drivers that it had to keep for open devices are destroyed by the
  // clear() below.
  for (DriverObject* driver : drivers()) unloadDriver(*driver);
  std::lock_guard lock(lock_);
  drivers_.clear();
}

NtStatus Kernel::loadDriver(std::string_view name, const DriverEntry& entry, DriverObject** loaded) {
  auto driver = std::make_unique<DriverObject>(*this, "\\Driver\\" + std::string(name));
  DriverObject* raw = driver.get();
  {
    std::lock_guard lock(lock_);
    // The driver is listed before its entry runs, so unloadDriver can find and drop it if the
    // entry fails. The raw pointer stays valid after the move because the list holds the object
    // through a unique_ptr.
    drivers_.push_back(std::move(driver));
  }
  NtStatus status = entry(*raw);
  if (!ntSuccess(status)) {
    // A driver whose entry failed must not have its unload routine called; clearing it leaves
    // unloadDriver with just the device clean-up and the removal from the list.
    raw->unload = nullptr;
    unloadDriver(*raw);
    return status;
  }
  if (loaded) *loaded = raw;
  return status;
}

void Kernel::unloadDriver(DriverObject& driver) {
  // The exchange empties the field before the call, so a second unloadDriver on a driver kept for
  // its open devices does not run the routine again.
  if (auto unload = std::exchange(driver.unload, nullptr)) unload(driver);
  for (auto& device : driver.devices()) {
    if (!device->deletePending()) deleteDevice(*device);
  }
  std::unique_ptr<DriverObject> dropped;
  {
    std::lock_guard lock(lock_);
    auto it = std::find_if(drivers_.begin(), drivers_.end(), [&](const auto& d) { return d.get() == &driver; });
    if (it == drivers_.end()) return;
    // Devices still held open keep a reference to their driver; the object lives until the
    // kernel goes away.
    {
      // The driver's device lock nests inside the kernel's lock here; code that needs both must
      // take them in this order or risk a deadlock.
      std::lock_guard devicesLock(driver.devicesLock_);
      if (!driver.devices_.empty()) return;
    }
    // Moved out so that the driver object is destroyed on return, after the kernel's lock has been
    // released.
    dropped = std::move(*it);
    drivers_.erase(it);
  }
}

std::vector<DriverObject*> Kernel::drivers() const {
  std::lock_guard lock(lock_);
  std::vector<DriverObject*> result;
  for (const auto& d : drivers_) result.push_back(d.get());
  return result;
}

NtStatus Kernel::createDevice(DriverObject& driver, std::string_view name, std::uint32_t deviceType,
                              std::uint32_t characteristics, bool exclusive, std::unique_ptr<DeviceExtension> extension,
                              std::shared_ptr<DeviceObject>* device) {
  std::shared_ptr<DeviceObject> created(
      new DeviceObject(driver, std::string(name), deviceType, characteristics, exclusive, std::move(extension)));
  if (!name.empty()) {
    // A rejected name ends the call before the device joins the driver's list, so no entry is left
    // there to undo.
    NtStatus status = objects_.insertDevice(name, created);
    if (!ntSuccess(status)) return status;
  }
  {
    std::lock_guard lock(driver.devicesLock_);
    driver.devices_.push_back(created);
  }
  if (device) *device = std::move(created);
  return STATUS_SUCCESS;
}

void Kernel::deleteDevice(DeviceObject& device) {
  // The flag is raised before the handle count is read, while closeHandle lowers the count before
  // reading the flag. A delete and a last close that overlap therefore cannot both miss the
  // release; if both reach it, the second finds nothing in the list.
  if (device.deletePending_.exchange(true)) return;
  if (!device.name().empty()) objects_.removeDevice(device.name(), &device);
  if (device.openHandles() == 0) releaseDevice(device);
}

void Kernel::releaseDevice(DeviceObject& device) {
  DriverObject& driver = device.driver();
  std::shared_ptr<DeviceObject> keep;
  {
    std::lock_guard lock(driver.devicesLock_);
    auto it =
        std::find_if(driver.devices_.begin(), driver.devices_.end(), [&](const auto& d) { return d.get() == &device; });
    if (it == driver.devices_.end()) return;
    // Holds the reference until the function returns, so if it is the last one, the device is
    // destroyed outside the driver's device lock.
    keep = std::move(*it);
    driver.devices_.erase(it);
  }
}

NtStatus Kernel::openDevice(std::string_view name, const Requestor& requestor, std::shared_ptr<FileObject>* file) {
  std::shared_ptr<DeviceObject> device;
  std::string remaining;
  NtStatus status = objects_.lookupDevice(name, &device, &remaining);
  if (!ntSuccess(status)) return status;
  if (device->deletePending()) return STATUS_DELETE_PENDING;
  // Only user-mode requestors are checked against the device's access rule; kernel-mode opens skip
  // it.
  if (requestor.mode == RequestorMode::User && !device->grantsAccess(requestor.user)) return STATUS_ACCESS_DENIED;
  if (device->flags() & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
  // An exclusive device admits one handle; the count is taken before IRP_MJ_CREATE is sent.
  std::uint32_t previous = device->openHandles_.fetch_add(1);
  // fetch_add returns the count before this open: the first open sees 0 and goes on, a second sees
  // 1, takes its increment back and is denied.
  if (device->exclusive() && previous > 0) {
    device->openHandles_.fetch_sub(1);
    return STATUS_ACCESS_DENIED;
  }
  std::shared_ptr<FileObject> opened(new FileObject(device, requestor, remaining));
  RequestResult result = sendAndWait(opened, Request::create());
  if (!ntSuccess(result.status)) {
    // A failed create gets no matching close request, so its count is given back here. If the
    // device was deleted while the create ran and this was the last handle, nobody else would
    // release it.
    if (device->openHandles_.fetch_sub(1) == 1 && device->deletePending()) releaseDevice(*device);
    return result.status;
  }
  *file = std::move(opened);
  return STATUS_SUCCESS;
}

void Kernel::closeHandle(const std::shared_ptr<FileObject>& file) {
  {
    std::lock_guard lock(file->lock_);
    // Closing twice is harmless: only the first call gets past this flag, so the handle count
    // drops once per file.
    if (file->closed_) return;
    file->closed_ = true;
  }
  file->cancelOutstanding();
  {
    std::unique_lock lock(file->lock_);
    // Entries whose request object no longer exists are dropped before each test, so they cannot
    // hold up the close. The close request is sent only when no live request is left.
    file->drained_.wait(lock, [&] {
      file->outstanding_.erase(std::remove_if(file->outstanding_.begin(), file->outstanding_.end(),
                                              [](const std::weak_ptr<Request>& w) { return w.expired(); }),
                               file->outstanding_.end());
      return file->outstanding_.empty();
    });
  }
  auto close = Request::close();
  close->setRequestor(file->requestor());
  close->setFileObject(file);
  sendAndWait(file->device(), close);
  DeviceObject& device = file->device();
  // The close request's result is ignored: the handle counts as closed even if the driver fails
  // it.
  if (device.openHandles_.fetch_sub(1) == 1 && device.deletePending()) releaseDevice(device);
}

NtStatus Kernel::callDriver(DeviceObject& device, const std::shared_ptr<Request>& request) {
  request->setDevice(&device);
  // Opening and closing are not I/O of the handle: CancelIo does not reach them, and the close
  // must not count itself as outstanding.
  MajorFunction major = request->majorFunction();
  FileObject* file = request->fileObject();
  if (file != nullptr && major != MajorFunction::Create && major != MajorFunction::Close) {
    file->track(request);
    auto user = request->takeCompletionRoutine();
    // Tracking starts before dispatch, since the routine may complete the request before it
    // returns. The wrapper untracks first and then runs the caller's routine, so a sendAndWait
    // caller wakes up with the request already off the file's list.
    request->setCompletionRoutine([file, user = std::move(user)](Request& done) {
      file->untrack(&done);
      if (user) user(done);
    });
  }
  const auto& routine = device.driver().majorFunction[static_cast<std::size_t>(request->majorFunction())];
  NtStatus status;
  if (routine) {
    status = routine(device, *request);
  } else {
    status = STATUS_INVALID_DEVICE_REQUEST;
    request->complete(status);
  }
  // Completes a request that the routine merely answered, say by returning STATUS_SUCCESS. One
  // that is pending belongs to the driver until it completes it, and one already completed, as in
  // the branch without a routine, must not be completed twice.
  if (status != STATUS_PENDING && !request->isPending() && !request->isCompleted()) request->complete(status);
  return status;
}

NtStatus Kernel::callDriver(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Request>& request) {
  request->setRequestor(file->requestor());
  request->setFileObject(file);
  return callDriver(file->device(), request);
}

namespace {

// Chains onto the request's completion routine, runs `send`, blocks until completion and then
// copies out the result. The hook must be in place before `send`, because a driver may complete
// the request inside that call. Any routine the caller had set still runs, before the waiter is
// woken.
RequestResult waitFor(const std::shared_ptr<Request>& request, const std::function<void()>& send) {
  Event done(EventType::Notification);
  auto user = request->takeCompletionRoutine();
  request->setCompletionRoutine([&done, user = std::move(user)](Request& r) {
    if (user) user(r);
    done.set();
  });
  send();
  done.wait();
  RequestResult result;
  result.status = request->status();
  result.information = request->information();
  if (!ntError(result.status)) {
    std::size_t limit =
        request->majorFunction() == MajorFunction::DeviceControl ? request->outputLength() : request->buffer().size();
    // The driver's byte count is not taken at face value: with information 100, an output length
    // of 8 and a 64-byte buffer, n is 8. For a write the count tells how much was written, so no
    // bytes are copied back.
    std::size_t n = std::min<std::uint64_t>(result.information, std::min(limit, request->buffer().size()));
    if (request->majorFunction() != MajorFunction::Write) {
      result.output.assign(request->buffer().begin(), request->buffer().begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return result;
}

}  // namespace

// The status callDriver returns is also the request's own, which waitFor reads once it completes.
RequestResult Kernel::sendAndWait(DeviceObject& device, const std::shared_ptr<Request>& request) {
  return waitFor(request, [&] { (void)callDriver(device, request); });
}

RequestResult Kernel::sendAndWait(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Request>& request) {
  return waitFor(request, [&] { (void)callDriver(file, request); });
}

RequestResult Kernel::deviceControl(DeviceObject& device, std::uint32_t code, std::span<const std::uint8_t> input,
                                    std::uint32_t outputLength) {
  return sendAndWait(device, Request::deviceControl(code, input, outputLength));
}

void Kernel::setDrivePathResolver(DrivePathResolver resolver) {
  std::lock_guard lock(lock_);
  driveResolver_ = std::move(resolver);
}

void Kernel::setDevicePathResolver(DevicePathResolver resolver) {
  std::lock_guard lock(lock_);
  deviceResolver_ = std::move(resolver);
}

NtStatus Kernel::deviceToPosixPath(std::string_view nativePath, std::string_view rest, std::string* posixPath) const {
  // Object names never hold a '/': this is a POSIX path that is not absolute.
  if (rest.find('/') != std::string_view::npos) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::shared_ptr<DeviceObject> device;
  std::string remaining;
  NtStatus status = objects_.lookupDevice(nativePath, &device, &remaining);
  if (!ntSuccess(status)) return status;
  // A raw device has no files below it.
  if (!remaining.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  DevicePathResolver resolver;
  {
    std::lock_guard lock(lock_);
    // Copied so that the call below runs without the lock, which is not recursive: a resolver may
    // then call back into methods that take it.
    resolver = deviceResolver_;
  }
  if (!resolver || !resolver(*device, posixPath)) return STATUS_OBJECT_PATH_NOT_FOUND;
  return STATUS_SUCCESS;
}

NtStatus Kernel::nativeToPosixPath(std::string_view nativePath, std::string* posixPath) const {
  constexpr std::string_view prefix = "\\??\\";
  // A bare prefix is refused too, which guarantees that rest[0] below exists.
  if (nativePath.size() <= prefix.size() || nativePath.substr(0, prefix.size()) != prefix) {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  std::string_view rest = nativePath.substr(prefix.size());
  // A POSIX path ends at the first NUL when passed as a C string, so an embedded one would
  // silently name a different file.
  if (rest.find('\0') != std::string_view::npos) return STATUS_OBJECT_NAME_INVALID;
  if (rest[0] == '/') {
    *posixPath = std::string(rest);
    return STATUS_SUCCESS;
  }
  // "C:" and "C:\dir" are drive forms, but "C:dir" is not and gets looked up as an object name.
  bool driveForm = rest.size() >= 2 && rest[1] == ':' &&
                   ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                   (rest.size() == 2 || rest[2] == '\\');
  if (!driveForm) return deviceToPosixPath(nativePath, rest, posixPath);
  DrivePathResolver resolver;
  {
    std::lock_guard lock(lock_);
    resolver = driveResolver_;
  }
  char letter = upcaseAscii(rest.substr(0, 1))[0];
  if (!resolver || !resolver(letter, rest.substr(2), posixPath)) return STATUS_OBJECT_PATH_NOT_FOUND;
  return STATUS_SUCCESS;
}

}  // namespace quor::kernel
