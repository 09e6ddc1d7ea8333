// The mount manager: owner of drive letters in the kernel layer.
//
// It is a driver of its own ("\Driver\MountMgr") with the device "\Device\MountPointManager".
// Volumes of other drivers announce themselves with IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION;
// the manager asks the volume for its names, links its suggested letter when that is free, and
// makes the volume reachable on this machine: the volume's sectors exported as a file through
// FUSE (<runtime>/disks/<device>), its FAT file system mounted at <runtime>/drives/<letter>, and
// <runtime>/dosdevices/<letter>: pointing there. IOCTL_MOUNTMGR_DELETE_POINTS takes all that
// down again.
//
// Letters of the machine's other volumes come from here too: mounted block-device file systems
// (the root file system C:, others from D: in order of appearance, remembered by file-system
// UUID in the drive store) and the drive store's static letters, each a folder with optionally
// a device or image file that stands for its raw device. The host's drive store is the
// registry (host/registry_drive_store.h). Disks of the machine appear
// as interfaces "\??\VIDAVEZ#<kernel name>#{53f56307-...}" linked to storage devices that
// answer the storage requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/mount/drive_store.h"
#include "protocol/drive_record.h"
#include "kernel/mount/fat_mount.h"

namespace quor::mount {

struct MountOptions {
  // Where disks/, drives/ and dosdevices/ go; made when missing.
  std::string runtimeDirectory;
  // Static letters and remembered letters; none when null.
  std::shared_ptr<DriveStore> driveStore;
  // Letters for mounted block-device file systems (C: for the root file system).
  bool systemVolumes = true;
  // Disk interfaces of the machine's block devices (sysfs, kernel uevents).
  bool blockDeviceInterfaces = true;
  // How often static letters, the mount table and the namespace are looked at again; kernel
  // uevents and mount-table changes wake the watcher at once.
  std::chrono::milliseconds pollInterval{250};
  // Told, in one line, why a drive got no file system or export; nothing is told when empty.
  std::function<void(const std::string&)> report;
};

// A drive as user mode sees it; drive_record.h gives its byte form for the host's answers.
using DriveInfo = DriveRecord;

struct InterfaceEvent {
  bool arrival = false;
  std::string symbolicLinkName;  // "\??\VIDAVEZ#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
};

class MountManager {
 public:
  using InterfaceCallback = std::function<void(const InterfaceEvent&)>;

  // Loads the manager into the kernel, creates the runtime folders, sets the kernel's drive
  // and device path resolvers (so that "\??\X:\..." and "\??\VIDAVEZ#..." open as files)
  // and starts the watcher. One manager per kernel.
  [[nodiscard]] static kernel::NtStatus load(kernel::Kernel& kernel, MountOptions options,
                                             std::unique_ptr<MountManager>* out);
  // The manager loaded into this kernel, or nullptr.
  static MountManager* of(kernel::Kernel& kernel);
  // Unmounts every volume it made reachable and unloads.
  ~MountManager();
  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  // File-system controls sent to an opened volume: FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME
  // (flush and unmount; STATUS_ACCESS_DENIED while the file system is in use) and
  // FSCTL_UNLOCK_VOLUME. `volume` is the handle the driver opened ("\DosDevices\X:" or the
  // disk's own link). Other codes: STATUS_INVALID_DEVICE_REQUEST.
  [[nodiscard]] kernel::NtStatus fileSystemControl(const kernel::FileObject& volume, std::uint32_t code);

  // Namespace queries for user mode.
  std::vector<DriveInfo> listDrives();
  [[nodiscard]] kernel::NtStatus queryDrive(char letter, DriveInfo* info);
  // "X:" + rest as a POSIX path: rest "\dir\file" below the drive's root folder; an empty rest
  // is the raw device (a device node, an image file, or a disk's export).
  bool resolveDrivePath(char letter, std::string_view rest, std::string* posixPath);
  // The POSIX path of the raw device behind a native name such as "\??\VIDAVEZ#sdb#{...}" or
  // "\??\E:"; STATUS_OBJECT_NAME_NOT_FOUND when none.
  [[nodiscard]] kernel::NtStatus rawDevicePath(std::string_view nativeName, std::string* posixPath);

  // Plug and play of disk interfaces. The callback first receives an arrival for every present
  // interface (in the registering thread), then arrivals and removals from the watcher thread.
  std::uint64_t registerInterfaceNotification(InterfaceCallback callback);
  void unregisterInterfaceNotification(std::uint64_t registration);
  std::vector<std::string> listDiskInterfaces();

  // Looks at static letters, the mount table, block devices and the namespace now.
  void rescan();

  const std::string& runtimeDirectory() const;
  std::string driveFolder(char letter) const;

  struct Impl;

 private:
  explicit MountManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::mount
