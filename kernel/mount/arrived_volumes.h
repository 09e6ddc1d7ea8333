// Volumes that other drivers announced to the mount manager: their letters, the exports of
// their sectors, the FAT file systems on them, and taking all that down again.
//
// Lock order: a volume's own lock (serialising its mounting and unmounting) before the table
// lock, and the table lock before the volume locks'.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "protocol/drive_record.h"
#include "kernel/mount/manager_support.h"

namespace quor::mount {

struct ArrivedVolume;

class ArrivedVolumes {
 public:
  ArrivedVolumes(kernel::Kernel& kernel, const RuntimeFolders& folders, VolumeLocks& volumeLocks,
                 std::function<void(const std::string&)> report);
  ~ArrivedVolumes();

  // IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION and IOCTL_MOUNTMGR_DELETE_POINTS.
  [[nodiscard]] kernel::NtStatus arrival(kernel::Request& r);
  [[nodiscard]] kernel::NtStatus deletePoints(kernel::Request& r);

  std::shared_ptr<ArrivedVolume> find(const kernel::DeviceObject* device);
  // FSCTL_LOCK_VOLUME flushes the volume; FSCTL_DISMOUNT_VOLUME unmounts its file system
  // (STATUS_ACCESS_DENIED while it is in use) until a path on it is used again.
  [[nodiscard]] kernel::NtStatus fileSystemControl(ArrivedVolume& volume, std::uint32_t code);

  // False when no arrived volume has the letter (or it is not reachable).
  bool resolve(char letter, std::string_view rest, std::string* posixPath);
  bool describe(char letter, DriveRecord* info);
  std::vector<char> letters();
  // The export of the volume whose device this is; false when it has none.
  bool exportPath(const kernel::DeviceObject* device, std::string* posixPath);

  // Takes down volumes whose device went, and gives a letter to those that have none or lost it.
  void reconcile();
  // Takes every volume down and removes the letters it linked.
  void takeDownAll();

 private:
  kernel::RequestResult query(kernel::DeviceObject& dev, std::uint32_t code, std::uint32_t minimum,
                              std::size_t lengthAt, std::size_t fixed);
  std::shared_ptr<ArrivedVolume> findLocked(const kernel::DeviceObject* device);
  std::shared_ptr<ArrivedVolume> withLetter(char letter);
  void assignLetter(ArrivedVolume& v, char suggested);
  void makeReachable(ArrivedVolume& v);
  void mountFileSystem(ArrivedVolume& v);
  void takeDown(ArrivedVolume& v);

  kernel::Kernel& kernel_;
  const RuntimeFolders& folders_;
  VolumeLocks& volumeLocks_;
  std::function<void(const std::string&)> report_;
  std::mutex lock_;  // arrived_
  std::vector<std::shared_ptr<ArrivedVolume>> arrived_;
};

}  // namespace quor::mount
