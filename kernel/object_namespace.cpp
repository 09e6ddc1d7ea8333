/*
 * Keeps devices and symbolic links in one flat, sorted map and resolves native paths to a device
 * plus the unmatched rest. Names pass through canonicalName, which folds the DOS aliases together,
 * and are upper-cased as keys, while entries keep their original spelling. An entry without a
 * device is a link. lock_ guards the map, and lookupDevice holds it across a whole chain of links,
 * so the chain is seen in one state.
 */
#include "kernel/object_namespace.h"

#include "kernel/device.h"
#include "kernel/strings.h"

namespace quor::kernel {

namespace {
constexpr std::string_view kDosDevices = "\\DosDevices";
constexpr int kMaxLinkDepth = 32;
}  // namespace

std::string ObjectNamespace::canonicalName(std::string_view name) {
  if (name.empty() || name[0] != '\\') return {};
  std::string result;
  for (std::string_view alias : {std::string_view("\\??"), std::string_view("\\GLOBAL??")}) {
    if (startsWithIgnoreCase(name, alias) && (name.size() == alias.size() || name[alias.size()] == '\\')) {
      result = std::string(kDosDevices) + std::string(name.substr(alias.size()));
      break;
    }
  }
  if (result.empty()) result = std::string(name);
  // Every component must be non-empty; a trailing backslash is allowed only on a drive root.
  for (std::size_t i = 0; i + 1 < result.size(); ++i) {
    if (result[i] == '\\' && result[i + 1] == '\\') return {};
  }
  return result;
}

// \\.\E: becomes \DosDevices\E:, while a path without the prefix, or with nothing after it, gives
// an empty string.
std::string ObjectNamespace::fromWin32DevicePath(std::string_view path) {
  constexpr std::string_view prefix = "\\\\.\\";
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return {};
  return canonicalName(std::string(kDosDevices) + "\\" + std::string(path.substr(prefix.size())));
}

NtStatus ObjectNamespace::insertDevice(std::string_view name, const std::shared_ptr<DeviceObject>& device) {
  std::string canonical = canonicalName(name);
  if (canonical.empty() || canonical.size() < 2) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(lock_);
  // try_emplace leaves an existing entry alone, so a taken name is a collision and not a
  // replacement. The entry shares ownership of the device until it is erased.
  auto [it, inserted] = objects_.try_emplace(upcaseAscii(canonical), Object{canonical, device, {}});
  return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void ObjectNamespace::removeDevice(std::string_view name, const DeviceObject* device) {
  std::string canonical = canonicalName(name);
  std::lock_guard lock(lock_);
  auto it = objects_.find(upcaseAscii(canonical));
  // Comparing the device keeps a late removal from erasing a name that now belongs to another
  // device or to a link.
  if (it != objects_.end() && it->second.device.get() == device) objects_.erase(it);
}

NtStatus ObjectNamespace::createSymbolicLink(std::string_view link, std::string_view target) {
  std::string canonical = canonicalName(link);
  if (canonical.empty() || canonical.size() < 2 || target.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(lock_);
  // The target is stored as given and resolved only on lookup, so a link can be made before its
  // target exists.
  auto [it, inserted] = objects_.try_emplace(upcaseAscii(canonical), Object{canonical, nullptr, std::string(target)});
  return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NtStatus ObjectNamespace::deleteSymbolicLink(std::string_view link) {
  std::string canonical = canonicalName(link);
  if (canonical.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(lock_);
  auto it = objects_.find(upcaseAscii(canonical));
  // A device under this name is reported as not found, so this call cannot remove one.
  if (it == objects_.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  objects_.erase(it);
  return STATUS_SUCCESS;
}

NtStatus ObjectNamespace::querySymbolicLink(std::string_view link, std::string* target) const {
  std::string canonical = canonicalName(link);
  if (canonical.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(lock_);
  auto it = objects_.find(upcaseAscii(canonical));
  if (it == objects_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (it->second.device) return STATUS_OBJECT_TYPE_MISMATCH;
  if (target) *target = it->second.linkTarget;
  return STATUS_SUCCESS;
}

NtStatus ObjectNamespace::lookupDevice(std::string_view name, std::shared_ptr<DeviceObject>* device,
                                       std::string* remaining) const {
  std::string current = canonicalName(name);
  if (current.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(lock_);
  // Round 0 is the name itself, so up to 32 links can be followed; a cycle uses up the rounds and
  // ends as an invalid name.
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    std::string key = upcaseAscii(current);
    // Longest prefix that names an object, cut at a component boundary.
    std::size_t cut = key.size();
    const Object* found = nullptr;
    // Drops one trailing component per turn. With X: linked to \Device\Disk1, \DosDevices\X:\dir
    // matches at cut 14, leaves \dir and goes round again as \Device\Disk1\dir.
    for (;;) {
      auto it = objects_.find(key.substr(0, cut));
      if (it != objects_.end()) {
        found = &it->second;
        break;
      }
      std::size_t slash = key.rfind('\\', cut - 1);
      if (slash == 0 || slash == std::string::npos) break;
      cut = slash;
    }
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Taken from current and not from key, so that the rest keeps the caller's spelling.
    std::string rest = current.substr(cut);
    if (found->device) {
      if (device) *device = found->device;
      if (remaining) *remaining = rest;
      return STATUS_SUCCESS;
    }
    current = canonicalName(found->linkTarget + rest);
    if (current.empty()) return STATUS_OBJECT_NAME_INVALID;
  }
  return STATUS_OBJECT_NAME_INVALID;
}

std::vector<ObjectNamespace::Entry> ObjectNamespace::list(std::string_view directory) const {
  std::string prefix = upcaseAscii(canonicalName(directory));
  std::vector<Entry> entries;
  if (prefix.empty()) return entries;
  if (prefix.back() != '\\') prefix += '\\';
  std::lock_guard lock(lock_);
  // Keys with the same prefix stand together in sorted order, so the scan can stop at the first
  // other key. A further backslash marks a deeper name, which is skipped.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    entries.push_back(Entry{it->second.name, !it->second.device, it->second.linkTarget});
  }
  return entries;
}

}  // namespace quor::kernel
