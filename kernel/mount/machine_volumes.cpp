// The machine's mounted file systems, static letters and disk interfaces.
#include "kernel/mount/machine_volumes.h"

#include <sys/stat.h>

#include <algorithm>

#include "kernel/mount/letter_link.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/mount/storage_device.h"
#include "kernel/strings.h"

namespace quor::mount {

using namespace quor::kernel;

// Presents configured static folders and mounted block devices as drive letters and disk
// interfaces in the object namespace, backed by storage devices. An update scans the disks and the
// mount table, then under lock_ works out the wanted letters and changes its tables to match,
// removing stale entries before adding new ones. It returns the interface events, which deliver
// hands to the registered callbacks. Lookups read the same tables under lock_. Where both locks
// are held, deliveryLock_ is taken before lock_.
std::string MachineVolumes::DiskInterface::linkName() const {
  return std::string("\\??\\VIDAVEZ#") + key + "#" + kDiskInterfaceClass;
}

std::string MachineVolumes::DiskInterface::deviceName() const { return kStoragePrefix + key; }

MachineVolumes::MachineVolumes(Kernel& kernel, const RuntimeFolders& folders, Options options)
    : kernel_(kernel), folders_(folders), options_(std::move(options)) {}

// Reuses an identity read earlier while the node's modification time and size stay the same. A
// probe that found nothing readable is kept too, so it is not repeated on every scan; a path that
// stat cannot reach loses its entry.
bool MachineVolumes::probeCached(const std::string& path, FileSystemIdentity* identity) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    probes_.erase(path);
    return false;
  }
  // update drops the probes of paths not noted here, so the cache does not keep devices that left
  // the scan.
  probedThisScan_.push_back(path);
  std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto it = probes_.find(path);
  // A block device's node does not change when its medium is written; its identity is read
  // again only when the node itself changes.
  if (it == probes_.end() || it->second.stamp != stamp || it->second.size != st.st_size) {
    Probe p;
    p.stamp = stamp;
    p.size = st.st_size;
    p.readable = probeFileSystem(path, &p.identity);
    it = probes_.insert_or_assign(path, p).first;
  }
  *identity = it->second.identity;
  return it->second.readable;
}

