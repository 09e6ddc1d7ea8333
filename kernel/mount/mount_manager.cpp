#include "kernel/mount/mount_manager.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/file.h"
#include "kernel/mount/disk_export.h"
#include "kernel/mount/disk_sectors.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/storage_device.h"
#include "kernel/mount/system_volumes.h"
#include "kernel/strings.h"
#include "quor/platform/registry.h"
#include "quor/platform/runtime_root.h"
#include "base/byte_order.h"
#include "base/utf16.h"

namespace quor::mount {

using namespace quor::kernel;

namespace {

constexpr NtStatus STATUS_NOT_LOCKED = 0xC000002A;
constexpr char kStaticDrivesKey[] = "System\\StaticDrives";
constexpr char kMountedDevicesKey[] = "System\\MountedDevices";
constexpr char kStoragePrefix[] = "\\Device\\VidavezStorage_";

std::string letterLink(char letter) { return std::string("\\DosDevices\\") + letter + ":"; }

std::u16string u16(std::string_view s) { return base::utf8ToUtf16Strict(s).value_or(u""); }

// UTF-16LE bytes as UTF-8; nullopt when ill-formed.
std::optional<std::string> fromUtf16Bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return base::utf16ToUtf8Strict(text);
}

std::vector<std::uint8_t> toUtf16Bytes(std::string_view text) {
  std::u16string t = u16(text);
  std::vector<std::uint8_t> out(t.size() * 2);
  for (std::size_t i = 0; i < t.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(t[i] >> 8);
  }
  return out;
}

// "\DosDevices\X:" (or "\??\X:") → 'X'; 0 otherwise.
char letterOfLink(std::string_view link) {
  std::string canonical = ObjectNamespace::canonicalName(link);
  constexpr std::string_view prefix = "\\DosDevices\\";
  if (canonical.size() != prefix.size() + 2 || !startsWithIgnoreCase(canonical, prefix) || canonical.back() != ':') return 0;
  char c = upcaseAscii(canonical.substr(prefix.size(), 1))[0];
  return c >= 'A' && c <= 'Z' ? c : 0;
}

std::string readRegString(const platform::RegistryHandle& key, const char* name) {
  std::uint32_t type = 0, size = 0;
  if (platform::registryQueryValue(key, u16(name), &type, nullptr, &size) != 0) return {};
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return {};
  std::vector<std::uint8_t> data(size);
  if (platform::registryQueryValue(key, u16(name), &type, data.data(), &size) != 0) return {};
  data.resize(size);
  while (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) data.resize(data.size() - 2);
  return fromUtf16Bytes(data).value_or("");
}

bool readRegDword(const platform::RegistryHandle& key, const char* name, std::uint32_t* value) {
  std::uint32_t type = 0, size = 4;
  return platform::registryQueryValue(key, u16(name), &type, value, &size) == 0 && type == platform::REG_DWORD;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Joins a drive-relative path below a root; "." and ".." never leave the root, as on a drive.
std::string joinBelowRoot(const std::string& root, std::string_view rest) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') flush();
    else part.push_back(c);
  }
  flush();
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (auto& p : parts) out += (out == "/" ? "" : "/") + p;
  return out;
}

gid_t primaryGroup(uid_t uid) {
  struct passwd pw {}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) return pw.pw_gid;
  return static_cast<gid_t>(uid);
}

class ManagerExtension : public DeviceExtension {
 public:
  explicit ManagerExtension(MountManager* owner) : owner(owner) {}
  MountManager* owner;
};

// A volume announced by its driver.
struct ArrivedVolume {
  std::string deviceName;
  std::shared_ptr<DeviceObject> device;
  std::vector<std::uint8_t> uniqueId;
  char letter = 0;
  bool linkOwned = false;
  // Serialises mounting and unmounting of this volume; taken before the manager's table lock.
  std::mutex op;
  std::unique_ptr<DiskExport> exported;
  std::unique_ptr<FatMount> fat;
  std::int64_t size = 0;    // bytes, from the disk's length
  bool reachable = false;   // export and folder made
  bool dismounted = false;  // file system dismounted on request; mounted again on next use
};

// A letter of the machine's own: a mounted block-device file system or a static letter.
struct OtherVolume {
  char letter = 0;
  bool isStatic = false;
  std::uint32_t type = DRIVE_FIXED;
  std::string root;
  std::string rawPath;
  std::string label;
  std::string fileSystem;
  std::string identity;
  std::string deviceName;
  bool operator==(const OtherVolume&) const = default;
};

struct DiskInterface {
  std::string key;  // kernel name, or "static-x"
  std::string rawPath;
  std::string linkName() const { return std::string("\\??\\VIDAVEZ#") + key + "#" + kDiskInterfaceClass; }
  std::string deviceName() const { return kStoragePrefix + key; }
};

}  // namespace

struct MountManager::Impl {
  Kernel& kernel;
  MountOptions options;
  MountManager* owner = nullptr;
  DriverObject* driver = nullptr;
  std::shared_ptr<DeviceObject> managerDevice;

  std::mutex lock;  // the tables below
  std::vector<std::shared_ptr<ArrivedVolume>> arrived;
  std::map<char, OtherVolume> others;
  std::map<std::string, DiskInterface> interfaces;
  std::map<std::string, std::shared_ptr<DeviceObject>> storage;  // by device name
  // Volume locks by the handle that took them; a handle that is gone holds no lock.
  std::map<const DeviceObject*, std::weak_ptr<const FileObject>> locks;

