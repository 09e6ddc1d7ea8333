/*
 * Loads a driver with a control device and joins two sources of drive letters, the machine's own
 * volumes and those that arrive by request, into one view. Path lookups and drive queries ask the
 * machine's side first, so its letter hides an arrived one. A rescan, run once at load and then by
 * the watcher or a caller, updates the machine's tables, then the arrived volumes, and then
 * delivers the interface events. Shutdown does its work once, whether driver unload or destruction
 * comes first, and a rescan begun after it returns at once.
 */
#include "kernel/mount/mount_manager.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "kernel/file.h"
#include "kernel/mount/arrived_volumes.h"
#include "kernel/mount/machine_volumes.h"
#include "kernel/mount/manager_support.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/storage_device.h"
#include "kernel/mount/volume_watcher.h"
#include "kernel/strings.h"

namespace quor::mount {

using namespace quor::kernel;

namespace {

// Leads from the control device back to its manager, which is how MountManager::of finds it. The
// pointer does not own the manager.
class ManagerExtension : public DeviceExtension {
 public:
  explicit ManagerExtension(MountManager* owner) : owner(owner) {}
  MountManager* owner;
};

void fillSpace(DriveInfo* info) {
  struct statvfs fs {};
  if (!info->rootPath.empty() && statvfs(info->rootPath.c_str(), &fs) == 0) {
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000. The cast
    // comes before the multiplication so that it is done in 64 bits. If statvfs fails, both fields
    // keep their values.
    info->totalBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for root, so this is the space an ordinary user can
    // fill.
    info->freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
}

}  // namespace

// The manager's driver and the parts it joins. Lock order: the scan lock, then an arrived
// volume's own lock, then the arrived table, then the volume locks; the machine volumes' locks
// are never held together with the arrived volumes' locks.
struct MountManager::Impl {
  Kernel& kernel;
  // The machine volumes keep a reference to this, so it must stay declared before them and be
  // destroyed after them.
  const RuntimeFolders folders;
  const MountOptions options;
  MountManager* owner = nullptr;
  DriverObject* driver = nullptr;
  std::shared_ptr<DeviceObject> managerDevice;

  VolumeLocks volumeLocks;
  ArrivedVolumes arrived;
  MachineVolumes machine;

  // One rescan at a time, so that the machine's tables and the arrived volumes' letters are
  // brought in line in one piece.
  std::mutex scanLock;
  std::unique_ptr<VolumeWatcher> watcher;
  // Atomic because rescan reads it before taking the scan lock, possibly on another thread than
  // the one shutting down.
  std::atomic<bool> shutDown{false};

  Impl(Kernel& k, MountOptions o)
      : kernel(k),
        folders{o.runtimeDirectory},
        options(o),
        arrived(k, folders, volumeLocks, o.report),
        machine(k, folders, {o.systemVolumes, o.blockDeviceInterfaces, o.driveStore}) {}

  [[nodiscard]] NtStatus dispatch(DeviceObject& dev, Request& r) {
    // Storage devices belong to the same driver, so their requests come in here too and must be
    // told apart before the control device's own handling.
    if (dev.extensionAs<StorageDevice>() != nullptr) return StorageDevice::dispatch(dev, r);
    switch (r.majorFunction()) {
      case MajorFunction::Create:
        r.complete(STATUS_SUCCESS, FILE_OPENED);
        return STATUS_SUCCESS;
      case MajorFunction::Close:
      case MajorFunction::Cleanup:
        return STATUS_SUCCESS;
      case MajorFunction::DeviceControl:
        // Checked before the control code is looked at, so a user other than root gets the same
        // answer for a known and an unknown code. Kernel-mode requests pass.
        if (r.requestor().mode == RequestorMode::User && !r.requestor().user.isRoot()) return STATUS_ACCESS_DENIED;
        if (r.ioControlCode() == IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION) return arrived.arrival(r);
        if (r.ioControlCode() == IOCTL_MOUNTMGR_DELETE_POINTS) return arrived.deletePoints(r);
        return STATUS_INVALID_DEVICE_REQUEST;
      default:
        // Reads, writes and flushes are routed to this driver as well; on the control device they
        // end here.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  [[nodiscard]] NtStatus fileSystemControl(const FileObject& file, std::uint32_t code) {
    if (code == FSCTL_UNLOCK_VOLUME) return volumeLocks.unlock(file);
    if (code != FSCTL_LOCK_VOLUME && code != FSCTL_DISMOUNT_VOLUME) return STATUS_INVALID_DEVICE_REQUEST;
    std::shared_ptr<ArrivedVolume> volume = arrived.find(&file.device());
    // Looked up just for volumes that did not arrive by request. An empty mount point therefore
    // means either an arrived volume or a device the machine has not mounted.
    std::string mountPoint = volume ? std::string() : machine.mountPointOf(file.device());
    // A file system the machine mounted is the machine's: a program reaches it through the
    // host only if it could write the volume, which no one but root may do through the host.
    const Requestor& who = file.requestor();
    if (!mountPoint.empty() && who.mode == RequestorMode::User && !who.user.isRoot()) return STATUS_ACCESS_DENIED;
    // The lock is claimed before anything is done to the volume, so a second handle is turned away
    // with nothing changed.
    if (code == FSCTL_LOCK_VOLUME) {
      if (NtStatus status = volumeLocks.lock(file); !ntSuccess(status)) return status;
    }
    if (volume) return arrived.fileSystemControl(*volume, code);
    if (code == FSCTL_DISMOUNT_VOLUME && !mountPoint.empty()) {
      // Written data is flushed before the unmount. If the folder cannot be opened, the flush is
      // skipped and the unmount is still tried.
      int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        syncfs(fd);
        ::close(fd);
      }
      // EINVAL is what umount2 gives for a path that is not a mount point, so a volume already
      // unmounted counts as success. With flags of 0 the unmount is not forced, and files still in
      // use give EBUSY, reported as access denied.
      if (umount2(mountPoint.c_str(), 0) != 0 && errno != EINVAL)
        return errno == EBUSY ? STATUS_ACCESS_DENIED : statusFromErrno(errno);
    }
    return STATUS_SUCCESS;
  }

