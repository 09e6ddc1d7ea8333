// The object namespace: device names under \Device, symbolic links under \DosDevices (also
// reachable as \?? and \GLOBAL??), looked up without regard to case.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ntstatus.h"

namespace quor::kernel {

class DeviceObject;

class ObjectNamespace {
 public:
  struct Entry {
    std::string name;  // full name as created, e.g. "\DosDevices\QuorvaneCtl"
    bool isLink = false;
    std::string linkTarget;  // for links
  };

  // Folds the aliases of the DosDevices directory into "\DosDevices\...". Names that do not
  // start with a backslash, or that contain an empty component, are invalid: empty result.
  static std::string canonicalName(std::string_view name);
  // A user-mode device path "\\.\QuorvaneCtl" as the object name "\DosDevices\QuorvaneCtl";
  // empty when the path is not of that form.
  static std::string fromWin32DevicePath(std::string_view path);

  [[nodiscard]] NtStatus insertDevice(std::string_view name, const std::shared_ptr<DeviceObject>& device);
  void removeDevice(std::string_view name, const DeviceObject* device);

  // STATUS_OBJECT_NAME_COLLISION when the name exists (as a link or a device).
  [[nodiscard]] NtStatus createSymbolicLink(std::string_view link, std::string_view target);
  // STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
  [[nodiscard]] NtStatus deleteSymbolicLink(std::string_view link);
  [[nodiscard]] NtStatus querySymbolicLink(std::string_view link, std::string* target) const;

  // Follows symbolic links (a link may stand for the leading part of the name, as "\??\C:" does
  // in "\??\C:\dir") until a device is reached. `remaining` receives what follows the device's
  // name. STATUS_OBJECT_NAME_NOT_FOUND when nothing matches; STATUS_OBJECT_NAME_INVALID for a
  // malformed name or a chain of links that does not end.
  [[nodiscard]] NtStatus lookupDevice(std::string_view name, std::shared_ptr<DeviceObject>* device,
                                      std::string* remaining = nullptr) const;

  // The entries directly inside a directory ("\DosDevices", "\Device"), sorted by name.
  std::vector<Entry> list(std::string_view directory) const;

 private:
  struct Object {
    std::string name;
    std::shared_ptr<DeviceObject> device;
    std::string linkTarget;
  };
  mutable std::mutex lock_;
  std::map<std::string, Object> objects_;  // key: canonical name in upper case
};

}  // namespace quor::kernel
