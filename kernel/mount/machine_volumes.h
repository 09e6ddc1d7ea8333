// The machine's own volumes as the mount manager shows them: letters for mounted block-device
// file systems and for the drive store's static letters, the storage devices behind them, the
// disk interfaces of the machine's disks, and the notifications of interfaces coming and going.
//
// Its table lock is never held together with the arrived volumes' locks. The delivery lock is
// taken before the table lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "protocol/drive_record.h"
#include "kernel/mount/drive_store.h"
#include "kernel/mount/manager_support.h"
#include "kernel/mount/system_volumes.h"

namespace quor::mount {

struct InterfaceEvent;

class MachineVolumes {
 public:
  using InterfaceCallback = std::function<void(const InterfaceEvent&)>;

  struct Options {
    bool systemVolumes = true;
    bool blockDeviceInterfaces = true;
    std::shared_ptr<DriveStore> driveStore;
  };

  MachineVolumes(kernel::Kernel& kernel, const RuntimeFolders& folders, Options options);
  // The driver that owns the storage devices; set once before the first update.
  void setDriver(kernel::DriverObject* driver) { driver_ = driver; }

  // Looks at the drive store, the mount table and the block devices and brings letters, storage
  // devices and interfaces in line; returns the interface events to deliver. One update at a
  // time: the caller serialises them.
  std::vector<InterfaceEvent> update();
  void deliver(const std::vector<InterfaceEvent>& events);

  // nullopt when no machine volume has the letter; else whether a path was given.
  std::optional<bool> resolve(char letter, std::string_view rest, std::string* posixPath);
  bool describe(char letter, DriveRecord* info);
  std::vector<char> letters();
  // The folder where a volume the machine mounted is, by its storage device; empty for others.
  std::string mountPointOf(const kernel::DeviceObject& device);

  std::uint64_t registerInterfaceNotification(InterfaceCallback callback);
  void unregisterInterfaceNotification(std::uint64_t registration);
  std::vector<std::string> listDiskInterfaces();

  // Removes every letter, interface and storage device it made.
  void clear();

 private:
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
  struct SystemCandidate {
    OtherVolume volume;
    bool isRoot = false;
  };
  struct DiskInterface {
    std::string key;  // kernel name, or "static-x"
    std::string rawPath;
    std::string linkName() const;
    std::string deviceName() const;
  };
  // A file-system identity with the change time and size it was read at, so that an update
  // reads a superblock again only when something changed.
  struct Probe {
    std::int64_t stamp = 0, size = 0;
    bool readable = false;
    FileSystemIdentity identity;
  };

  bool probeCached(const std::string& path, FileSystemIdentity* identity);
  std::vector<OtherVolume> staticVolumes();
  std::vector<SystemCandidate> systemCandidates();
  char rememberedLetter(const std::string& identity, std::vector<char>* reservedForOthers);
  void rememberLetter(char letter, const std::string& identity);
  std::map<char, OtherVolume> desiredOthers(const std::vector<OtherVolume>& statics,
                                            const std::vector<SystemCandidate>& system);
  std::shared_ptr<kernel::DeviceObject> ensureStorage(const std::string& deviceName, const std::string& rawPath);

  kernel::Kernel& kernel_;
  const RuntimeFolders& folders_;
  const Options options_;
  kernel::DriverObject* driver_ = nullptr;

  std::mutex lock_;  // the three tables below
  std::map<char, OtherVolume> others_;
  std::map<std::string, DiskInterface> interfaces_;
  std::map<std::string, std::shared_ptr<kernel::DeviceObject>> storage_;  // by device name

  // Touched only by update, which runs one at a time.
  std::map<std::string, Probe> probes_;
  std::vector<std::string> probedThisScan_;

  std::mutex deliveryLock_;
  std::map<std::uint64_t, InterfaceCallback> callbacks_;
  std::uint64_t nextRegistration_ = 1;
};

}  // namespace quor::mount
