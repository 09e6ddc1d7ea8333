// A handle to a driver device ("\\.\QuorvaneCtl", "\\.\QuorvaneDisk<N>") served by the driver
// host: the programs' counterpart of CreateFile, DeviceIoControl, ReadFile, WriteFile,
// FlushFileBuffers, CancelIo and CloseHandle. Errors are Windows error codes, translated from the
// driver's NTSTATUS as the system does; a buffer-overflow warning still returns its data.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/drive_record.h"

namespace quor::platform {

struct IoResult {
  std::int32_t error = 0;           // Windows error code, 0 on success
  std::uint32_t status = 0;         // the driver's NTSTATUS (0 when the request never reached it)
  std::uint64_t bytesReturned = 0;  // the request's Information
  bool succeeded() const { return error == 0; }
};

class DeviceHandle;

// One overlapped request. The completion callback (if any) runs once, in a reader thread of the
// handle, after the result and output are final; wait() may be used with or without it.
class Operation {
 public:
  using Callback = std::function<void(const IoResult&, std::span<const std::uint8_t> output)>;

  // True once completed; false when the timeout passed first (the request stays outstanding).
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool done() const;
  IoResult result() const;
  // The returned bytes: for success and for warnings such as ERROR_MORE_DATA.
  std::vector<std::uint8_t> output() const;
  // Cancels this request (the driver completes it, normally with ERROR_OPERATION_ABORTED).
  void cancel();

 private:
  friend class DeviceHandle;
  DeviceHandle* owner_ = nullptr;
  std::uint64_t id_ = 0;
  std::size_t outputLimit_ = 0;
  Callback callback_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  IoResult result_;
  std::vector<std::uint8_t> output_;
};

struct ObjectDirectoryEntry {
  std::string name;
  std::string target;  // empty for a device
};

// GetDriveType values.
using namespace mount::drive_types;

// What the host's mount manager tells about a drive letter: the answers of GetDriveType,
// GetVolumeInformation and GetDiskFreeSpaceEx.
struct DriveDescription {
  char letter = 0;               // upper case
  std::uint32_t driveType = 0;   // DRIVE_REMOVABLE 2, DRIVE_FIXED 3, DRIVE_REMOTE 4, DRIVE_CDROM 5, DRIVE_RAMDISK 6
  std::uint64_t totalBytes = 0;  // 0 when the drive's file system is not reachable
  std::uint64_t freeBytes = 0;
  std::string label;       // UTF-8; empty when the volume has none
  std::string fileSystem;  // "FAT", "FAT32", "ext4", ...; empty when unknown
  std::string rootPath;    // the POSIX folder that is "X:\"
  std::string deviceName;  // the volume's device in the object namespace
  // Why the host could not mount the drive's file system, so that it has no rootPath; empty when
  // it is mounted or the host gives no reason.
  std::string mountFailure;
};

class DeviceHandle {
 public:
  // Opens a device by its user-mode path. ERROR_FILE_NOT_FOUND when the host does not run or the
  // device does not exist, ERROR_ACCESS_DENIED when the caller may not open it or the host serves
  // another user only (it refuses the connection).
  [[nodiscard]] static std::int32_t open(const std::string& devicePath, std::unique_ptr<DeviceHandle>* handle);
  [[nodiscard]] static std::int32_t open(const std::string& devicePath, const std::string& socketPath,
                                         std::unique_ptr<DeviceHandle>* handle);
  // Closes the handle: outstanding requests are cancelled and the driver's close has run when
  // this returns.
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Synchronous requests. The output (up to output.size()) is written into `output`.
  IoResult deviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  IoResult read(std::int64_t offset, std::span<std::uint8_t> data);
  IoResult write(std::int64_t offset, std::span<const std::uint8_t> data);
  IoResult flush();

  // Overlapped device control.
  std::shared_ptr<Operation> deviceIoControlAsync(std::uint32_t code, std::span<const std::uint8_t> input,
                                                  std::uint32_t outputLength, Operation::Callback callback = {});
  // CancelIo: cancels every outstanding request of this handle.
  void cancelIo();

  // Object namespace queries through the host (no device needed).
  [[nodiscard]] static std::int32_t querySymbolicLink(const std::string& name, std::string* target);
  [[nodiscard]] static std::int32_t queryDirectory(const std::string& directory,
                                                   std::vector<ObjectDirectoryEntry>* entries);
  [[nodiscard]] static std::int32_t querySymbolicLink(const std::string& socketPath, const std::string& name,
                                                      std::string* target);
  [[nodiscard]] static std::int32_t queryDirectory(const std::string& socketPath, const std::string& directory,
                                                   std::vector<ObjectDirectoryEntry>* entries);

  // Drive descriptions from the host. ERROR_FILE_NOT_FOUND for a letter that names no drive,
  // ERROR_INVALID_NAME for a character that is not a letter (a to z, either case).
  [[nodiscard]] static std::int32_t queryDrive(char letter, DriveDescription* drive);
  [[nodiscard]] static std::int32_t queryDrive(const std::string& socketPath, char letter, DriveDescription* drive);
  // Every lettered drive, in letter order.
  [[nodiscard]] static std::int32_t listDrives(std::vector<DriveDescription>* drives);
  [[nodiscard]] static std::int32_t listDrives(const std::string& socketPath, std::vector<DriveDescription>* drives);

 private:
  friend class Operation;
  explicit DeviceHandle(int fd);

  std::shared_ptr<Operation> submit(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                                    std::size_t outputLimit, Operation::Callback callback, bool background);
  IoResult runSync(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::span<std::uint8_t> output);
  // Waits for `op`, reading the socket itself while no other thread does.
  bool waitFor(Operation& op, std::optional<std::chrono::milliseconds> timeout);
  // Reads one whole message and completes its operation; false when the connection is gone.
  bool readOne(int timeoutMs, bool* timedOut);
  void failAll(std::int32_t error);
  // The status of the host's refusal when that is the next message on the socket (left there),
  // else 0.
  std::uint32_t refusalWaiting() const;
  // The error of the host's refusal (ERROR_ACCESS_DENIED: it serves another user;
  // ERROR_NOT_ENOUGH_QUOTA: this user holds as many connections as it allows;
  // ERROR_NO_SYSTEM_RESOURCES: it has no descriptor left), else ERROR_DEVICE_NOT_CONNECTED.
  [[nodiscard]] std::int32_t lostConnectionError();
  void sendCancel(std::uint64_t id);
  void ensureBackgroundReader();
  [[nodiscard]] static std::int32_t connectTo(const std::string& socketPath, int* fd);
  // Sends one QueryDrive message (empty payload: every drive) and decodes the answer.
  [[nodiscard]] static std::int32_t askDrives(const std::string& socketPath, std::vector<std::uint8_t> payload,
                                              std::vector<DriveDescription>* drives);

  const int fd_;
  std::mutex sendLock_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<Operation>> pending_;
  bool readerActive_ = false;
  bool broken_ = false;
  bool closing_ = false;
  std::uint32_t refusal_ = 0;  // the status of the host's refusal, 0 when it did not refuse
  std::uint64_t nextId_ = 1;
  std::thread background_;
  std::vector<std::uint8_t> receiveBuffer_;  // used by the thread in the reader role
};

}  // namespace quor::platform
