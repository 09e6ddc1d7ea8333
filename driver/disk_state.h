// A virtual disk's extension: its state, container, geometry and key pair, and its two workers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/aes.h"
#include "driver/open_delay_table.h"
#include "driver/pool_object.h"
#include "driver/disk_control_worker.h"
#include "driver/disk_io_worker.h"
#include "driver/volume/header_ops.h"
#include "kernel/file.h"
#include "kernel/kernel.h"
#include "kernel/sync.h"

namespace quor::driver {

class ControlDeviceState;

enum class DiskMode : int { Empty = 0, Open = 1, Closed = 2 };

// What a close does when the disk's file system cannot write what it holds to the container (a
// full file system under it, a failing device): keep the disk open, mounted with its caches, or
// close it regardless (the container is gone, the driver is going).
enum class UnsavedData { KeepDiskOpen, Discard };

class DiskState final : public kernel::DeviceExtension {
 public:
  DiskState(ControlDeviceState& control, std::uint64_t number);
  ~DiskState() override;

  // Creates the disk's link and starts its I/O worker, then its control worker.
  [[nodiscard]] kernel::NtStatus start(kernel::DeviceObject& device);
  // Deletes the link, stops both workers, wipes the key pair, cancels what is queued, releases
  // the container and deletes the device. Never fails; safe to repeat.
  void teardown();
  // The closing steps: state closed, path freed, container released. The caller holds the state.
  void closeLocked();
  // Dismounts the disk's file system and deletes its mount points, then closes it. The caller
  // must not hold the state: the file system writes its last data through the I/O worker while
  // it goes. STATUS_NO_MEDIA_IN_DEVICE when the disk was closed already. With KeepDiskOpen, a
  // file system that could not write everything back stays mounted, the disk stays open and the
  // write-back's failure is returned.
  [[nodiscard]] kernel::NtStatus close(UnsavedData unsaved);

  // The container check of the media checks, CHECK_BACKING, VERIFY_BACKING and ATTACH.
  [[nodiscard]] kernel::NtStatus checkContainer() const;
  // 4096 bytes at VolumeOffset; the caller holds the state.
  [[nodiscard]] kernel::NtStatus readHeader(std::span<std::uint8_t, 4096> header) const;
  [[nodiscard]] kernel::NtStatus writeHeader(std::span<const std::uint8_t, 4096> header) const;
  // Sets the key pair from a 16-byte key.
  bool setKey(const std::uint8_t* key);
  // Waits until `until`, returning early when the disk is being torn down.
  void pauseUntil(OpenDelayTable::Clock::time_point until);

  bool mayBeRemovedBy(const kernel::Requestor& requestor) const;

  ControlDeviceState& control;
  const std::uint64_t number;
  std::atomic<std::uint32_t> signature{0};
  kernel::DeviceObject* device = nullptr;
  std::optional<uid_t> owner;
  // The control device handle that created the disk: when it closes and the disk has no
  // container, the disk goes. Compared by identity only.
  std::weak_ptr<kernel::FileObject> creator;

  // Everything below is guarded by the state semaphore.
  std::int64_t dataSize = 0;
  std::int64_t dataOffset = 0;
  std::int64_t headerSize = 0;
  std::int64_t volumeOffset = 0;
  std::unique_ptr<kernel::File> container;
  // Which container is attached, for its open delay.
  ContainerIdentity containerIdentity;
  std::vector<std::uint8_t> path;  // UTF-16 bytes as attached
  DiskMode mode = DiskMode::Empty;
  PoolObject<crypto::AesKeyPair> keys;
  volume::VolumeId volumeId{};
  std::uint32_t mediaChangeCount = 0;
  char16_t driveLetter = 0;
  bool readOnly = false;
  bool isDevice = false;
  bool linkCreated = false;
  // The "\DosDevices\X:" link of the drive letter was made by the driver, not the mount manager.
  bool letterLinkCreated = false;

  kernel::Semaphore stateSemaphore{1, 1};
  DiskIoWorker ioWorker{*this};
  DiskControlWorker controlWorker{*this};

 private:
  kernel::Event tearingDown_{kernel::EventType::Notification};
  bool tornDown_ = false;
};

// "\DosDevices\X:" for a drive letter.
std::string letterLinkName(char16_t letter);

// Whole transfers to and from the container: short reads stop at the end of the file.
[[nodiscard]] kernel::NtStatus readContainer(kernel::File& file, std::int64_t offset, std::span<std::uint8_t> data,
                                             std::size_t* done);
[[nodiscard]] kernel::NtStatus writeContainer(kernel::File& file, std::int64_t offset,
                                              std::span<const std::uint8_t> data, std::size_t* done);

std::string diskDeviceName(std::uint64_t number);
std::string diskLinkName(std::uint64_t number);

// The disk state of a device when it is a live disk (signature QVDS, back-pointer right).
DiskState* liveDisk(kernel::DeviceObject& device);

}  // namespace quor::driver