  void rescan() {
    if (shutDown) return;
    std::lock_guard scanGuard(scanLock);
    std::vector<InterfaceEvent> events = machine.update();
    arrived.reconcile();
    // Events go out after both sides are up to date, so that a callback does not see the arrived
    // volumes' letters from before this scan.
    machine.deliver(events);
  }

  bool resolve(char letter, std::string_view rest, std::string* posixPath) {
    letter = upcaseAscii(std::string(1, letter))[0];
    // Only nullopt passes the letter on. A found value of false means the machine has the letter
    // but gave no path, and the arrived volumes are then not asked.
    if (std::optional<bool> found = machine.resolve(letter, rest, posixPath)) return *found;
    return arrived.resolve(letter, rest, posixPath);
  }

  [[nodiscard]] NtStatus queryDrive(char letter, DriveInfo* info) {
    letter = upcaseAscii(std::string(1, letter))[0];
    *info = DriveInfo{};
    info->letter = letter;
    // The second describe runs only when the first finds nothing.
    if (!machine.describe(letter, info) && !arrived.describe(letter, info)) return STATUS_OBJECT_NAME_NOT_FOUND;
    fillSpace(info);
    return STATUS_SUCCESS;
  }

  void shutdown() {
    // The exchange lets one caller through. Unload and the destructor both come here, and the
    // destructor's own unloadDriver call can lead back in.
    if (shutDown.exchange(true)) return;
    // The watcher goes first because its callback starts rescans, which would work on the tables
    // taken down below.
    watcher.reset();
    kernel.setDrivePathResolver(nullptr);
    kernel.setDevicePathResolver(nullptr);
    arrived.takeDownAll();
    machine.clear();
  }
};

MountManager::MountManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

NtStatus MountManager::load(Kernel& kernel, MountOptions options, std::unique_ptr<MountManager>* out) {
  // One manager per kernel: the control device's name is the mark that one is loaded.
  if (of(kernel) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  if (options.runtimeDirectory.empty()) return STATUS_INVALID_PARAMETER;
  // The empty entry makes the runtime folder itself before the folders below it.
  for (const char* sub : {"", "/disks", "/drives", "/dosdevices"}) {
    if (makeDirectories(options.runtimeDirectory + sub, 0755) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  std::unique_ptr<MountManager> manager(new MountManager(std::make_unique<Impl>(kernel, std::move(options))));
  Impl* impl = manager->impl_.get();
  MountManager* self = manager.get();
  // The callbacks capture raw pointers. These stay valid when the manager is handed to the caller,
  // since moving a unique_ptr does not move the object it owns.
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
  // Returning here destroys the manager, whose destructor shuts down and unloads the driver if the
  // kernel still lists it.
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
  // Must come before the first rescan, whose update may need the driver to create storage devices.
  impl->machine.setDriver(impl->driver);
  impl->rescan();
  impl->watcher = std::make_unique<VolumeWatcher>(impl->options.blockDeviceInterfaces, impl->options.pollInterval,
                                                  [impl] { impl->rescan(); });
  *out = std::move(manager);
  return STATUS_SUCCESS;
}

MountManager* MountManager::of(Kernel& kernel) {
  std::shared_ptr<DeviceObject> dev;
  if (!ntSuccess(kernel.objects().lookupDevice(kMountManagerDeviceName, &dev))) return nullptr;
  auto* ext = dev->extensionAs<ManagerExtension>();
  return ext != nullptr ? ext->owner : nullptr;
}

// The driver may already have been unloaded by the kernel, so the stored pointer is only compared
// with the listed drivers and not followed.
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
  std::vector<char> letters = impl_->machine.letters();
  std::vector<char> arrivedLetters = impl_->arrived.letters();
  letters.insert(letters.end(), arrivedLetters.begin(), arrivedLetters.end());
  std::sort(letters.begin(), letters.end());
  // unique drops only neighbours, hence the sort: C, E and C, D become C, D, E.
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  std::vector<DriveInfo> drives;
  for (char letter : letters) {
    DriveInfo info;
    // A letter that vanished since it was listed is left out instead of failing the whole list.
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
  // A remainder means the name goes on below the device, so it does not name the device itself.
  if (!remaining.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (auto* storage = dev->extensionAs<StorageDevice>(); storage != nullptr && storage->hasBacking()) {
    *posixPath = storage->posixPath();
    return STATUS_SUCCESS;
  }
  return impl_->arrived.exportPath(dev.get(), posixPath) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::uint64_t MountManager::registerInterfaceNotification(InterfaceCallback callback) {
  return impl_->machine.registerInterfaceNotification(std::move(callback));
}

void MountManager::unregisterInterfaceNotification(std::uint64_t registration) {
  impl_->machine.unregisterInterfaceNotification(registration);
}

std::vector<std::string> MountManager::listDiskInterfaces() { return impl_->machine.listDiskInterfaces(); }

void MountManager::rescan() { impl_->rescan(); }

const std::string& MountManager::runtimeDirectory() const { return impl_->options.runtimeDirectory; }

// Builds the path without checking that the drive exists, and uses the letter's case as given,
// unlike the lookups above.
std::string MountManager::driveFolder(char letter) const { return impl_->folders.driveFolder(letter); }

}  // namespace quor::mount
