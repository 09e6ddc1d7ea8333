// Storage devices for volumes that are not the driver's disks: block devices (/dev/sdb,
// /dev/loop0) and image files that stand for a whole device. They answer the storage requests a
// driver sends to a device (length and partition information, writability, check-verify) and
// synchronous reads, so that the driver's probes and size queries work unchanged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kernel/device.h"

namespace quor::mount {

class StorageDevice : public kernel::DeviceExtension {
 public:
  // `posixPath` may be empty: a drive that is only a folder has no raw device behind it.
  explicit StorageDevice(std::string posixPath);

  const std::string& posixPath() const { return path_; }
  bool hasBacking() const { return !path_.empty(); }

  // The size of the backing device or file in bytes.
  [[nodiscard]] kernel::NtStatus size(std::int64_t* bytes) const;
  // Where the device starts on its disk (a partition's offset; 0 for whole devices and files).
  std::int64_t startingOffset() const;
  [[nodiscard]] kernel::NtStatus isWritable() const;
  // STATUS_NO_MEDIA_IN_DEVICE once the backing device or file has gone away. Each failure and
  // each change of the medium behind the name counts as a media change.
  [[nodiscard]] kernel::NtStatus checkVerify(std::uint32_t* mediaChangeCount);

  [[nodiscard]] kernel::NtStatus read(std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) const;
  [[nodiscard]] kernel::NtStatus write(std::int64_t offset, std::span<const std::uint8_t> data,
                                       std::size_t* done) const;
  [[nodiscard]] kernel::NtStatus flush() const;

  // The dispatch routine of the storage devices (create, close, read, write, flush, device
  // control).
  [[nodiscard]] static kernel::NtStatus dispatch(kernel::DeviceObject& device, kernel::Request& request);

 private:
  [[nodiscard]] kernel::NtStatus deviceControl(kernel::Request& request);

  std::string path_;
  std::mutex lock_;
  bool known_ = false;
  dev_t identityDev_ = 0;
  ino_t identityIno_ = 0;
  dev_t identityRdev_ = 0;
  std::uint32_t changeCount_ = 0;
};

}  // namespace quor::mount
