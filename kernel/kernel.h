// The kernel: one per driver host (or per test). It owns the pool, the object namespace and the
// loaded drivers, and plays the I/O manager: it opens devices for programs and driver code,
// routes requests to dispatch routines, and runs synchronous requests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/device.h"
#include "protocol/ntstatus.h"
#include "kernel/object_namespace.h"
#include "kernel/pool.h"
#include "kernel/request.h"
#include "kernel/security.h"

namespace quor::kernel {

class FileShareTable;

// The outcome of a synchronous request. `output` holds the bytes the device returned: the first
// Information bytes of the system buffer (at most the output length), also for warning statuses
// such as STATUS_BUFFER_OVERFLOW, and nothing for errors.
struct RequestResult {
  NtStatus status = STATUS_UNSUCCESSFUL;
  std::uint64_t information = 0;
  std::vector<std::uint8_t> output;
};

class Kernel {
 public:
  using DriverEntry = std::function<NtStatus(DriverObject&)>;
  // Maps the drive form of a native path ("C:\dir\file" after the "\??\" prefix) to a POSIX path;
  // returns false when the letter is unknown.
  using DrivePathResolver = std::function<bool(char letter, std::string_view rest, std::string* posixPath)>;
  // Maps a device object that a native name led to (a disk interface "\??\VIDAVEZ#...", say)
  // to the POSIX path behind it: a block device node or an image file; false when it has none.
  using DevicePathResolver = std::function<bool(const DeviceObject& device, std::string* posixPath)>;

  Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  // Unloads every driver still loaded.
  ~Kernel();

  Pool& pool() { return pool_; }
  ObjectNamespace& objects() { return objects_; }
  FileShareTable& fileShares() { return *shares_; }

  // Creates a driver object named "\Driver\<name>" and runs its entry. A failing entry leaves no
  // driver behind (its devices are deleted) and its status is returned.
  [[nodiscard]] NtStatus loadDriver(std::string_view name, const DriverEntry& entry, DriverObject** driver = nullptr);
  // Runs the driver's unload routine, then deletes whatever devices it left and drops it.
  void unloadDriver(DriverObject& driver);

  // Creates a device object and enters its name (if any) in the namespace; the device starts
  // with DO_DEVICE_INITIALIZING set, which the driver clears when ready.
  [[nodiscard]] NtStatus createDevice(DriverObject& driver, std::string_view name, std::uint32_t deviceType,
                                      std::uint32_t characteristics, bool exclusive,
                                      std::unique_ptr<DeviceExtension> extension,
                                      std::shared_ptr<DeviceObject>* device);
  // Takes the device's name out of the namespace and refuses new opens. The object stays in its
  // driver's device list (with its extension) until the last handle closes.
  void deleteDevice(DeviceObject& device);

  // Opens a device by object name ("\Device\X", "\??\X", a link chain) for a requestor: checks
  // access, sends IRP_MJ_CREATE and waits for it. On success `file` is the new handle.
  [[nodiscard]] NtStatus openDevice(std::string_view name, const Requestor& requestor,
                                    std::shared_ptr<FileObject>* file);
  // Closes a handle: cancels its outstanding requests, waits for them, sends IRP_MJ_CLOSE and
  // waits for it. The device is released once its last handle is closed.
  void closeHandle(const std::shared_ptr<FileObject>& file);

  // Sends a request to a device: dispatch runs in the calling thread; the request's completion
  // routine runs when a driver completes it. A request with a file object (other than create and
  // close) is tracked by it, for cancellation. If the dispatch routine returns a status without
  // completing the request or marking it pending, the request is completed with that status.
  // Returns what the dispatch routine returned.
  [[nodiscard]] NtStatus callDriver(DeviceObject& device, const std::shared_ptr<Request>& request);
  // Sends a request through a handle: as callDriver, with the handle's requestor.
  [[nodiscard]] NtStatus callDriver(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Request>& request);

  // Synchronous requests: send and wait for completion.
  RequestResult sendAndWait(DeviceObject& device, const std::shared_ptr<Request>& request);
  RequestResult sendAndWait(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Request>& request);
  RequestResult deviceControl(DeviceObject& device, std::uint32_t code, std::span<const std::uint8_t> input,
                              std::uint32_t outputLength);

  void setDrivePathResolver(DrivePathResolver resolver);
  void setDevicePathResolver(DevicePathResolver resolver);
  // Turns a native file path into a POSIX path: "\??\/abs/path"; through the drive resolver
  // "\??\X:\rest"; and any other object name by following its links to a device, which the
  // device resolver maps. Fails with STATUS_OBJECT_PATH_SYNTAX_BAD (no "\??\" prefix, or a
  // relative POSIX path), STATUS_OBJECT_NAME_NOT_FOUND (no such object), or
  // STATUS_OBJECT_PATH_NOT_FOUND (an unknown letter, or a device with no file behind it).
  [[nodiscard]] NtStatus nativeToPosixPath(std::string_view nativePath, std::string* posixPath) const;

  std::vector<DriverObject*> drivers() const;

 private:
  void releaseDevice(DeviceObject& device);
  [[nodiscard]] NtStatus deviceToPosixPath(std::string_view nativePath, std::string_view rest,
                                           std::string* posixPath) const;

  Pool pool_;
  ObjectNamespace objects_;
  std::unique_ptr<FileShareTable> shares_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<DriverObject>> drivers_;
  DrivePathResolver driveResolver_;
  DevicePathResolver deviceResolver_;
};

}  // namespace quor::kernel
