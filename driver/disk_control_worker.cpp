// The disk's control worker: the driver's own disk requests, the container binding and the
// header operations (open, create, user data) that go through driver/volume.
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "crypto/mt19937.h"
#include "crypto/wipe.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_state.h"
#include "driver/disk_state_guard.h"
#include "driver/request_context.h"
#include "protocol/driver_requests.h"
#include "protocol/mount_codes.h"
#include "kernel/security.h"
#include "kernel/strings.h"
#include "base/utf16.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

// A header-sized pool block for the 4096 bytes as stored; allocated as secret because a header
// read for an open holds the key block.
class HeaderBlock {
 public:
  explicit HeaderBlock(Pool& pool) : buffer_(pool, PoolType::Paged, volume::kHeaderSize, kPagedTag, true) {}
  explicit operator bool() const { return static_cast<bool>(buffer_); }
  std::span<std::uint8_t, volume::kHeaderSize> bytes() {
    return std::span<std::uint8_t, volume::kHeaderSize>(buffer_.data(), volume::kHeaderSize);
  }

 private:
  PoolBuffer buffer_;
};

// Filler for a new header's unused bytes: nothing secret is derived from it.
volume::FillRandom headerFiller() {
  std::uint64_t counter = performanceCounter();
  auto generator = std::make_shared<crypto::Mt19937>(static_cast<std::uint32_t>(counter ^ (counter >> 32)));
  return [generator](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(generator->next());
  };
}

[[nodiscard]] NtStatus newVolumeId(volume::VolumeId& id) {
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) return STATUS_UNSUCCESSFUL;
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return STATUS_SUCCESS;
}

}  // namespace

void DiskControlWorker::serve(Request& request) {
  std::uint64_t information = 0;
  NtStatus status;
  const std::uint32_t code = request.ioControlCode();
  switch (code) {
    case IOCTL_VD_GET_INFO:
      status = getInfo(request, &information);
      break;
    case IOCTL_VD_SET_USER_DATA:
    case IOCTL_VD_GET_USER_DATA:
      status = userData(request, &information);
      break;
    case IOCTL_VD_CHECK_BACKING:
    case IOCTL_VD_VERIFY_BACKING:
      status = backing(request);
      break;
    case IOCTL_VD_OPEN_RAW:
      status = openRaw();
      break;
    case IOCTL_VD_CLOSE:
      status = close();
      break;
    case IOCTL_VD_ASSIGN_LETTER:
      status = assignLetter(request);
      break;
    case IOCTL_VD_ATTACH:
      status = attach(request);
      break;
    case IOCTL_VD_OPEN_PIN:
    case IOCTL_VD_OPEN_KEY:
      completeSecure(request, openVolume(request));
      return;
    case IOCTL_VD_CREATE_PASSWORD:
    case IOCTL_VD_CREATE_KEY:
      completeSecure(request, createVolume(request));
      return;
    default:
      status = STATUS_DRIVER_INTERNAL_ERROR;
      break;
  }
  request.complete(status, information);
}

