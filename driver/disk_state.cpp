// A virtual disk's extension: names, start, teardown and close, and its container and header I/O.
#include "driver/disk_state.h"

#include <algorithm>
#include <string>

#include "crypto/wipe.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_state_guard.h"
#include "protocol/driver_requests.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/strings.h"

namespace quor::driver {

using namespace quor::kernel;

std::string diskDeviceName(std::uint64_t number) { return kDiskDeviceNamePrefix + std::to_string(number); }
std::string diskLinkName(std::uint64_t number) { return kDiskLinkNamePrefix + std::to_string(number); }
std::string letterLinkName(char16_t letter) { return std::string("\\DosDevices\\") + static_cast<char>(letter) + ":"; }

DiskState::DiskState(ControlDeviceState& control, std::uint64_t number) : control(control), number(number) {}

DiskState::~DiskState() {
  // A disk is torn down before its device goes; this only keeps the workers from outliving the
  // state they serve if that was skipped.
  tearingDown_.set();
  controlWorker.shutdown();
  ioWorker.shutdown();
}

NtStatus DiskState::start(DeviceObject& dev) {
  device = &dev;
  signature = kDiskSignature;
  NtStatus status = control.kernel().objects().createSymbolicLink(diskLinkName(number), diskDeviceName(number));
  if (!ntSuccess(status)) return status;
  linkCreated = true;
  status = ioWorker.start();
  if (!ntSuccess(status)) return status;
  return controlWorker.start();
}

void DiskState::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // Deleting the device may drop the kernel's last reference to it, and with it this state.
  std::shared_ptr<DeviceObject> keep = device != nullptr ? device->shared_from_this() : nullptr;
  if (linkCreated) {
    (void)control.kernel().objects().deleteSymbolicLink(diskLinkName(number));  // gone either way
    linkCreated = false;
  }
  tearingDown_.set();
  controlWorker.shutdown();
  ioWorker.shutdown();
  {
    DiskStateGuard guard(*this);
    keys.reset();
    path.clear();
    container.reset();
    guard.setMode(DiskMode::Closed);
  }
  if (device != nullptr) control.kernel().deleteDevice(*device);
  signature = 0;
}

void DiskState::closeLocked() {
  mode = DiskMode::Closed;
  path.clear();
  container.reset();
}

namespace {

constexpr int kDismountTries = 50;
constexpr auto kDismountPause = std::chrono::milliseconds(100);

// Lock, dismount and unlock the file system on an opened volume. A file system still in use
// refuses the dismount (STATUS_ACCESS_DENIED); it gets the retries to let go before the mount
// points are deleted, which takes it down regardless (after writing out what it holds). Any other
// refusal means it could not write what it holds to the disk: that is returned at once.
[[nodiscard]] NtStatus dismountFileSystem(mount::MountManager& manager, const FileObject& volume) {
  // The lock keeps others from opening the volume meanwhile; a volume that cannot be locked is
  // dismounted all the same, as the disk goes.
  (void)manager.fileSystemControl(volume, kernel::FSCTL_LOCK_VOLUME);
  NtStatus writeBack = STATUS_SUCCESS;
  for (int attempt = 0; attempt < kDismountTries; ++attempt) {
    NtStatus status = manager.fileSystemControl(volume, kernel::FSCTL_DISMOUNT_VOLUME);
    if (ntSuccess(status) || status == STATUS_VOLUME_DISMOUNTED) break;
    if (status != STATUS_ACCESS_DENIED) {
      writeBack = status;
      break;
    }
    if (attempt + 1 < kDismountTries) sleepFor(kDismountPause);
  }
  (void)manager.fileSystemControl(volume, kernel::FSCTL_UNLOCK_VOLUME);  // only undoes the lock above
  return writeBack;
}

void putUtf16Ascii(std::vector<std::uint8_t>& out, std::string_view text) {
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
}

// MOUNTMGR_MOUNT_POINT naming the letter's link, the unique id (when set) and the device.
std::vector<std::uint8_t> mountPointRecord(const std::string& link, const volume::VolumeId& id, bool withId,
                                           const std::string& deviceName) {
  using R = mount::MountPointRecord;
  std::vector<std::uint8_t> record(R::kSize, 0);
  auto place = [&](std::size_t offsetAt, std::size_t lengthAt, const std::vector<std::uint8_t>& bytes) {
    base::storeLe<std::uint32_t>(record.data() + offsetAt, static_cast<std::uint32_t>(record.size()));
    base::storeLe<std::uint16_t>(record.data() + lengthAt, static_cast<std::uint16_t>(bytes.size()));
    record.insert(record.end(), bytes.begin(), bytes.end());
  };
  std::vector<std::uint8_t> linkBytes, nameBytes;
  putUtf16Ascii(linkBytes, link);
  putUtf16Ascii(nameBytes, deviceName);
  place(R::kLinkOffset, R::kLinkLength, linkBytes);
  if (withId) place(R::kUniqueIdOffset, R::kUniqueIdLength, std::vector<std::uint8_t>(id.begin(), id.end()));
  place(R::kDeviceOffset, R::kDeviceLength, nameBytes);
  return record;
}

}  // namespace

