// Driver objects, device objects and file objects (one per open handle).
#pragma once

#include <array>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/ntstatus.h"
#include "kernel/request.h"
#include "kernel/security.h"

namespace quor::kernel {

class Kernel;
class DriverObject;

// Device types.
inline constexpr std::uint32_t FILE_DEVICE_DISK = 0x00000007;
inline constexpr std::uint32_t FILE_DEVICE_FILE_SYSTEM = 0x00000009;
inline constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr std::uint32_t FILE_DEVICE_MASS_STORAGE = 0x0000002D;
// Characteristics.
inline constexpr std::uint32_t FILE_REMOVABLE_MEDIA = 0x00000001;
inline constexpr std::uint32_t FILE_READ_ONLY_DEVICE = 0x00000002;
inline constexpr std::uint32_t FILE_DEVICE_SECURE_OPEN = 0x00000100;
// Flags.
inline constexpr std::uint32_t DO_BUFFERED_IO = 0x00000004;
inline constexpr std::uint32_t DO_EXCLUSIVE = 0x00000008;
inline constexpr std::uint32_t DO_DIRECT_IO = 0x00000010;
inline constexpr std::uint32_t DO_DEVICE_INITIALIZING = 0x00000080;

// Base of every device extension; the driver derives its control and disk states from it.
class DeviceExtension {
 public:
  virtual ~DeviceExtension() = default;
};

class DeviceObject : public std::enable_shared_from_this<DeviceObject> {
 public:
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  DriverObject& driver() const { return driver_; }
  // The name given at creation ("\Device\QuorvaneCtl"); empty for an unnamed device.
  const std::string& name() const { return name_; }
  std::uint32_t deviceType() const { return type_; }
  bool exclusive() const { return exclusive_; }

  std::uint32_t characteristics() const { return characteristics_.load(); }
  void setCharacteristics(std::uint32_t bits) { characteristics_ |= bits; }
  void clearCharacteristics(std::uint32_t bits) { characteristics_ &= ~bits; }
  std::uint32_t flags() const { return flags_.load(); }
  void setFlags(std::uint32_t bits) { flags_ |= bits; }
  void clearFlags(std::uint32_t bits) { flags_ &= ~bits; }
  // An alignment mask (0: bytes, 511: sectors) that transfers to this device must respect.
  std::uint32_t alignmentRequirement() const { return alignment_.load(); }
  void setAlignmentRequirement(std::uint32_t mask) { alignment_ = mask; }

  DeviceExtension* extension() const { return extension_.get(); }
  template <class T>
  T* extensionAs() const {
    return dynamic_cast<T*>(extension_.get());
  }
  // Destroys the extension; the device object lives on until its last handle closes.
  void releaseExtension() { extension_.reset(); }

  // Access: by default every local user may open the device; once restricted, only that user and
  // root may (the creator's access entry of a disk).
  void restrictToUser(uid_t uid);
  std::optional<uid_t> restrictedUser() const;
  bool grantsAccess(const UserIdentity& user) const;

  std::uint32_t openHandles() const { return openHandles_.load(); }
  // Deleted by its driver; gone from the namespace, waiting for its last handle.
  bool deletePending() const { return deletePending_.load(); }

 private:
  friend class Kernel;
  DeviceObject(DriverObject& driver, std::string name, std::uint32_t type, std::uint32_t characteristics,
               bool exclusive, std::unique_ptr<DeviceExtension> extension);

  DriverObject& driver_;
  const std::string name_;
  const std::uint32_t type_;
  const bool exclusive_;
  std::atomic<std::uint32_t> characteristics_;
  std::atomic<std::uint32_t> flags_{DO_DEVICE_INITIALIZING};
  std::atomic<std::uint32_t> alignment_{0};
  std::unique_ptr<DeviceExtension> extension_;
  mutable std::mutex accessLock_;
  std::optional<uid_t> restrictedUser_;
  std::atomic<std::uint32_t> openHandles_{0};
  std::atomic<bool> deletePending_{false};
};

class DriverObject {
 public:
  // Returns STATUS_PENDING after marking the request pending, or the status it completed with.
  using DispatchRoutine = std::function<NtStatus(DeviceObject&, Request&)>;
  using UnloadRoutine = std::function<void(DriverObject&)>;

  DriverObject(Kernel& kernel, std::string name) : kernel_(kernel), name_(std::move(name)) {}
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;

  Kernel& kernel() const { return kernel_; }
  const std::string& name() const { return name_; }

  // Indexed by MajorFunction; empty entries answer STATUS_INVALID_DEVICE_REQUEST.
  std::array<DispatchRoutine, kMajorFunctionCount> majorFunction;
  void setDispatch(MajorFunction major, DispatchRoutine routine) {
    majorFunction[static_cast<std::size_t>(major)] = std::move(routine);
  }
  UnloadRoutine unload;

  // The driver's device objects, newest first; a deleted device stays listed until its last
  // handle closes.
  std::vector<std::shared_ptr<DeviceObject>> devices() const;

 private:
  friend class Kernel;
  Kernel& kernel_;
  const std::string name_;
  mutable std::mutex devicesLock_;
  std::vector<std::shared_ptr<DeviceObject>> devices_;
};

// One open handle to a device. Requests sent through it are tracked, so that closing the handle
// (or a CancelIo) can cancel what is still outstanding.
class FileObject : public std::enable_shared_from_this<FileObject> {
 public:
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  DeviceObject& device() const { return *device_; }
  const std::shared_ptr<DeviceObject>& devicePtr() const { return device_; }
  const Requestor& requestor() const { return requestor_; }
  // What followed the device's name in the opened path (usually empty).
  const std::string& fileName() const { return fileName_; }

  // For the driver: per-handle state it wants to attach.
  std::shared_ptr<void> driverContext;

  // Cancels every request sent through this handle that has not completed yet.
  void cancelOutstanding();
  std::size_t outstandingCount() const;

 private:
  friend class Kernel;
  FileObject(std::shared_ptr<DeviceObject> device, Requestor requestor, std::string fileName)
      : device_(std::move(device)), requestor_(std::move(requestor)), fileName_(std::move(fileName)) {}

  void track(const std::shared_ptr<Request>& request);
  void untrack(const Request* request);

  std::shared_ptr<DeviceObject> device_;
  Requestor requestor_;
  std::string fileName_;
  mutable std::mutex lock_;
  std::condition_variable drained_;
  std::vector<std::weak_ptr<Request>> outstanding_;
  bool closed_ = false;
};

}  // namespace quor::kernel