NtStatus DiskControlWorker::getInfo(Request& request, std::uint64_t* information) {
  DiskStateGuard guard(disk_);
  if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
  std::vector<std::uint8_t> record(DiskInfoRecord::kPath + disk_.path.size(), 0);
  std::uint8_t* p = record.data();
  base::storeLe<std::int64_t>(p + DiskInfoRecord::kDataSize, disk_.dataSize);
  base::storeLe<std::int64_t>(p + DiskInfoRecord::kDataOffset, disk_.dataOffset);
  base::storeLe<std::int64_t>(p + DiskInfoRecord::kHeaderSize, disk_.headerSize);
  base::storeLe<std::int64_t>(p + DiskInfoRecord::kVolumeOffset, disk_.volumeOffset);
  std::copy(disk_.volumeId.begin(), disk_.volumeId.end(), p + DiskInfoRecord::kVolumeId);
  p[DiskInfoRecord::kReadOnly] = disk_.readOnly ? 1 : 0;
  p[DiskInfoRecord::kIsDevice] = disk_.isDevice ? 1 : 0;
  base::storeLe<std::uint16_t>(p + DiskInfoRecord::kDriveLetter, disk_.driveLetter);
  base::storeLe<std::uint16_t>(p + DiskInfoRecord::kPathLength, static_cast<std::uint16_t>(disk_.path.size()));
  std::copy(disk_.path.begin(), disk_.path.end(), p + DiskInfoRecord::kPath);
  const std::size_t out = request.outputLength();
  std::copy_n(record.begin(), std::min(out, record.size()), request.buffer().begin());
  if (out < record.size()) {
    *information = DiskInfoRecord::kMinimum;
    return STATUS_BUFFER_OVERFLOW;
  }
  *information = record.size();
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::userData(Request& request, std::uint64_t* information) {
  DiskStateGuard guard(disk_);
  if (guard.mode() == DiskMode::Closed || !disk_.container) return STATUS_NO_MEDIA_IN_DEVICE;
  HeaderBlock header(disk_.control.kernel().pool());
  if (!header) return STATUS_INSUFFICIENT_RESOURCES;
  NtStatus status = disk_.readHeader(header.bytes());
  if (!ntSuccess(status)) return status;
  if (request.ioControlCode() == IOCTL_VD_SET_USER_DATA) {
    status = volume::setUserData(header.bytes(), request.buffer().first(request.inputLength()));
    if (!ntSuccess(status)) return status;
    return disk_.writeHeader(header.bytes());
  }
  std::array<std::uint8_t, volume::kMaxUserData> data{};
  std::size_t length = 0;
  status = volume::getUserData(header.bytes(), data, length);
  if (!ntSuccess(status)) return status;
  std::copy_n(data.begin(), length, request.buffer().begin());
  *information = length;
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::backing(Request& request) {
  NtStatus status;
  {
    DiskStateGuard guard(disk_);
    if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
    status = disk_.checkContainer();
  }
  // The container is gone: nothing held for it can be written any more.
  if (!ntSuccess(status) && request.ioControlCode() == IOCTL_VD_VERIFY_BACKING) {
    (void)disk_.close(UnsavedData::Discard);  // closed, or closed already
  }
  return status;
}

NtStatus DiskControlWorker::openRaw() {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Empty) return STATUS_NO_MEDIA_IN_DEVICE;
  disk_.dataSize = disk_.volumeOffset + disk_.headerSize + disk_.dataSize;
  disk_.headerSize = 0;
  disk_.dataOffset = 0;
  guard.setMode(DiskMode::Open);
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::close() { return disk_.close(UnsavedData::KeepDiskOpen); }

namespace {

// Announces the disk to the mount manager, which asks it for its names and links the letter it
// suggests when that is free.
[[nodiscard]] NtStatus announce(Kernel& kernel, const std::string& deviceName) {
  std::shared_ptr<DeviceObject> manager;
  NtStatus status = kernel.objects().lookupDevice(mount::kMountManagerDeviceName, &manager);
  if (!ntSuccess(status)) return status;
  std::vector<std::uint8_t> target(2 + 2 * deviceName.size(), 0);
  base::storeLe<std::uint16_t>(target.data(), static_cast<std::uint16_t>(2 * deviceName.size()));
  for (std::size_t i = 0; i < deviceName.size(); ++i) target[2 + 2 * i] = static_cast<std::uint8_t>(deviceName[i]);
  return kernel.deviceControl(*manager, mount::IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target, 0).status;
}

bool linkTargets(Kernel& kernel, char16_t letter, const std::string& deviceName) {
  std::string target;
  return ntSuccess(kernel.objects().querySymbolicLink(letterLinkName(letter), &target)) &&
         equalsIgnoreCase(target, deviceName);
}

}  // namespace

NtStatus DiskControlWorker::assignLetter(Request& request) {
  char16_t wanted = base::loadLe<std::uint16_t>(request.buffer().data());
  if (wanted >= u'a' && wanted <= u'z') wanted = static_cast<char16_t>(wanted - u'a' + u'A');
  // Anything but a letter would name some other object in "\DosDevices".
  if (wanted < u'A' || wanted > u'Z') return STATUS_INVALID_PARAMETER;
  {
    DiskStateGuard guard(disk_);
    if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
    if (disk_.driveLetter != 0) return STATUS_INVALID_PARAMETER;
    // The suggested link the mount manager asks for names this letter from now on.
    disk_.driveLetter = wanted;
  }
  Kernel& kernel = disk_.control.kernel();
  const std::string deviceName = diskDeviceName(disk_.number);
  // The state is not held while the manager works: it reads the disk through its I/O worker.
  NtStatus status = announce(kernel, deviceName);
  if (!ntSuccess(status)) {
    DiskStateGuard guard(disk_);
    disk_.driveLetter = 0;
    return status;
  }

  char16_t letter = 0;
  if (linkTargets(kernel, wanted, deviceName)) {
    letter = wanted;
  } else {
    for (char16_t c = u'A'; c <= u'Z' && letter == 0; ++c) {
      if (linkTargets(kernel, c, deviceName)) letter = c;
    }
  }
  bool created = false;
  if (letter == 0) {
    status = kernel.objects().createSymbolicLink(letterLinkName(wanted), deviceName);
    if (status == STATUS_OBJECT_NAME_COLLISION) {
      for (char16_t c = u'D'; c <= u'Z'; ++c) {
        status = kernel.objects().createSymbolicLink(letterLinkName(c), deviceName);
        if (status != STATUS_OBJECT_NAME_COLLISION) {
          if (ntSuccess(status)) letter = c;
          break;
        }
      }
    } else if (ntSuccess(status)) {
      letter = wanted;
    }
    created = letter != 0;
  }
  {
    DiskStateGuard guard(disk_);
    disk_.driveLetter = letter;
    disk_.letterLinkCreated = created;
  }
  if (letter == 0) return status;
  if (created) {
    // The manager takes up a letter somebody else linked when the volume is announced again;
    // doing so now makes the drive reachable before this request completes. The letter stands
    // whatever the manager answers.
    (void)announce(kernel, deviceName);
  }
  disk_.control.controlWorker.queueEvent(EventItem{disk_.number, 1, 0xFF, {}});
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::attach(Request& request) {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Empty || disk_.container) return STATUS_INVALID_DEVICE_REQUEST;
  const std::uint8_t* p = request.buffer().data();
  const bool isDevice = p[AttachInfoRecord::kIsDevice] != 0;
  bool readOnly = p[AttachInfoRecord::kReadOnly] != 0;
  const auto offset = base::loadLe<std::int64_t>(p + AttachInfoRecord::kOffset);
  const auto length = base::loadLe<std::int64_t>(p + AttachInfoRecord::kLength);
  const auto pathLength = base::loadLe<std::uint16_t>(p + AttachInfoRecord::kPathLength);
  std::u16string wide(pathLength / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = base::loadLe<std::uint16_t>(p + AttachInfoRecord::kPath + 2 * i);
  std::optional<std::string> nativePath = base::utf16ToUtf8Strict(wide);
  if (!nativePath) return STATUS_OBJECT_NAME_INVALID;

  std::unique_ptr<File> file;
  {
    // The client's rights decide what may be attached: the host opens nothing for it that it
    // could not open itself.
    Impersonation client(request.requestor().user);
    if (!ntSuccess(client.status())) return client.status();
    Kernel& kernel = disk_.control.kernel();
    NtStatus status;
    if (readOnly) {
      status = File::open(kernel, *nativePath, {FileAccess::Read, FILE_SHARE_READ, CreateDisposition::Open}, &file);
    } else {
      status =
          File::open(kernel, *nativePath, {FileAccess::ReadWrite, FILE_SHARE_NONE, CreateDisposition::Open}, &file);
      if (!ntSuccess(status) && !isDevice) {
        // Whoever holds the file open for writing keeps doing so: share their writing.
        status = File::open(kernel, *nativePath,
                            {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE, CreateDisposition::Open}, &file);
        readOnly = true;
      }
    }
    if (!ntSuccess(status)) return status;
  }

  std::int64_t size = 0;
  NtStatus status = file->size(&size);
  if (!ntSuccess(status)) return status;
  ContainerIdentity identity;
  status = identifyContainer(*file, &identity);
  if (!ntSuccess(status)) return status;
  if (isDevice && !ntSuccess(file->isWritable())) readOnly = true;
  disk_.device->setAlignmentRequirement(file->alignmentRequirement());
  if (readOnly) {
    disk_.device->setCharacteristics(FILE_READ_ONLY_DEVICE);
  } else {
    disk_.device->clearCharacteristics(FILE_READ_ONLY_DEVICE);
  }
  size -= size % static_cast<std::int64_t>(kSectorSize);

  if (offset < 0 || offset % static_cast<std::int64_t>(kSectorSize) != 0 || offset > size - kHeaderBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  std::int64_t dataSize;
  if (length != 0) {
    if (length % static_cast<std::int64_t>(kSectorSize) != 0 || length < kHeaderBytes || length > size - offset) {
      return STATUS_INVALID_PARAMETER;
    }
    dataSize = length - kHeaderBytes;
  } else {
    dataSize = size - offset - kHeaderBytes;
  }

  disk_.readOnly = readOnly;
  disk_.isDevice = isDevice;
  disk_.volumeOffset = offset;
  disk_.headerSize = kHeaderBytes;
  disk_.dataOffset = offset + kHeaderBytes;
  disk_.dataSize = dataSize;
  disk_.container = std::move(file);
  disk_.containerIdentity = identity;
  disk_.path.assign(p + AttachInfoRecord::kPath, p + AttachInfoRecord::kPath + wide.size() * 2);
  // A container has no media change count of its own to start from, so a check now would tell
  // nothing: the count starts at 0 and the media checks count from there.
  disk_.mediaChangeCount = 0;
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::openVolume(Request& request) {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Empty || !disk_.container) return STATUS_NO_MEDIA_IN_DEVICE;
  // A header with no volume behind it (a copy of the header alone) holds nothing to open; it would
  // only serve to try PINs.
  if (disk_.dataSize <= 0) return STATUS_FILE_CORRUPT_ERROR;
  HeaderBlock header(disk_.control.kernel().pool());
  if (!header) return STATUS_INSUFFICIENT_RESOURCES;
  NtStatus status = disk_.readHeader(header.bytes());
  if (!ntSuccess(status)) return status;
  // The delay belongs to the container and to the key block its header carries, not to this
  // disk: it grows with every attempt on either, whatever its outcome and whoever makes it, and
  // holds this disk meanwhile. Through the key block, copies of a container share one delay.
  OpenDelayTable& delays = disk_.control.openDelays;
  std::vector<OpenDelayKey> delayKeys{OpenDelayKey::of(disk_.containerIdentity)};
  if (volume::KeyBlockVerifier verifier; volume::readKeyBlockVerifier(header.bytes(), verifier)) {
    delayKeys.push_back(OpenDelayKey::of(verifier));
  }
  disk_.pauseUntil(delays.attempt(delayKeys, OpenDelayTable::Clock::now()));
  if (!disk_.controlWorker.accepting()) return STATUS_CANCELLED;
  // What was written meanwhile (a new PIN) counts, not what the header held before the pause.
  status = disk_.readHeader(header.bytes());
  if (!ntSuccess(status)) return status;
  const std::uint8_t* p = request.buffer().data();
  volume::VolumeKey key;
  volume::VolumeId id{};
  if (request.ioControlCode() == IOCTL_VD_OPEN_PIN) {
    std::string_view pin(reinterpret_cast<const char*>(p + OpenFileInfoRecord::kPin), p[OpenFileInfoRecord::kPinSize]);
    std::string_view layout(reinterpret_cast<const char*>(p + OpenFileInfoRecord::kLayout),
                            p[OpenFileInfoRecord::kLayoutSize]);
    status = volume::openWithPin(header.bytes(), pin, layout, key, id);
    // Only a right PIN proves anything: an open by key succeeds with any key, so it must not
    // forgive the failures before it.
    if (ntSuccess(status)) {
      for (const OpenDelayKey& key : delayKeys) delays.reset(key);
    }
  } else {
    status = volume::openWithKey(header.bytes(), id);
    if (ntSuccess(status)) {
      key = volume::VolumeKey(std::span<const std::uint8_t, 16>(p + KeyInfoRecord::kKey, 16));
    }
  }
  if (!ntSuccess(status)) return status;
  if (!disk_.setKey(key.data())) return STATUS_INSUFFICIENT_RESOURCES;
  disk_.volumeId = id;
  guard.setMode(DiskMode::Open);
  return STATUS_SUCCESS;
}

NtStatus DiskControlWorker::createVolume(Request& request) {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Empty || !disk_.container) return STATUS_NO_MEDIA_IN_DEVICE;
  const std::uint8_t* p = request.buffer().data();
  const bool withKey = request.ioControlCode() == IOCTL_VD_CREATE_KEY;
  NtStatus status = STATUS_SUCCESS;
  volume::VolumeId id{};
  volume::VolumeKey key;
  HeaderBlock header(disk_.control.kernel().pool());
  if (!header) status = STATUS_INSUFFICIENT_RESOURCES;
  if (ntSuccess(status)) {
    if (withKey) {
      std::copy_n(p + RecreateInfoRecord::kVolumeId, id.size(), id.begin());
      key = volume::VolumeKey(std::span<const std::uint8_t, 16>(p + RecreateInfoRecord::kKey, 16));
      std::string_view password(reinterpret_cast<const char*>(p + RecreateInfoRecord::kPassword),
                                p[RecreateInfoRecord::kPasswordSize]);
      status = volume::createHeaderWithKey(header.bytes(), password, id, key, headerFiller(), disk_.control.random);
    } else {
      status = newVolumeId(id);
      std::string_view password(reinterpret_cast<const char*>(p + CreateFileInfoRecord::kPassword),
                                p[CreateFileInfoRecord::kPasswordSize]);
      if (ntSuccess(status)) {
        status =
            volume::createHeaderWithPassword(header.bytes(), password, id, headerFiller(), disk_.control.random, key);
      }
    }
  }
  if (ntSuccess(status)) status = disk_.writeHeader(header.bytes());
  if (ntSuccess(status) && !disk_.setKey(key.data())) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!ntSuccess(status)) {
    // Whatever failed, the container may now hold a half-made header or none: the disk closes
    // rather than stay openable.
    disk_.closeLocked();
    return status;
  }
  disk_.volumeId = id;
  guard.setMode(DiskMode::Open);
  return STATUS_SUCCESS;
}

}  // namespace quor::driver