NtStatus DiskState::close(UnsavedData unsaved) {
  char16_t letter;
  bool encrypted;
  volume::VolumeId id;
  {
    DiskStateGuard guard(*this);
    if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
    letter = driveLetter;
    encrypted = headerSize != 0;
    id = volumeId;
  }
  Kernel& kernel = control.kernel();
  const Requestor self = Requestor::kernel();
  std::shared_ptr<FileObject> volumeHandle;
  if (letter == 0 || !ntSuccess(kernel.openDevice(letterLinkName(letter), self, &volumeHandle))) {
    volumeHandle.reset();
    if (!ntSuccess(kernel.openDevice(diskLinkName(number), self, &volumeHandle))) volumeHandle.reset();
  }
  if (volumeHandle) {
    if (mount::MountManager* manager = mount::MountManager::of(kernel)) {
      const NtStatus writeBack = dismountFileSystem(*manager, *volumeHandle);
      if (!ntSuccess(writeBack) && unsaved == UnsavedData::KeepDiskOpen) {
        kernel.closeHandle(volumeHandle);
        return writeBack;
      }
    }
  }
  if (encrypted && letter != 0) {
    std::shared_ptr<DeviceObject> manager;
    if (ntSuccess(kernel.objects().lookupDevice(mount::kMountManagerDeviceName, &manager))) {
      const bool withId = std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
      kernel.deviceControl(*manager, mount::IOCTL_MOUNTMGR_DELETE_POINTS,
                           mountPointRecord(letterLinkName(letter), id, withId, diskDeviceName(number)), 512);
    }
  }
  if (volumeHandle) kernel.closeHandle(volumeHandle);

  DiskStateGuard guard(*this);
  if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
  if (encrypted && letter != 0) volumeId.fill(0);
  if (letter != 0) {
    if (letterLinkCreated) {
      std::string target;
      if (ntSuccess(kernel.objects().querySymbolicLink(letterLinkName(letter), &target)) &&
          equalsIgnoreCase(target, diskDeviceName(number))) {
        (void)kernel.objects().deleteSymbolicLink(letterLinkName(letter));  // checked above: ours
      }
      letterLinkCreated = false;
    }
    driveLetter = 0;
  }
  closeLocked();
  return STATUS_SUCCESS;
}

NtStatus DiskState::checkContainer() const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  return container->checkVerify();
}

namespace {

[[nodiscard]] NtStatus readFully(File& file, std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    std::size_t n = 0;
    NtStatus status = file.read(offset + static_cast<std::int64_t>(*done), data.subspan(*done), &n);
    if (!ntSuccess(status) || n == 0)
      return *done > 0 ? STATUS_SUCCESS : (ntSuccess(status) ? STATUS_END_OF_FILE : status);
    *done += n;
  }
  return STATUS_SUCCESS;
}

}  // namespace

[[nodiscard]] NtStatus readContainer(File& file, std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) {
  return readFully(file, offset, data, done);
}

[[nodiscard]] NtStatus writeContainer(File& file, std::int64_t offset, std::span<const std::uint8_t> data,
                                      std::size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    std::size_t n = 0;
    NtStatus status = file.write(offset + static_cast<std::int64_t>(*done), data.subspan(*done), &n);
    if (!ntSuccess(status)) return status;
    if (n == 0) return STATUS_DISK_FULL;
    *done += n;
  }
  return STATUS_SUCCESS;
}

NtStatus DiskState::readHeader(std::span<std::uint8_t, 4096> header) const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  std::size_t done = 0;
  NtStatus status = readFully(*container, volumeOffset, header, &done);
  if (!ntSuccess(status)) return status;
  return done == header.size() ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

// One write: at a VolumeOffset on a 4096-byte boundary (every volume file and device the programs
// make) the header is one page of the page cache, which a process killed mid-write leaves all old
// or all new. It is on the medium before success is reported, so a changed PIN is not silently
// undone by a crash that follows.
NtStatus DiskState::writeHeader(std::span<const std::uint8_t, 4096> header) const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  std::size_t done = 0;
  NtStatus status = writeContainer(*container, volumeOffset, header, &done);
  if (ntSuccess(status)) status = container->flush();
  return status;
}

bool DiskState::setKey(const std::uint8_t* key) {
  if (!keys && !keys.allocate(control.kernel().pool())) return false;
  crypto::setKey(*keys, key, 16);
  return true;
}

void DiskState::pauseUntil(OpenDelayTable::Clock::time_point until) {
  const auto left = until - OpenDelayTable::Clock::now();
  if (left <= OpenDelayTable::Clock::duration::zero()) return;
  // Rounded up: a wait cut short by rounding would let an attempt in before its time.
  // Ends at the time or when the disk is torn down, which ends the pause just as well.
  (void)tearingDown_.wait(std::chrono::ceil<std::chrono::milliseconds>(left));
}

bool DiskState::mayBeRemovedBy(const Requestor& requestor) const {
  return requestor.mode == RequestorMode::Kernel || requestor.user.isRoot() || !owner || *owner == requestor.user.uid;
}

DiskState* liveDisk(DeviceObject& device) {
  auto* disk = device.extensionAs<DiskState>();
  if (disk == nullptr || disk->device != &device || disk->signature != kDiskSignature) return nullptr;
  return disk;
}

}  // namespace quor::driver
