// Announced volumes: letters, exports, FAT mounts and their take-down.
#include "kernel/mount/arrived_volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "kernel/file.h"
#include "kernel/mount/disk_export.h"
#include "kernel/mount/disk_sectors.h"
#include "kernel/mount/fat_mount.h"
#include "kernel/mount/letter_link.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/system_volumes.h"
#include "kernel/strings.h"

namespace quor::mount {

using namespace quor::kernel;

struct ArrivedVolume {
  std::string deviceName;
  std::shared_ptr<DeviceObject> device;
  std::vector<std::uint8_t> uniqueId;
  char letter = 0;
  bool linkOwned = false;
  // Serialises mounting and unmounting of this volume; taken before the table lock.
  std::mutex op;
  std::unique_ptr<DiskExport> exported;
  std::unique_ptr<FatMount> fat;
  std::int64_t size = 0;     // bytes, from the disk's length
  bool reachable = false;    // export and folder made
  bool dismounted = false;   // file system dismounted on request; mounted again on next use
  std::string mountFailure;  // why the last mount of its file system failed; empty once mounted
};

ArrivedVolumes::ArrivedVolumes(Kernel& kernel, const RuntimeFolders& folders, VolumeLocks& volumeLocks,
                               std::function<void(const std::string&)> report)
    : kernel_(kernel), folders_(folders), volumeLocks_(volumeLocks), report_(std::move(report)) {}

ArrivedVolumes::~ArrivedVolumes() = default;

RequestResult ArrivedVolumes::query(DeviceObject& dev, std::uint32_t code, std::uint32_t minimum, std::size_t lengthAt,
                                    std::size_t fixed) {
  RequestResult r = kernel_.deviceControl(dev, code, {}, minimum);
  if (r.status == STATUS_BUFFER_OVERFLOW && r.output.size() >= lengthAt + 2) {
    std::uint32_t needed = static_cast<std::uint32_t>(fixed + base::loadLe<std::uint16_t>(r.output.data() + lengthAt));
    r = kernel_.deviceControl(dev, code, {}, needed);
  }
  return r;
}

std::shared_ptr<ArrivedVolume> ArrivedVolumes::findLocked(const DeviceObject* device) {
  for (auto& v : arrived_) {
    if (v->device.get() == device) return v;
  }
  return nullptr;
}

std::shared_ptr<ArrivedVolume> ArrivedVolumes::find(const DeviceObject* device) {
  std::lock_guard guard(lock_);
  return findLocked(device);
}

std::shared_ptr<ArrivedVolume> ArrivedVolumes::withLetter(char letter) {
  std::lock_guard guard(lock_);
  std::shared_ptr<ArrivedVolume> volume;
  for (auto& v : arrived_) {
    if (v->letter == letter) volume = v;
  }
  return volume;
}

NtStatus ArrivedVolumes::arrival(Request& r) {
  auto in = std::span<const std::uint8_t>(r.buffer().data(), r.inputLength());
  if (in.size() < 2 || in.size() < 2u + base::loadLe<std::uint16_t>(in.data() + 0)) return STATUS_INVALID_PARAMETER;
  auto name = fromUtf16Bytes(in.subspan(2, base::loadLe<std::uint16_t>(in.data() + 0)));
  if (!name || name->empty()) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<DeviceObject> dev;
  NtStatus status = kernel_.objects().lookupDevice(*name, &dev);
  if (!ntSuccess(status)) return status;

  RequestResult devName = query(*dev, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 2 + 512, 0, 2);
  if (!ntSuccess(devName.status) || devName.status == STATUS_BUFFER_OVERFLOW)
    return ntError(devName.status) ? devName.status : STATUS_UNSUCCESSFUL;
  if (devName.output.size() < 2 || devName.output.size() < 2u + base::loadLe<std::uint16_t>(devName.output.data() + 0))
    return STATUS_UNSUCCESSFUL;
  auto deviceName =
      fromUtf16Bytes(std::span(devName.output).subspan(2, base::loadLe<std::uint16_t>(devName.output.data() + 0)));
  if (!deviceName) return STATUS_UNSUCCESSFUL;

  RequestResult uid = query(*dev, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 2 + 64, 0, 2);
  if (!ntSuccess(uid.status) || uid.status == STATUS_BUFFER_OVERFLOW)
    return ntError(uid.status) ? uid.status : STATUS_UNSUCCESSFUL;
  if (uid.output.size() < 2 || uid.output.size() < 2u + base::loadLe<std::uint16_t>(uid.output.data() + 0))
    return STATUS_UNSUCCESSFUL;
  std::vector<std::uint8_t> uniqueId(uid.output.begin() + 2,
                                     uid.output.begin() + 2 + base::loadLe<std::uint16_t>(uid.output.data() + 0));

  char suggested = 0;
  RequestResult link = query(*dev, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 4 + 64, 2, 4);
  if (link.status == STATUS_SUCCESS && link.output.size() >= 4 &&
      link.output.size() >= 4u + base::loadLe<std::uint16_t>(link.output.data() + 2)) {
    if (auto text =
            fromUtf16Bytes(std::span(link.output).subspan(4, base::loadLe<std::uint16_t>(link.output.data() + 2))))
      suggested = letterOfLink(*text);
  }

  // A locked volume is being rewritten under its holder's control (formatted, dismounted): no file
  // system may mount it half-made.
  if (volumeLocks_.isLocked(dev.get())) return STATUS_ACCESS_DENIED;
  std::shared_ptr<ArrivedVolume> volume;
  {
    std::lock_guard guard(lock_);
    volume = findLocked(dev.get());
    if (!volume) {
      volume = std::make_shared<ArrivedVolume>();
      volume->device = dev;
      arrived_.push_back(volume);
    }
    volume->deviceName = *deviceName;
    volume->uniqueId = uniqueId;
  }
  std::lock_guard op(volume->op);
  assignLetter(*volume, suggested);
  if (volume->letter != 0) makeReachable(*volume);
  return STATUS_SUCCESS;
}

// Links the suggested letter when it is free, or takes a letter whose link somebody else made
// for this volume. Called with the volume's op lock.
void ArrivedVolumes::assignLetter(ArrivedVolume& v, char suggested) {
  std::lock_guard guard(lock_);
  if (v.letter != 0 && linkTargets(kernel_, v.letter, v.deviceName)) return;
  v.letter = 0;
  v.linkOwned = false;
  if (suggested != 0 && ntSuccess(kernel_.objects().createSymbolicLink(letterLink(suggested), v.deviceName))) {
    v.letter = suggested;
    v.linkOwned = true;
    return;
  }
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (linkTargets(kernel_, c, v.deviceName)) {
      v.letter = c;
      return;
    }
  }
}