std::vector<MachineVolumes::OtherVolume> MachineVolumes::staticVolumes() {
  std::vector<OtherVolume> out;
  if (!options_.driveStore) return out;
  for (const StaticDrive& d : options_.driveStore->staticDrives()) {
    OtherVolume v;
    v.letter = d.letter;
    v.isStatic = true;
    v.root = d.root;
    if (v.root.empty() || v.root[0] != '/' || !isDirectory(v.root)) continue;  // no folder: no drive
    v.type = d.type;
    v.rawPath = d.device;
    v.label = d.label;
    // Lower-cases an upper-case letter: 'D' (68) becomes 'd' (100), giving "static-d". update uses
    // the same string as the interface's key, so drive and interface name one storage device.
    v.identity = std::string("static-") + static_cast<char>(d.letter + 32);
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

std::vector<MachineVolumes::SystemCandidate> MachineVolumes::systemCandidates() {
  std::vector<SystemCandidate> out;
  if (!options_.systemVolumes) return out;
  std::vector<std::string> seen;
  for (const MountEntry& m : readMountTable()) {
    // Only device-backed mounts that show the whole file system count; a bind mount of a subfolder
    // has another root and is skipped.
    if (m.source.rfind("/dev/", 0) != 0 || m.root != "/") continue;
    if (m.mountPoint.rfind(folders_.runtimeDirectory + "/", 0) == 0) continue;
    BlockDevice bd;
    if (!blockDeviceByNumber(m.major, m.minor, &bd)) continue;
    // A device mounted in several places gives one candidate, rooted at its first usable mount in
    // the table.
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
    // A UUID lets a remembered letter follow the file system when its node changes, say from
    // /dev/sdb1 to /dev/sdc1. Without one the node itself is the identity.
    v.identity = !fs.uuid.empty() ? "uuid:" + fs.uuid : "dev:" + bd.node;
    v.deviceName = kStoragePrefix + bd.kernelName;
    out.push_back(std::move(c));
  }
  return out;
}

// The letter remembered for a file-system identity, and the letters remembered for others.
char MachineVolumes::rememberedLetter(const std::string& identity, std::vector<char>* reservedForOthers) {
  char found = 0;
  if (!options_.driveStore) return 0;
  for (const RememberedLetter& r : options_.driveStore->rememberedLetters()) {
    if (r.identity == identity)
      found = r.letter;
    else
      reservedForOthers->push_back(r.letter);
  }
  return found;
}

void MachineVolumes::rememberLetter(char letter, const std::string& identity) {
  if (options_.driveStore) options_.driveStore->rememberLetter(letter, identity);
}

// Which letters the machine's own volumes should have now. Called with the table lock.
std::map<char, MachineVolumes::OtherVolume> MachineVolumes::desiredOthers(const std::vector<OtherVolume>& statics,
                                                                          const std::vector<SystemCandidate>& system) {
  std::map<char, OtherVolume> want;
  // A letter goes to one volume per pass. One already in others_ counts as usable because update
  // can take its old entry down first; letterFree decides for the rest.
  auto usable = [&](char c) {
    if (want.count(c)) return false;
    auto current = others_.find(c);
    if (current != others_.end()) return true;
    return letterFree(kernel_, c);
  };
  // Static drives choose first: if one is set to E while a mounted volume holds E, the static
  // drive gets it and the volume looks for another letter.
  for (auto& v : statics) {
    if (usable(v.letter)) want[v.letter] = v;
  }
  for (auto& c : system) {
    // A volume keeps the letter it has now.
    bool kept = false;
    for (auto& [letter, current] : others_) {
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
    // The root file system takes C without asking the store. Its letter is not remembered, even
    // when C is taken and it falls back to the search.
    if (c.isRoot && usable('C')) {
      letter = 'C';
    } else {
      char remembered = rememberedLetter(c.volume.identity, &reserved);
      if (remembered != 0 && usable(remembered)) letter = remembered;
      // With D remembered for another volume and E free, this pass skips D and gives E. The next
      // pass takes even a remembered letter when nothing else is left.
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

// Called with the table lock.
std::shared_ptr<DeviceObject> MachineVolumes::ensureStorage(const std::string& deviceName, const std::string& rawPath) {
  auto it = storage_.find(deviceName);
  if (it != storage_.end()) {
    auto* ext = it->second->extensionAs<StorageDevice>();
    if (ext != nullptr && ext->posixPath() == rawPath) return it->second;
    kernel_.deleteDevice(*it->second);
    storage_.erase(it);
  }
  std::shared_ptr<DeviceObject> dev;
  if (!ntSuccess(kernel_.createDevice(*driver_, deviceName, FILE_DEVICE_DISK, 0, false,
                                      std::make_unique<StorageDevice>(rawPath), &dev))) {
    return nullptr;
  }
  dev->setFlags(DO_DIRECT_IO);
  dev->clearFlags(DO_DEVICE_INITIALIZING);
  storage_[deviceName] = dev;
  return dev;
}

// The events are returned, not delivered here: callbacks run under deliveryLock_, and taking that
// while holding lock_ would reverse the order in registerInterfaceNotification and could deadlock.
std::vector<InterfaceEvent> MachineVolumes::update() {
  probedThisScan_.clear();
  // The scans read disks before lock_ is taken, so lookups do not wait for them. They use probes_
  // and probedThisScan_ without that lock, so two updates must not overlap.
  std::vector<OtherVolume> statics = staticVolumes();
  std::vector<SystemCandidate> system = systemCandidates();
  std::erase_if(probes_, [&](const auto& p) {
    return std::find(probedThisScan_.begin(), probedThisScan_.end(), p.first) == probedThisScan_.end();
  });
  std::map<std::string, DiskInterface> wantInterfaces;
  if (options_.blockDeviceInterfaces) {
    for (auto& d : listBlockDisks()) wantInterfaces[d.kernelName] = DiskInterface{d.kernelName, d.node};
  }
  for (auto& v : statics) {
    if (!v.rawPath.empty() && exists(v.rawPath)) wantInterfaces[v.identity] = DiskInterface{v.identity, v.rawPath};
  }

  std::vector<InterfaceEvent> events;
  std::lock_guard guard(lock_);
  std::map<char, OtherVolume> want = desiredOthers(statics, system);
  // Stale letters go first, so a letter passing between volumes loses its old link before the new
  // one is created. An entry with the same device name and root keeps its link and takes over
  // fresh details such as the label.
  for (auto it = others_.begin(); it != others_.end();) {
    auto w = want.find(it->first);
    if (w != want.end() && w->second.deviceName == it->second.deviceName && w->second.root == it->second.root) {
      if (w->second.rawPath != it->second.rawPath) ensureStorage(w->second.deviceName, w->second.rawPath);
      it->second = w->second;
      ++it;
      continue;
    }
    if (linkTargets(kernel_, it->first, it->second.deviceName)) {
      (void)kernel_.objects().deleteSymbolicLink(letterLink(it->first));  // checked above: ours
    }
    folders_.removePeopleLink(it->first);
    it = others_.erase(it);
  }
  for (auto& [letter, v] : want) {
    if (others_.count(letter)) continue;
    // A failed step leaves the letter out of others_, so a later update can try again; a device
    // created for it and not otherwise used goes in the sweep at the end.
    if (!ensureStorage(v.deviceName, v.rawPath)) continue;
    if (!ntSuccess(kernel_.objects().createSymbolicLink(letterLink(letter), v.deviceName))) continue;
    folders_.setPeopleLink(letter, v.root);
    others_[letter] = v;
  }

  // An interface whose path changed is reported as removed here and then, by the next loop, as
  // arrived under the same link name.
  for (auto it = interfaces_.begin(); it != interfaces_.end();) {
    auto w = wantInterfaces.find(it->first);
    if (w != wantInterfaces.end() && w->second.rawPath == it->second.rawPath) {
      ++it;
      continue;
    }
    (void)kernel_.objects().deleteSymbolicLink(it->second.linkName());  // gone either way
    events.push_back({false, it->second.linkName()});
    it = interfaces_.erase(it);
  }
  for (auto& [key, wanted] : wantInterfaces) {
    if (interfaces_.count(key)) continue;
    if (!ensureStorage(wanted.deviceName(), wanted.rawPath)) continue;
    if (!ntSuccess(kernel_.objects().createSymbolicLink(wanted.linkName(), wanted.deviceName()))) continue;
    interfaces_[key] = wanted;
    events.push_back({true, wanted.linkName()});
  }

  // Runs once both tables are settled, since a drive and an interface can share a device; it goes
  // only when neither names it.
  for (auto it = storage_.begin(); it != storage_.end();) {
    bool used =
        std::any_of(others_.begin(), others_.end(), [&](auto& o) { return o.second.deviceName == it->first; }) ||
        std::any_of(interfaces_.begin(), interfaces_.end(),
                    [&](auto& i) { return i.second.deviceName() == it->first; });
    if (used) {
      ++it;
      continue;
    }
    kernel_.deleteDevice(*it->second);
    it = storage_.erase(it);
  }
  return events;
}

void MachineVolumes::deliver(const std::vector<InterfaceEvent>& events) {
  if (events.empty()) return;
  std::lock_guard guard(deliveryLock_);
  for (auto& e : events) {
    for (auto& [id, callback] : callbacks_) callback(e);
  }
}

// No value means the letter is not in this table, false that it has no device to open, true that
// posixPath is set. An empty rest asks for the volume itself, anything else for a path below its
// root.
std::optional<bool> MachineVolumes::resolve(char letter, std::string_view rest, std::string* posixPath) {
  std::lock_guard guard(lock_);
  auto o = others_.find(letter);
  if (o == others_.end()) return std::nullopt;
  if (rest.empty()) {
    if (o->second.rawPath.empty()) return false;
    *posixPath = o->second.rawPath;
  } else {
    *posixPath = joinBelowRoot(o->second.root, rest);
  }
  return true;
}

bool MachineVolumes::describe(char letter, DriveRecord* info) {
  std::lock_guard guard(lock_);
  auto o = others_.find(letter);
  if (o == others_.end()) return false;
  info->driveType = o->second.type;
  info->label = o->second.label;
  info->fileSystem = o->second.fileSystem;
  info->rootPath = o->second.root;
  info->deviceName = o->second.deviceName;
  return true;
}

std::vector<char> MachineVolumes::letters() {
  std::lock_guard guard(lock_);
  std::vector<char> out;
  for (auto& [letter, v] : others_) out.push_back(letter);
  return out;
}

std::string MachineVolumes::mountPointOf(const DeviceObject& device) {
  std::lock_guard guard(lock_);
  std::string mountPoint;
  for (auto& [letter, other] : others_) {
    if (!other.isStatic && equalsIgnoreCase(other.deviceName, device.name())) mountPoint = other.root;
  }
  return mountPoint;
}

// Replays the interfaces present now as arrivals, then adds the callback. deliveryLock_ is held
// throughout, so no delivery can come between the two.
std::uint64_t MachineVolumes::registerInterfaceNotification(InterfaceCallback callback) {
  std::lock_guard delivery(deliveryLock_);
  std::uint64_t id = nextRegistration_++;
  for (auto& name : listDiskInterfaces()) callback(InterfaceEvent{true, name});
  callbacks_[id] = std::move(callback);
  return id;
}

// Waits for a delivery running on another thread, so once this returns the callback is not called
// again.
void MachineVolumes::unregisterInterfaceNotification(std::uint64_t registration) {
  std::lock_guard delivery(deliveryLock_);
  callbacks_.erase(registration);
}

std::vector<std::string> MachineVolumes::listDiskInterfaces() {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (auto& [key, i] : interfaces_) names.push_back(i.linkName());
  return names;
}

// Produces no events, so registered callbacks are not told that the interfaces went. As in update,
// a drive link is deleted only while it still targets our device.
void MachineVolumes::clear() {
  std::lock_guard guard(lock_);
  for (auto& [letter, v] : others_) {
    if (linkTargets(kernel_, letter, v.deviceName)) (void)kernel_.objects().deleteSymbolicLink(letterLink(letter));
    folders_.removePeopleLink(letter);
  }
  others_.clear();
  for (auto& [key, i] : interfaces_) (void)kernel_.objects().deleteSymbolicLink(i.linkName());  // gone either way
  interfaces_.clear();
  storage_.clear();
}

}  // namespace quor::mount