  std::mutex deliveryLock;
  std::map<std::uint64_t, InterfaceCallback> callbacks;
  std::uint64_t nextRegistration = 1;

  // File-system identities by device or image, with the change time and size they were read
  // at, so that a rescan reads a superblock again only when something changed. Under scanLock.
  struct Probe {
    std::int64_t stamp = 0, size = 0;
    bool readable = false;
    FileSystemIdentity identity;
  };
  std::map<std::string, Probe> probes;
  std::vector<std::string> probedThisScan;

  std::mutex scanLock;
  std::thread watcher;
  int stopFd = -1;
  std::atomic<bool> shutDown{false};

  Impl(Kernel& k, MountOptions o) : kernel(k), options(std::move(o)) {}

  std::string disksDir() const { return options.runtimeDirectory + "/disks"; }
  std::string drivesDir() const { return options.runtimeDirectory + "/drives"; }
  std::string dosDevicesDir() const { return options.runtimeDirectory + "/dosdevices"; }
  std::string driveFolder(char letter) const { return drivesDir() + "/" + letter; }
  std::string peopleLink(char letter) const { return dosDevicesDir() + "/" + letter + ":"; }

  void setPeopleLink(char letter, const std::string& target) {
    std::string link = peopleLink(letter);
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
      // The folder is still reachable through drives/; the convenience link is all that is missing.
    }
  }
  void removePeopleLink(char letter) { unlink(peopleLink(letter).c_str()); }

  bool linkTargets(char letter, const std::string& deviceName) {
    std::string target;
    return ntSuccess(kernel.objects().querySymbolicLink(letterLink(letter), &target)) &&
           equalsIgnoreCase(target, deviceName);
  }
  bool letterFree(char letter) {
    std::string target;
    std::shared_ptr<DeviceObject> dev;
    return kernel.objects().querySymbolicLink(letterLink(letter), &target) == STATUS_OBJECT_NAME_NOT_FOUND &&
           kernel.objects().lookupDevice(letterLink(letter), &dev) == STATUS_OBJECT_NAME_NOT_FOUND;
  }

  // ---- volumes of other drivers ----

  RequestResult query(DeviceObject& dev, std::uint32_t code, std::uint32_t minimum, std::size_t lengthAt, std::size_t fixed) {
    RequestResult r = kernel.deviceControl(dev, code, {}, minimum);
    if (r.status == STATUS_BUFFER_OVERFLOW && r.output.size() >= lengthAt + 2) {
      std::uint32_t needed = static_cast<std::uint32_t>(fixed + base::loadLe<std::uint16_t>(r.output.data() + lengthAt));
      r = kernel.deviceControl(dev, code, {}, needed);
    }
    return r;
  }

  std::shared_ptr<ArrivedVolume> findArrived(const DeviceObject* dev) {
    for (auto& v : arrived) {
      if (v->device.get() == dev) return v;
    }
    return nullptr;
  }

  NtStatus volumeArrival(Request& r) {
    auto in = std::span<const std::uint8_t>(r.buffer().data(), r.inputLength());
    if (in.size() < 2 || in.size() < 2u + base::loadLe<std::uint16_t>(in.data() + 0)) return STATUS_INVALID_PARAMETER;
    auto name = fromUtf16Bytes(in.subspan(2, base::loadLe<std::uint16_t>(in.data() + 0)));
    if (!name || name->empty()) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<DeviceObject> dev;
    NtStatus status = kernel.objects().lookupDevice(*name, &dev);
    if (!ntSuccess(status)) return status;

    RequestResult devName = query(*dev, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 2 + 512, 0, 2);
    if (!ntSuccess(devName.status) || devName.status == STATUS_BUFFER_OVERFLOW) return ntError(devName.status) ? devName.status : STATUS_UNSUCCESSFUL;
    if (devName.output.size() < 2 || devName.output.size() < 2u + base::loadLe<std::uint16_t>(devName.output.data() + 0)) return STATUS_UNSUCCESSFUL;
    auto deviceName = fromUtf16Bytes(std::span(devName.output).subspan(2, base::loadLe<std::uint16_t>(devName.output.data() + 0)));
    if (!deviceName) return STATUS_UNSUCCESSFUL;

    RequestResult uid = query(*dev, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 2 + 64, 0, 2);
    if (!ntSuccess(uid.status) || uid.status == STATUS_BUFFER_OVERFLOW) return ntError(uid.status) ? uid.status : STATUS_UNSUCCESSFUL;
    if (uid.output.size() < 2 || uid.output.size() < 2u + base::loadLe<std::uint16_t>(uid.output.data() + 0)) return STATUS_UNSUCCESSFUL;
    std::vector<std::uint8_t> uniqueId(uid.output.begin() + 2, uid.output.begin() + 2 + base::loadLe<std::uint16_t>(uid.output.data() + 0));

    char suggested = 0;
    RequestResult link = query(*dev, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 4 + 64, 2, 4);
    if (link.status == STATUS_SUCCESS && link.output.size() >= 4 && link.output.size() >= 4u + base::loadLe<std::uint16_t>(link.output.data() + 2)) {
      if (auto text = fromUtf16Bytes(std::span(link.output).subspan(4, base::loadLe<std::uint16_t>(link.output.data() + 2)))) suggested = letterOfLink(*text);
    }

    std::shared_ptr<ArrivedVolume> volume;
    {
      std::lock_guard guard(lock);
      volume = findArrived(dev.get());
      if (!volume) {
        volume = std::make_shared<ArrivedVolume>();
        volume->device = dev;
        arrived.push_back(volume);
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
  void assignLetter(ArrivedVolume& v, char suggested) {
    std::lock_guard guard(lock);
    if (v.letter != 0 && linkTargets(v.letter, v.deviceName)) return;
    v.letter = 0;
    v.linkOwned = false;
    if (suggested != 0 && ntSuccess(kernel.objects().createSymbolicLink(letterLink(suggested), v.deviceName))) {
      v.letter = suggested;
      v.linkOwned = true;
      return;
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (linkTargets(c, v.deviceName)) {
        v.letter = c;
        return;
      }
    }
  }

  // Export, folder, file system and people's link. Called with the volume's op lock.
  void makeReachable(ArrivedVolume& v) {
    if (!v.reachable) {
      RequestResult length = kernel.deviceControl(*v.device, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
      if (!ntSuccess(length.status) || length.output.size() < 8) return;
      std::int64_t size;
      std::memcpy(&size, length.output.data(), 8);
      uid_t owner = v.device->restrictedUser().value_or(0);
      gid_t group = owner == 0 ? 0 : primaryGroup(owner);
      std::string exportPath = disksDir() + "/" + v.deviceName.substr(v.deviceName.rfind('\\') + 1);
      DiskExport::Options eo{exportPath, size, owner, group};
      if (!ntSuccess(DiskExport::start(kernel, v.device, eo, &v.exported))) {
        unlink(exportPath.c_str());
        return;
      }
      std::string folder = driveFolder(v.letter);
      mkdir(folder.c_str(), 0700);
      if (chown(folder.c_str(), owner, group) != 0) {
        // Only root can give the folder away; the mount on it carries the owner anyway.
      }
      v.size = size;
      v.reachable = true;
      v.dismounted = false;
      setPeopleLink(v.letter, folder);
    }
    mountFileSystem(v);
  }

  void mountFileSystem(ArrivedVolume& v) {
    if (!v.reachable || (v.fat && v.fat->mounted())) return;
    uid_t owner = v.device->restrictedUser().value_or(0);
    const bool readOnly =
        kernel.deviceControl(*v.device, IOCTL_DISK_IS_WRITABLE, {}, 0).status == STATUS_MEDIA_WRITE_PROTECTED;
    FatMount::Options fo{driveFolder(v.letter), owner, owner == 0 ? 0 : primaryGroup(owner), readOnly,
                         v.deviceName.substr(v.deviceName.rfind('\\') + 1)};
    v.fat.reset();
    if (ntSuccess(FatMount::mount(std::make_unique<DiskSectors>(kernel, v.device, v.size, !readOnly), fo, &v.fat))) {
      v.dismounted = false;
    }
  }

  // Takes everything down that makeReachable made. Unless forced, a busy file system stays and
  // STATUS_ACCESS_DENIED is returned. Called with the volume's op lock.
  NtStatus takeDown(ArrivedVolume& v, bool force) {
    if (v.fat) {
      NtStatus status = v.fat->unmount();
      if (!ntSuccess(status)) {
        if (!force) return status;
        v.fat->forceUnmount();
      }
      v.fat.reset();
    }
    if (v.exported) {
      v.exported->flush();
      std::string path = v.exported->path();
      v.exported.reset();
      unlink(path.c_str());
    }
    if (v.reachable) {
      rmdir(driveFolder(v.letter).c_str());
      removePeopleLink(v.letter);
      v.reachable = false;
    }
    return STATUS_SUCCESS;
  }

  NtStatus deletePoints(Request& r) {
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
      std::lock_guard guard(lock);
      for (auto& v : arrived) {
        if (linkLetter != 0 && v->letter != linkLetter) continue;
        if (!idBytes.empty() && !std::equal(idBytes.begin(), idBytes.end(), v->uniqueId.begin(), v->uniqueId.end())) continue;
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
      takeDown(*v, true);
      std::lock_guard guard(lock);
      if (v->letter != 0) {
        if (linkTargets(v->letter, v->deviceName)) kernel.objects().deleteSymbolicLink(letterLink(v->letter));
        deleted.push_back({toUtf16Bytes(letterLink(v->letter)), v->uniqueId, toUtf16Bytes(v->deviceName)});
      }
      locks.erase(v->device.get());
      arrived.erase(std::remove(arrived.begin(), arrived.end(), v), arrived.end());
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

  NtStatus dispatch(DeviceObject& dev, Request& r) {
    if (dev.extensionAs<StorageDevice>() != nullptr) return StorageDevice::dispatch(dev, r);
    switch (r.majorFunction()) {
      case MajorFunction::Create:
        r.complete(STATUS_SUCCESS, FILE_OPENED);
        return STATUS_SUCCESS;
      case MajorFunction::Close:
      case MajorFunction::Cleanup:
        return STATUS_SUCCESS;
      case MajorFunction::DeviceControl:
        if (r.requestor().mode == RequestorMode::User && !r.requestor().user.isRoot()) return STATUS_ACCESS_DENIED;
        if (r.ioControlCode() == IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION) return volumeArrival(r);
        if (r.ioControlCode() == IOCTL_MOUNTMGR_DELETE_POINTS) return deletePoints(r);
        return STATUS_INVALID_DEVICE_REQUEST;
      default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  // ---- file-system controls ----

  NtStatus fileSystemControl(const FileObject& file, std::uint32_t code) {
    const DeviceObject* dev = &file.device();
    std::shared_ptr<ArrivedVolume> volume;
    std::string mountPoint;
    {
      std::lock_guard guard(lock);
      auto it = locks.find(dev);
      std::shared_ptr<const FileObject> holder = it != locks.end() ? it->second.lock() : nullptr;
      if (code == FSCTL_UNLOCK_VOLUME) {
        if (!holder || holder.get() != &file) return STATUS_NOT_LOCKED;
        locks.erase(it);
        return STATUS_SUCCESS;
      }
      if (code != FSCTL_LOCK_VOLUME && code != FSCTL_DISMOUNT_VOLUME) return STATUS_INVALID_DEVICE_REQUEST;
      volume = findArrived(dev);
      if (!volume) {
        for (auto& [letter, other] : others) {
          if (!other.isStatic && equalsIgnoreCase(other.deviceName, dev->name())) mountPoint = other.root;
        }
      }
      // A file system the machine mounted is the machine's: a program reaches it through the
      // host only if it could write the volume, which no one but root may do through the host.
      const Requestor& who = file.requestor();
      if (!mountPoint.empty() && who.mode == RequestorMode::User && !who.user.isRoot()) return STATUS_ACCESS_DENIED;
      if (code == FSCTL_LOCK_VOLUME) {
        if (holder && holder.get() != &file) return STATUS_ACCESS_DENIED;
        locks[dev] = file.weak_from_this();
      }
    }
    if (volume) {
      std::lock_guard op(volume->op);
      if (code == FSCTL_LOCK_VOLUME) {
        if (volume->fat) volume->fat->sync();
        if (volume->exported) volume->exported->flush();
        return STATUS_SUCCESS;
      }
      if (volume->fat) {
        NtStatus status = volume->fat->unmount();
        if (!ntSuccess(status)) return status;
        volume->fat.reset();
        volume->dismounted = true;
      }
      if (volume->exported) volume->exported->flush();
      return STATUS_SUCCESS;
    }
    if (code == FSCTL_DISMOUNT_VOLUME && !mountPoint.empty()) {
      int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        syncfs(fd);
        ::close(fd);
      }
      if (umount2(mountPoint.c_str(), 0) != 0 && errno != EINVAL) return errno == EBUSY ? STATUS_ACCESS_DENIED : statusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  // ---- letters of the machine's own volumes ----

  bool probeCached(const std::string& path, FileSystemIdentity* identity) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      probes.erase(path);
      return false;
    }
    probedThisScan.push_back(path);
    std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = probes.find(path);
    // A block device's node does not change when its medium is written; its identity is read
    // again only when the node itself changes.
    if (it == probes.end() || it->second.stamp != stamp || it->second.size != st.st_size) {
      Probe p;
      p.stamp = stamp;
      p.size = st.st_size;
      p.readable = probeFileSystem(path, &p.identity);
      it = probes.insert_or_assign(path, p).first;
    }
    *identity = it->second.identity;
    return it->second.readable;
  }

  std::vector<OtherVolume> staticVolumes() {
    std::vector<OtherVolume> out;
    if (!options.useMachineStore) return out;
    platform::RegistryHandle key;
    if (platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(kStaticDrivesKey), false, key) != 0) return out;
    std::vector<std::u16string> names;
    platform::registryEnumSubkeys(key, names);
    for (auto& n : names) {
      if (n.size() != 1) continue;
      char letter = static_cast<char>(n[0] >= u'a' && n[0] <= u'z' ? n[0] - 32 : n[0]);
      if (letter < 'A' || letter > 'Z') continue;
      platform::RegistryHandle drive;
      if (platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(std::string(kStaticDrivesKey) + "\\") + n, false,
                                    drive) != 0) {
        continue;
      }
      OtherVolume v;
      v.letter = letter;
      v.isStatic = true;
      v.root = readRegString(drive, "Root");
      if (v.root.empty() || v.root[0] != '/' || !isDirectory(v.root)) continue;  // no folder: no drive
      readRegDword(drive, "Type", &v.type);
      v.rawPath = readRegString(drive, "Device");
      v.label = readRegString(drive, "Label");
      v.identity = std::string("static-") + static_cast<char>(letter + 32);
      v.deviceName = kStoragePrefix + v.identity;
      if (!v.rawPath.empty() && exists(v.rawPath)) {
        FileSystemIdentity fs;
        if (probeCached(v.rawPath, &fs)) {
          v.fileSystem = fs.type;
          if (v.label.empty()) v.label = fs.label;
        }
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  struct SystemCandidate {
    OtherVolume volume;
    bool isRoot = false;
  };

  std::vector<SystemCandidate> systemCandidates() {
    std::vector<SystemCandidate> out;
    if (!options.systemVolumes) return out;
    std::vector<std::string> seen;
    for (const MountEntry& m : readMountTable()) {
      if (m.source.rfind("/dev/", 0) != 0 || m.root != "/") continue;
      if (m.mountPoint.rfind(options.runtimeDirectory + "/", 0) == 0) continue;
      BlockDevice bd;
      if (!blockDeviceByNumber(m.major, m.minor, &bd)) continue;
      if (std::find(seen.begin(), seen.end(), bd.node) != seen.end()) continue;
      seen.push_back(bd.node);
      SystemCandidate c;
      c.isRoot = m.mountPoint == "/";
      OtherVolume& v = c.volume;
      v.root = m.mountPoint;
      v.rawPath = bd.node;
      v.type = bd.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
      v.fileSystem = m.fileSystem;
      FileSystemIdentity fs;
      if (probeCached(bd.node, &fs)) v.label = fs.label;
      v.identity = !fs.uuid.empty() ? "uuid:" + fs.uuid : "dev:" + bd.node;
      v.deviceName = kStoragePrefix + bd.kernelName;
      out.push_back(std::move(c));
    }
    return out;
  }

  // The letter remembered for a file-system identity, and the letters remembered for others.
  char rememberedLetter(const std::string& identity, std::vector<char>* reservedForOthers) {
    char found = 0;
    platform::RegistryHandle key;
    if (!options.useMachineStore ||
        platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(kMountedDevicesKey), false, key) != 0) {
      return 0;
    }
    std::vector<std::u16string> names;
    platform::registryEnumValues(key, names);
    for (auto& n : names) {
      char letter = letterOfLink(base::utf16ToUtf8Strict(n).value_or(""));
      if (letter == 0) continue;
      std::uint8_t data[512];
      std::uint32_t type = 0, size = sizeof data;
      if (platform::registryQueryValue(key, n, &type, data, &size) != 0) continue;
      if (std::string(reinterpret_cast<char*>(data), size) == identity) found = letter;
      else reservedForOthers->push_back(letter);
    }
    return found;
  }

  void rememberLetter(char letter, const std::string& identity) {
    if (!options.useMachineStore) return;
    platform::RegistryHandle key;
    if (platform::registryCreateKey(platform::RegistryRoot::LocalMachine, u16(kMountedDevicesKey), key) != 0) return;
    platform::registrySetValue(key, u16(letterLink(letter)), platform::REG_BINARY, identity.data(),
                               static_cast<std::uint32_t>(identity.size()));
  }

  // Which letters the machine's own volumes should have now. Called with the table lock.
  std::map<char, OtherVolume> desiredOthers(const std::vector<OtherVolume>& statics, const std::vector<SystemCandidate>& system) {
    std::map<char, OtherVolume> want;
    auto usable = [&](char c) {
      if (want.count(c)) return false;
      auto current = others.find(c);
      if (current != others.end()) return true;
      return letterFree(c);
    };
    for (auto& v : statics) {
      if (usable(v.letter)) want[v.letter] = v;
    }
    for (auto& c : system) {
      // A volume keeps the letter it has now.
      bool kept = false;
      for (auto& [letter, current] : others) {
        if (!current.isStatic && current.identity == c.volume.identity && !want.count(letter)) {
          OtherVolume v = c.volume;
          v.letter = letter;
          want[letter] = v;
          kept = true;
          break;
        }
      }
      if (kept) continue;
      std::vector<char> reserved;
      char letter = 0;
      if (c.isRoot && usable('C')) {
        letter = 'C';
      } else {
        char remembered = rememberedLetter(c.volume.identity, &reserved);
        if (remembered != 0 && usable(remembered)) letter = remembered;
        for (char l = 'D'; letter == 0 && l <= 'Z'; ++l) {
          if (usable(l) && std::find(reserved.begin(), reserved.end(), l) == reserved.end()) letter = l;
        }
        for (char l = 'D'; letter == 0 && l <= 'Z'; ++l) {
          if (usable(l)) letter = l;
        }
        if (letter != 0 && !c.isRoot) rememberLetter(letter, c.volume.identity);
      }
      if (letter == 0) continue;
      OtherVolume v = c.volume;
      v.letter = letter;
      want[letter] = v;
    }
    return want;
  }

  std::shared_ptr<DeviceObject> ensureStorage(const std::string& deviceName, const std::string& rawPath) {
    auto it = storage.find(deviceName);
    if (it != storage.end()) {
      auto* ext = it->second->extensionAs<StorageDevice>();
      if (ext != nullptr && ext->posixPath() == rawPath) return it->second;
      kernel.deleteDevice(*it->second);
      storage.erase(it);
    }
    std::shared_ptr<DeviceObject> dev;
    if (!ntSuccess(kernel.createDevice(*driver, deviceName, FILE_DEVICE_DISK, 0, false, std::make_unique<StorageDevice>(rawPath), &dev))) {
      return nullptr;
    }
    dev->setFlags(DO_DIRECT_IO);
    dev->clearFlags(DO_DEVICE_INITIALIZING);
    storage[deviceName] = dev;
    return dev;
  }

  void rescan() {
    if (shutDown) return;
    std::lock_guard scanGuard(scanLock);
    probedThisScan.clear();
    std::vector<OtherVolume> statics = staticVolumes();
    std::vector<SystemCandidate> system = systemCandidates();
    std::erase_if(probes, [&](const auto& p) {
      return std::find(probedThisScan.begin(), probedThisScan.end(), p.first) == probedThisScan.end();
    });
    std::map<std::string, DiskInterface> wantInterfaces;
    if (options.blockDeviceInterfaces) {
      for (auto& d : listBlockDisks()) wantInterfaces[d.kernelName] = DiskInterface{d.kernelName, d.node};
    }
    for (auto& v : statics) {
      if (!v.rawPath.empty() && exists(v.rawPath)) wantInterfaces[v.identity] = DiskInterface{v.identity, v.rawPath};
    }

    std::vector<InterfaceEvent> events;
    std::vector<std::shared_ptr<ArrivedVolume>> toAdopt, toDrop;
    {
      std::lock_guard guard(lock);
      std::map<char, OtherVolume> want = desiredOthers(statics, system);
      for (auto it = others.begin(); it != others.end();) {
        auto w = want.find(it->first);
        if (w != want.end() && w->second.deviceName == it->second.deviceName && w->second.root == it->second.root) {
          if (w->second.rawPath != it->second.rawPath) ensureStorage(w->second.deviceName, w->second.rawPath);
          it->second = w->second;
          ++it;
          continue;
        }
        std::string target;
        if (ntSuccess(kernel.objects().querySymbolicLink(letterLink(it->first), &target)) &&
            equalsIgnoreCase(target, it->second.deviceName)) {
          kernel.objects().deleteSymbolicLink(letterLink(it->first));
        }
        removePeopleLink(it->first);
        it = others.erase(it);
      }
      for (auto& [letter, v] : want) {
        if (others.count(letter)) continue;
        if (!ensureStorage(v.deviceName, v.rawPath)) continue;
        if (!ntSuccess(kernel.objects().createSymbolicLink(letterLink(letter), v.deviceName))) continue;
        setPeopleLink(letter, v.root);
        others[letter] = v;
      }

      for (auto it = interfaces.begin(); it != interfaces.end();) {
        auto w = wantInterfaces.find(it->first);
        if (w != wantInterfaces.end() && w->second.rawPath == it->second.rawPath) {
          ++it;
          continue;
        }
        kernel.objects().deleteSymbolicLink(it->second.linkName());
        events.push_back({false, it->second.linkName()});
        it = interfaces.erase(it);
      }
      for (auto& [key, want] : wantInterfaces) {
        if (interfaces.count(key)) continue;
        if (!ensureStorage(want.deviceName(), want.rawPath)) continue;
        if (!ntSuccess(kernel.objects().createSymbolicLink(want.linkName(), want.deviceName()))) continue;
        interfaces[key] = want;
        events.push_back({true, want.linkName()});
      }

      for (auto it = storage.begin(); it != storage.end();) {
        bool used = std::any_of(others.begin(), others.end(), [&](auto& o) { return o.second.deviceName == it->first; }) ||
                    std::any_of(interfaces.begin(), interfaces.end(), [&](auto& i) { return i.second.deviceName() == it->first; });
        if (used) {
          ++it;
          continue;
        }
        kernel.deleteDevice(*it->second);
        it = storage.erase(it);
      }

      for (auto& v : arrived) {
        std::shared_ptr<DeviceObject> current;
        if (!ntSuccess(kernel.objects().lookupDevice(v->deviceName, &current)) || current != v->device) {
          toDrop.push_back(v);
        } else if (v->letter == 0 || !linkTargets(v->letter, v->deviceName)) {
          toAdopt.push_back(v);
        }
      }
    }

    for (auto& v : toDrop) {
      std::lock_guard op(v->op);
      {
        // The letter goes first, so that nobody reaches the volume while it is taken down.
        std::lock_guard guard(lock);
        if (v->linkOwned && v->letter != 0 && linkTargets(v->letter, v->deviceName)) {
          kernel.objects().deleteSymbolicLink(letterLink(v->letter));
        }
        locks.erase(v->device.get());
        arrived.erase(std::remove(arrived.begin(), arrived.end(), v), arrived.end());
      }
      takeDown(*v, true);
    }
    for (auto& v : toAdopt) {
      std::lock_guard op(v->op);
      {
        std::lock_guard guard(lock);
        if (std::find(arrived.begin(), arrived.end(), v) == arrived.end()) continue;  // its points went meanwhile
        if (v->letter != 0 && linkTargets(v->letter, v->deviceName)) continue;       // an arrival was quicker
      }
      char before = v->letter;
      if (before != 0 && v->reachable) takeDown(*v, true);
      assignLetter(*v, 0);
      if (v->letter != 0) makeReachable(*v);
    }
    deliver(events);
  }

  void deliver(const std::vector<InterfaceEvent>& events) {
    if (events.empty()) return;
    std::lock_guard guard(deliveryLock);
    for (auto& e : events) {
      for (auto& [id, callback] : callbacks) callback(e);
    }
  }

  // ---- watcher ----

  void watch() {
    udev* u = options.blockDeviceInterfaces ? udev_new() : nullptr;
    udev_monitor* monitor = nullptr;
    if (u != nullptr) {
      monitor = udev_monitor_new_from_netlink(u, "kernel");
      if (monitor != nullptr) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
        if (udev_monitor_enable_receiving(monitor) != 0) {
          udev_monitor_unref(monitor);
          monitor = nullptr;
        }
      }
    }
    int mountinfo = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    while (!shutDown) {
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {stopFd, POLLIN, 0};
      if (mountinfo >= 0) fds[n++] = {mountinfo, POLLPRI, 0};
      if (monitor != nullptr) fds[n++] = {udev_monitor_get_fd(monitor), POLLIN, 0};
      int ready = poll(fds, n, static_cast<int>(options.pollInterval.count()));
      if (shutDown) break;
      if (ready > 0) {
        for (nfds_t i = 1; i < n; ++i) {
          if (fds[i].fd == mountinfo && (fds[i].revents & (POLLPRI | POLLERR))) {
            char buffer[4096];
            lseek(mountinfo, 0, SEEK_SET);
            while (::read(mountinfo, buffer, sizeof buffer) > 0) {
            }
          } else if (monitor != nullptr && (fds[i].revents & POLLIN)) {
            while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
          }
        }
      }
      rescan();
    }
    if (mountinfo >= 0) ::close(mountinfo);
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (u != nullptr) udev_unref(u);
  }

  // ---- queries ----

  bool resolve(char letter, std::string_view rest, std::string* posixPath) {
    letter = upcaseAscii(std::string(1, letter))[0];
    std::shared_ptr<ArrivedVolume> volume;
    {
      std::lock_guard guard(lock);
      auto o = others.find(letter);
      if (o != others.end()) {
        if (rest.empty()) {
          if (o->second.rawPath.empty()) return false;
          *posixPath = o->second.rawPath;
        } else {
          *posixPath = joinBelowRoot(o->second.root, rest);
        }
        return true;
      }
      for (auto& v : arrived) {
        if (v->letter == letter) volume = v;
      }
    }
    if (!volume) return false;
    std::lock_guard op(volume->op);
    if (!volume->reachable) return false;
    if (rest.empty()) {
      *posixPath = volume->exported->path();
      return true;
    }
    // A file system dismounted on request comes back when a path on it is used, as it would.
    if (volume->dismounted) mountFileSystem(*volume);
    *posixPath = joinBelowRoot(driveFolder(letter), rest);
    return true;
  }

  void fillSpace(DriveInfo* info) {
    struct statvfs fs {};
    if (!info->rootPath.empty() && statvfs(info->rootPath.c_str(), &fs) == 0) {
      info->totalBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
      info->freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
  }

  NtStatus queryDrive(char letter, DriveInfo* info) {
    letter = upcaseAscii(std::string(1, letter))[0];
    *info = DriveInfo{};
    info->letter = letter;
    std::shared_ptr<ArrivedVolume> volume;
    {
      std::lock_guard guard(lock);
      auto o = others.find(letter);
      if (o != others.end()) {
        info->driveType = o->second.type;
        info->label = o->second.label;
        info->fileSystem = o->second.fileSystem;
        info->rootPath = o->second.root;
        info->deviceName = o->second.deviceName;
      } else {
        for (auto& v : arrived) {
          if (v->letter == letter) volume = v;
        }
        if (!volume) return STATUS_OBJECT_NAME_NOT_FOUND;
      }
    }
    if (volume) {
      std::lock_guard op(volume->op);
      info->deviceName = volume->deviceName;
      info->driveType = (volume->device->characteristics() & FILE_REMOVABLE_MEDIA) ? DRIVE_REMOVABLE : DRIVE_FIXED;
      if (volume->fat && volume->fat->mounted()) {
        info->rootPath = driveFolder(letter);
        RequestResult head = kernel.sendAndWait(*volume->device, Request::read(0, 512));
        if (ntSuccess(head.status)) {
          FileSystemIdentity id = identifyFileSystem(head.output);
          info->fileSystem = id.type;
          info->label = id.label;
        }
      }
    }
    fillSpace(info);
    return STATUS_SUCCESS;
  }

  void shutdown() {
    if (shutDown.exchange(true)) return;
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      ssize_t written = ::write(stopFd, &one, sizeof one);
      (void)written;
    }
    if (watcher.joinable()) watcher.join();
    if (stopFd >= 0) ::close(stopFd);
    stopFd = -1;
    kernel.setDrivePathResolver(nullptr);
    kernel.setDevicePathResolver(nullptr);
    std::vector<std::shared_ptr<ArrivedVolume>> volumes;
    {
      std::lock_guard guard(lock);
      volumes = arrived;
    }
    for (auto& v : volumes) {
      std::lock_guard op(v->op);
      takeDown(*v, true);
      if (v->linkOwned && v->letter != 0 && linkTargets(v->letter, v->deviceName)) {
        kernel.objects().deleteSymbolicLink(letterLink(v->letter));
      }
    }
    std::lock_guard guard(lock);
    arrived.clear();
    for (auto& [letter, v] : others) {
      std::string target;
      if (ntSuccess(kernel.objects().querySymbolicLink(letterLink(letter), &target)) && equalsIgnoreCase(target, v.deviceName)) {
        kernel.objects().deleteSymbolicLink(letterLink(letter));
      }
      removePeopleLink(letter);
    }
    others.clear();
    for (auto& [key, i] : interfaces) kernel.objects().deleteSymbolicLink(i.linkName());
    interfaces.clear();
    storage.clear();
  }
};

MountManager::MountManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

NtStatus MountManager::load(Kernel& kernel, MountOptions options, std::unique_ptr<MountManager>* out) {
  if (of(kernel) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  if (options.runtimeDirectory.empty()) options.runtimeDirectory = platform::runtimeDirectory();
  for (const char* sub : {"", "/disks", "/drives", "/dosdevices"}) {
    if (platform::makeDirectories(options.runtimeDirectory + sub, 0755) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  std::unique_ptr<MountManager> manager(new MountManager(std::make_unique<Impl>(kernel, std::move(options))));
  Impl* impl = manager->impl_.get();
  MountManager* self = manager.get();
  NtStatus status = kernel.loadDriver("MountMgr", [impl, self](DriverObject& driver) {
    impl->driver = &driver;
    for (auto major : {MajorFunction::Create, MajorFunction::Close, MajorFunction::Cleanup, MajorFunction::Read,
                       MajorFunction::Write, MajorFunction::FlushBuffers, MajorFunction::DeviceControl}) {
      driver.setDispatch(major, [impl](DeviceObject& dev, Request& r) { return impl->dispatch(dev, r); });
    }
    driver.unload = [impl](DriverObject&) { impl->shutdown(); };
    NtStatus s = driver.kernel().createDevice(driver, kMountManagerDeviceName, FILE_DEVICE_UNKNOWN, 0, false,
                                              std::make_unique<ManagerExtension>(self), &impl->managerDevice);
    if (!ntSuccess(s)) return s;
    impl->managerDevice->setFlags(DO_BUFFERED_IO);
    impl->managerDevice->clearFlags(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
  });
  if (!ntSuccess(status)) return status;
  kernel.setDrivePathResolver([impl](char letter, std::string_view rest, std::string* posixPath) {
    return impl->resolve(letter, rest, posixPath);
  });
  // Disk interfaces and the storage devices of letters name the device node or image behind them.
  kernel.setDevicePathResolver([](const DeviceObject& device, std::string* posixPath) {
    auto* storage = device.extensionAs<StorageDevice>();
    if (storage == nullptr || !storage->hasBacking()) return false;
    *posixPath = storage->posixPath();
    return true;
  });
  impl->rescan();
  impl->stopFd = eventfd(0, EFD_CLOEXEC);
  impl->watcher = std::thread([impl] { impl->watch(); });
  *out = std::move(manager);
  return STATUS_SUCCESS;
}

MountManager* MountManager::of(Kernel& kernel) {
  std::shared_ptr<DeviceObject> dev;
  if (!ntSuccess(kernel.objects().lookupDevice(kMountManagerDeviceName, &dev))) return nullptr;
  auto* ext = dev->extensionAs<ManagerExtension>();
  return ext != nullptr ? ext->owner : nullptr;
}

MountManager::~MountManager() {
  impl_->shutdown();
  if (impl_->driver != nullptr) {
    for (DriverObject* d : impl_->kernel.drivers()) {
      if (d == impl_->driver) impl_->kernel.unloadDriver(*d);
    }
  }
}

NtStatus MountManager::fileSystemControl(const FileObject& volume, std::uint32_t code) {
  return impl_->fileSystemControl(volume, code);
}

std::vector<DriveInfo> MountManager::listDrives() {
  std::vector<char> letters;
  {
    std::lock_guard guard(impl_->lock);
    for (auto& [letter, v] : impl_->others) letters.push_back(letter);
    for (auto& v : impl_->arrived) {
      if (v->letter != 0) letters.push_back(v->letter);
    }
  }
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  std::vector<DriveInfo> drives;
  for (char letter : letters) {
    DriveInfo info;
    if (ntSuccess(impl_->queryDrive(letter, &info))) drives.push_back(std::move(info));
  }
  return drives;
}

NtStatus MountManager::queryDrive(char letter, DriveInfo* info) { return impl_->queryDrive(letter, info); }

bool MountManager::resolveDrivePath(char letter, std::string_view rest, std::string* posixPath) {
  return impl_->resolve(letter, rest, posixPath);
}

NtStatus MountManager::rawDevicePath(std::string_view nativeName, std::string* posixPath) {
  std::shared_ptr<DeviceObject> dev;
  std::string remaining;
  NtStatus status = impl_->kernel.objects().lookupDevice(nativeName, &dev, &remaining);
  if (!ntSuccess(status)) return status;
  if (!remaining.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (auto* storage = dev->extensionAs<StorageDevice>(); storage != nullptr && storage->hasBacking()) {
    *posixPath = storage->posixPath();
    return STATUS_SUCCESS;
  }
  std::lock_guard guard(impl_->lock);
  if (auto v = impl_->findArrived(dev.get()); v && v->exported) {
    *posixPath = v->exported->path();
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::uint64_t MountManager::registerInterfaceNotification(InterfaceCallback callback) {
  std::lock_guard delivery(impl_->deliveryLock);
  std::uint64_t id = impl_->nextRegistration++;
  for (auto& name : listDiskInterfaces()) callback(InterfaceEvent{true, name});
  impl_->callbacks[id] = std::move(callback);
  return id;
}

void MountManager::unregisterInterfaceNotification(std::uint64_t registration) {
  std::lock_guard delivery(impl_->deliveryLock);
  impl_->callbacks.erase(registration);
}

std::vector<std::string> MountManager::listDiskInterfaces() {
  std::lock_guard guard(impl_->lock);
  std::vector<std::string> names;
  for (auto& [key, i] : impl_->interfaces) names.push_back(i.linkName());
  return names;
}

void MountManager::rescan() { impl_->rescan(); }

const std::string& MountManager::runtimeDirectory() const { return impl_->options.runtimeDirectory; }

std::string MountManager::driveFolder(char letter) const { return impl_->driveFolder(letter); }

}  // namespace quor::mount