// Export, folder, file system and people's link. Called with the volume's op lock.
void ArrivedVolumes::makeReachable(ArrivedVolume& v) {
  if (!v.reachable) {
    RequestResult length = kernel_.deviceControl(*v.device, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    if (!ntSuccess(length.status) || length.output.size() < 8) return;
    std::int64_t size;
    std::memcpy(&size, length.output.data(), 8);
    uid_t owner = v.device->restrictedUser().value_or(0);
    gid_t group = owner == 0 ? 0 : primaryGroup(owner);
    std::string exportPath = folders_.disksDir() + "/" + v.deviceName.substr(v.deviceName.rfind('\\') + 1);
    DiskExport::Options eo{exportPath, size, owner, group};
    if (NtStatus status = DiskExport::start(kernel_, v.device, eo, &v.exported); !ntSuccess(status)) {
      unlink(exportPath.c_str());
      // The export is served through FUSE like the file system, so the usual cause is the same.
      v.mountFailure = access("/dev/fuse", R_OK | W_OK) != 0
                           ? std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")"
                           : "its disk export " + exportPath + " did not start (" + ntStatusName(status) + ")";
      if (report_) {
        report_(std::string("drive ") + v.letter + ": cannot be served: its disk export " + exportPath +
                " did not start (" + ntStatusName(status) + ")");
      }
      return;
    }
    std::string folder = folders_.driveFolder(v.letter);
    mkdir(folder.c_str(), 0700);
    if (chown(folder.c_str(), owner, group) != 0) {
      // Only root can give the folder away; the mount on it carries the owner anyway.
    }
    v.size = size;
    v.reachable = true;
    v.dismounted = false;
    folders_.setPeopleLink(v.letter, folder);
  }
  mountFileSystem(v);
}

void ArrivedVolumes::mountFileSystem(ArrivedVolume& v) {
  if (!v.reachable || (v.fat && v.fat->mounted())) return;
  uid_t owner = v.device->restrictedUser().value_or(0);
  const bool readOnly =
      kernel_.deviceControl(*v.device, IOCTL_DISK_IS_WRITABLE, {}, 0).status == STATUS_MEDIA_WRITE_PROTECTED;
  FatMount::Options fo{folders_.driveFolder(v.letter), owner, owner == 0 ? 0 : primaryGroup(owner), readOnly,
                       v.deviceName.substr(v.deviceName.rfind('\\') + 1)};
  v.fat.reset();
  // The folder the drive covers takes no writes of its own: after a host dies and its dead mount
  // is detached, a program still writing to the drive would otherwise put plain files into the
  // runtime folder. Mounting through fusermount3 needs write access, so it is taken away only
  // once the drive covers the folder, through a descriptor opened before.
  const int covered = open(fo.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (covered >= 0) fchmod(covered, 0700);
  std::string why;
  if (ntSuccess(
          FatMount::mount(std::make_unique<DiskSectors>(kernel_, v.device, v.size, !readOnly), fo, &v.fat, &why))) {
    v.dismounted = false;
    v.mountFailure.clear();
    if (covered >= 0) fchmod(covered, 0500);
  } else {
    v.mountFailure = why;
    if (report_) report_(std::string("drive ") + v.letter + ": cannot be mounted at " + fo.mountPoint + ": " + why);
  }
  if (covered >= 0) close(covered);
}

// Takes everything down that makeReachable made, busy or not: what programs still hold open loses
// its volume, after everything that can still be written has been. Called with the volume's op
// lock, once the volume is gone or being dropped, so a failed write-back has nobody left to tell.
void ArrivedVolumes::takeDown(ArrivedVolume& v) {
  if (v.fat) {
    if (!ntSuccess(v.fat->unmount())) v.fat->forceUnmount();
    v.fat.reset();
  }
  if (v.exported) {
    (void)v.exported->flush();
    std::string path = v.exported->path();
    v.exported.reset();
    unlink(path.c_str());
  }
  if (v.reachable) {
    rmdir(folders_.driveFolder(v.letter).c_str());
    folders_.removePeopleLink(v.letter);
    v.reachable = false;
  }
}

NtStatus ArrivedVolumes::deletePoints(Request& r) {
  auto in = std::span<const std::uint8_t>(r.buffer().data(), r.inputLength());
  if (in.size() < MountPointRecord::kSize) return STATUS_INVALID_PARAMETER;
  auto field = [&](std::size_t offsetAt, std::size_t lengthAt, std::span<const std::uint8_t>* out) {
    std::uint32_t offset = base::loadLe<std::uint32_t>(in.data() + offsetAt);
    std::uint16_t length = base::loadLe<std::uint16_t>(in.data() + lengthAt);
    if (length == 0) return true;
    if (offset > in.size() || length > in.size() - offset) return false;
    *out = in.subspan(offset, length);
    return true;
  };
  std::span<const std::uint8_t> linkBytes, idBytes, nameBytes;
  if (!field(MountPointRecord::kLinkOffset, MountPointRecord::kLinkLength, &linkBytes) ||
      !field(MountPointRecord::kUniqueIdOffset, MountPointRecord::kUniqueIdLength, &idBytes) ||
      !field(MountPointRecord::kDeviceOffset, MountPointRecord::kDeviceLength, &nameBytes)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (linkBytes.empty() && idBytes.empty() && nameBytes.empty()) return STATUS_INVALID_PARAMETER;
  auto linkName = fromUtf16Bytes(linkBytes);
  auto deviceName = fromUtf16Bytes(nameBytes);
  if (!linkName || !deviceName) return STATUS_INVALID_PARAMETER;
  char linkLetter = linkBytes.empty() ? 0 : letterOfLink(*linkName);
  if (!linkBytes.empty() && linkLetter == 0) return STATUS_OBJECT_NAME_NOT_FOUND;

  std::vector<std::shared_ptr<ArrivedVolume>> matched;
  {
    std::lock_guard guard(lock_);
    for (auto& v : arrived_) {
      if (linkLetter != 0 && v->letter != linkLetter) continue;
      if (!idBytes.empty() && !std::equal(idBytes.begin(), idBytes.end(), v->uniqueId.begin(), v->uniqueId.end()))
        continue;
      if (!deviceName->empty() && !equalsIgnoreCase(*deviceName, v->deviceName)) continue;
      matched.push_back(v);
    }
  }
  if (matched.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

  struct Point {
    std::vector<std::uint8_t> link, id, name;
  };
  std::vector<Point> deleted;
  for (auto& v : matched) {
    std::lock_guard op(v->op);
    // The driver's dismount has normally unmounted already; whatever is still open now loses
    // its volume, but only after everything written so far reached the disk.
    takeDown(*v);
    std::lock_guard guard(lock_);
    if (v->letter != 0) {
      // Only when it still names this volume; one that is gone meanwhile is gone either way.
      if (linkTargets(kernel_, v->letter, v->deviceName)) {
        (void)kernel_.objects().deleteSymbolicLink(letterLink(v->letter));
      }
      deleted.push_back({toUtf16Bytes(letterLink(v->letter)), v->uniqueId, toUtf16Bytes(v->deviceName)});
    }
    volumeLocks_.forget(v->device.get());
    arrived_.erase(std::remove(arrived_.begin(), arrived_.end(), v), arrived_.end());
    v->letter = 0;
  }

  std::size_t total = kMountPointsHeader + deleted.size() * MountPointRecord::kSize;
  for (auto& p : deleted) total += p.link.size() + p.id.size() + p.name.size();
  if (r.outputLength() < kMountPointsHeader) {
    r.complete(STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  std::vector<std::uint8_t> out(total, 0);
  base::storeLe<std::uint32_t>(out.data() + 0, static_cast<std::uint32_t>(total));
  base::storeLe<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(deleted.size()));
  std::size_t strings = kMountPointsHeader + deleted.size() * MountPointRecord::kSize;
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    std::size_t rec = kMountPointsHeader + i * MountPointRecord::kSize;
    auto place = [&](const std::vector<std::uint8_t>& bytes, std::size_t offAt, std::size_t lenAt) {
      base::storeLe<std::uint32_t>(out.data() + rec + offAt, static_cast<std::uint32_t>(strings));
      base::storeLe<std::uint16_t>(out.data() + rec + lenAt, static_cast<std::uint16_t>(bytes.size()));
      std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(strings));
      strings += bytes.size();
    };
    place(deleted[i].link, MountPointRecord::kLinkOffset, MountPointRecord::kLinkLength);
    place(deleted[i].id, MountPointRecord::kUniqueIdOffset, MountPointRecord::kUniqueIdLength);
    place(deleted[i].name, MountPointRecord::kDeviceOffset, MountPointRecord::kDeviceLength);
  }
  std::size_t fits = std::min<std::size_t>(out.size(), r.outputLength());
  std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(fits), r.buffer().begin());
  NtStatus status = fits < out.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  r.complete(status, fits);
  return status;
}

NtStatus ArrivedVolumes::fileSystemControl(ArrivedVolume& volume, std::uint32_t code) {
  std::lock_guard op(volume.op);
  if (code == FSCTL_LOCK_VOLUME) {
    // Written back for whoever takes the volume next; a failure here is not the lock's: the FAT
    // mount keeps it for its unmount, and the dismount flushes the export again and answers it.
    if (volume.fat) (void)volume.fat->sync();
    if (volume.exported) (void)volume.exported->flush();
    return STATUS_SUCCESS;
  }
  if (volume.fat) {
    NtStatus status = volume.fat->unmount();
    // The driver's answer carries only the status; whoever runs the host learns the files.
    if (status != STATUS_ACCESS_DENIED && !ntSuccess(status) && report_) {
      report_(std::string("drive ") + volume.letter +
              ": could not write its files back to its storage: " + volume.fat->failedWriteBack());
    }
    if (!ntSuccess(status)) return status;
    volume.fat.reset();
    volume.dismounted = true;
  }
  // What programs wrote through the export must reach the disk too, or the disk stays open.
  if (volume.exported) return volume.exported->flush();
  return STATUS_SUCCESS;
}

bool ArrivedVolumes::resolve(char letter, std::string_view rest, std::string* posixPath) {
  std::shared_ptr<ArrivedVolume> volume = withLetter(letter);
  if (!volume) return false;
  std::lock_guard op(volume->op);
  if (!volume->reachable) return false;
  if (rest.empty()) {
    *posixPath = volume->exported->path();
    return true;
  }
  // A file system dismounted on request comes back when a path on it is used, as it would.
  if (volume->dismounted) mountFileSystem(*volume);
  *posixPath = joinBelowRoot(folders_.driveFolder(letter), rest);
  return true;
}

bool ArrivedVolumes::describe(char letter, DriveRecord* info) {
  std::shared_ptr<ArrivedVolume> volume = withLetter(letter);
  if (!volume) return false;
  std::lock_guard op(volume->op);
  info->deviceName = volume->deviceName;
  info->driveType = (volume->device->characteristics() & FILE_REMOVABLE_MEDIA) ? DRIVE_REMOVABLE : DRIVE_FIXED;
  if (volume->fat && volume->fat->mounted()) {
    info->rootPath = folders_.driveFolder(letter);
    RequestResult head = kernel_.sendAndWait(*volume->device, Request::read(0, 512));
    if (ntSuccess(head.status)) {
      FileSystemIdentity id = identifyFileSystem(head.output);
      info->fileSystem = id.type;
      info->label = id.label;
    }
  } else {
    info->mountFailure = volume->mountFailure;
  }
  return true;
}

std::vector<char> ArrivedVolumes::letters() {
  std::lock_guard guard(lock_);
  std::vector<char> out;
  for (auto& v : arrived_) {
    if (v->letter != 0) out.push_back(v->letter);
  }
  return out;
}

bool ArrivedVolumes::exportPath(const DeviceObject* device, std::string* posixPath) {
  std::lock_guard guard(lock_);
  if (auto v = findLocked(device); v && v->exported) {
    *posixPath = v->exported->path();
    return true;
  }
  return false;
}

void ArrivedVolumes::reconcile() {
  std::vector<std::shared_ptr<ArrivedVolume>> toAdopt, toDrop;
  {
    std::lock_guard guard(lock_);
    for (auto& v : arrived_) {
      std::shared_ptr<DeviceObject> current;
      if (!ntSuccess(kernel_.objects().lookupDevice(v->deviceName, &current)) || current != v->device) {
        toDrop.push_back(v);
      } else if (v->letter == 0 || !linkTargets(kernel_, v->letter, v->deviceName)) {
        toAdopt.push_back(v);
      }
    }
  }

  for (auto& v : toDrop) {
    std::lock_guard op(v->op);
    {
      // The letter goes first, so that nobody reaches the volume while it is taken down.
      std::lock_guard guard(lock_);
      if (v->linkOwned && v->letter != 0 && linkTargets(kernel_, v->letter, v->deviceName)) {
        (void)kernel_.objects().deleteSymbolicLink(letterLink(v->letter));  // gone meanwhile is gone
      }
      volumeLocks_.forget(v->device.get());
      arrived_.erase(std::remove(arrived_.begin(), arrived_.end(), v), arrived_.end());
    }
    takeDown(*v);
  }
  for (auto& v : toAdopt) {
    std::lock_guard op(v->op);
    {
      std::lock_guard guard(lock_);
      if (std::find(arrived_.begin(), arrived_.end(), v) == arrived_.end()) continue;  // its points went meanwhile
      if (v->letter != 0 && linkTargets(kernel_, v->letter, v->deviceName)) continue;  // an arrival was quicker
    }
    char before = v->letter;
    if (before != 0 && v->reachable) takeDown(*v);
    assignLetter(*v, 0);
    if (v->letter != 0) makeReachable(*v);
  }
}

void ArrivedVolumes::takeDownAll() {
  std::vector<std::shared_ptr<ArrivedVolume>> volumes;
  {
    std::lock_guard guard(lock_);
    volumes = arrived_;
  }
  for (auto& v : volumes) {
    std::lock_guard op(v->op);
    takeDown(*v);
    if (v->linkOwned && v->letter != 0 && linkTargets(kernel_, v->letter, v->deviceName)) {
      (void)kernel_.objects().deleteSymbolicLink(letterLink(v->letter));  // gone meanwhile is gone
    }
  }
  std::lock_guard guard(lock_);
  arrived_.clear();
}

}  // namespace quor::mount
