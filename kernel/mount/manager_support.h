// What the mount manager's parts share: the runtime folders, letter links in the kernel's
// namespace, the volume locks that handles take, and small byte, text and path helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace quor::mount {

// Storage devices of machine letters and disk interfaces are "\Device\VidavezStorage_<key>".
inline constexpr char kStoragePrefix[] = "\\Device\\VidavezStorage_";

// <runtime>/disks holds the disks' exports, <runtime>/drives/<X> the drives' file systems, and
// <runtime>/dosdevices/<X>: links to where a letter's files are.
struct RuntimeFolders {
  std::string runtimeDirectory;

  std::string disksDir() const { return runtimeDirectory + "/disks"; }
  std::string drivesDir() const { return runtimeDirectory + "/drives"; }
  std::string dosDevicesDir() const { return runtimeDirectory + "/dosdevices"; }
  std::string driveFolder(char letter) const { return drivesDir() + "/" + letter; }
  std::string peopleLink(char letter) const { return dosDevicesDir() + "/" + letter + ":"; }
  void setPeopleLink(char letter, const std::string& target) const;
  void removePeopleLink(char letter) const;
};

// Whether the letter's link names deviceName; whether no link or device holds the letter.
bool linkTargets(kernel::Kernel& kernel, char letter, const std::string& deviceName);
bool letterFree(kernel::Kernel& kernel, char letter);

// Volume locks by the handle that took them; a handle that is gone holds no lock. Its lock is
// taken last: nothing is called while it is held.
class VolumeLocks {
 public:
  // STATUS_ACCESS_DENIED when another handle holds the volume's lock.
  [[nodiscard]] kernel::NtStatus lock(const kernel::FileObject& file);
  // STATUS_NOT_LOCKED unless this handle holds the lock.
  [[nodiscard]] kernel::NtStatus unlock(const kernel::FileObject& file);
  void forget(const kernel::DeviceObject* device);
  // Whether a live handle holds the device's lock.
  bool isLocked(const kernel::DeviceObject* device);

 private:
  std::mutex lock_;
  std::map<const kernel::DeviceObject*, std::weak_ptr<const kernel::FileObject>> holders_;
};

// UTF-16LE bytes as UTF-8; nullopt when ill-formed.
std::optional<std::string> fromUtf16Bytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> toUtf16Bytes(std::string_view text);

bool isDirectory(const std::string& path);
bool exists(const std::string& path);
// mkdir -p with the given mode for every folder it makes; 0 or the errno.
int makeDirectories(const std::string& path, mode_t mode);
// Joins a drive-relative path below a root; "." and ".." never leave the root, as on a drive.
std::string joinBelowRoot(const std::string& root, std::string_view rest);
gid_t primaryGroup(uid_t uid);

}  // namespace quor::mount
