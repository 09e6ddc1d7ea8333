#include "quor/client/control_device.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/zudedu_channel.h"
#include "quor/platform/files.h"
#include "quor/platform/nt_status_error.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "base/byte_order.h"

namespace quor::client {

namespace {

constexpr char16_t kNativePrefix[] = u"\\??\\";
constexpr std::size_t kNativePrefixLength = 4;

void putChars(std::uint8_t* p, const std::u16string& text) {
  for (char16_t c : text) {
    base::storeLe<std::uint16_t>(p, c);
    p += 2;
  }
}

// A name longer than a 16-bit byte count can carry cannot be described to the driver.
void checkNameLength(const std::u16string& name) {
  if (name.size() * 2 > 0xFFFF) throw QuorError(platform::ERROR_FILENAME_EXCED_RANGE);
}

std::vector<std::uint8_t> countedName(const std::u16string& name) {
  checkNameLength(name);
  std::vector<std::uint8_t> record(2 + 2 * name.size() + 2, 0);
  base::storeLe<std::uint16_t>(record.data(), static_cast<std::uint16_t>(2 * name.size()));
  putChars(record.data() + 2, name);
  return record;
}

std::vector<std::uint8_t> volumeProbe(const std::u16string& path, std::uint64_t offset) {
  checkNameLength(path);
  std::vector<std::uint8_t> record(2 * path.size() + 16, 0);
  base::storeLe<std::uint64_t>(record.data(), offset);
  base::storeLe<std::uint16_t>(record.data() + 8, static_cast<std::uint16_t>(2 * path.size()));
  putChars(record.data() + 10, path);
  return record;
}

char16_t asciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool equalsIgnoringAsciiCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return asciiUpper(x) == asciiUpper(y); });
}

constexpr std::size_t kVolumeLabelBuffer = 260;

// Link chains in the namespace are short; a cycle must not hang the caller.
constexpr int kMaxLinkHops = 32;

// What a container path names on this machine: its canonical file name (symbolic links, "." and
// ".." resolved) and, for a file or device that exists, its device and inode, so that two spellings
// of one container are recognised as one.
struct ContainerIdentity {
  std::string canonical;
  std::optional<std::pair<dev_t, ino_t>> node;
};

// "." and ".." taken away without asking the file system, for a path that does not exist.
std::string lexicallyNormal(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normal;
  for (const auto& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

ContainerIdentity identify(const std::u16string& path) {
  ContainerIdentity identity;
  std::string local = platform::localPath(toWin32Path(path));
  if (local.empty()) return identity;
  if (local[0] != '/') {
    // A native name that is not a path names a namespace object (a disk interface), not a file.
    if (path.compare(0, kNativePrefixLength, kNativePrefix) == 0) return identity;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return identity;
    local = std::string(cwd) + "/" + local;
  }
  char resolved[PATH_MAX];
  identity.canonical = ::realpath(local.c_str(), resolved) != nullptr ? std::string(resolved) : lexicallyNormal(local);
  struct stat info {};
  // Folders stand for drives, not containers; only files and devices are compared by node.
  if (::stat(local.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    identity.node = std::pair{info.st_dev, info.st_ino};
  }
  return identity;
}

bool sameContainer(const ContainerIdentity& a, const ContainerIdentity& b) {
  if (a.node && b.node) return *a.node == *b.node;
  return !a.canonical.empty() && a.canonical == b.canonical;
}

}  // namespace

std::u16string toNativePath(const std::u16string& path) {
  if (path.compare(0, kNativePrefixLength, kNativePrefix) == 0) return path;
  return kNativePrefix + path;
}

std::u16string toWin32Path(const std::u16string& path) {
  if (path.compare(0, kNativePrefixLength, kNativePrefix) == 0) return path.substr(kNativePrefixLength);
  return path;
}

std::u16string resolveLink(const std::u16string& name) {
  std::string current = platform::utf16ToUtf8(name);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::string target;
    if (platform::DeviceHandle::querySymbolicLink(current, &target) != 0) break;
    current = target;
  }
  return platform::utf8ToUtf16(current);
}

std::uint32_t logicalDrives() {
  std::vector<platform::ObjectDirectoryEntry> entries;
  if (platform::DeviceHandle::queryDirectory("\\DosDevices", &entries) != 0) return 0;
  std::uint32_t mask = 0;
  for (const auto& entry : entries) {
    // Entries carry their full name: "\DosDevices\X:".
    const std::string& n = entry.name;
    if (n.size() < 2 || n.back() != ':') continue;
    const std::size_t start = n.size() - 2;
    if (start > 0 && n[start - 1] != '\\') continue;
    char letter = n[start];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
  }
  return mask;
}

std::uint32_t driveType(char16_t letter) {
  platform::DriveDescription drive;
  const std::int32_t error = platform::DeviceHandle::queryDrive(static_cast<char>(letter < 0x80 ? letter : 0), &drive);
  if (error == platform::ERROR_SUCCESS) return drive.driveType;
  return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_INVALID_NAME ? platform::DRIVE_NO_ROOT_DIR
                                                                                          : platform::DRIVE_UNKNOWN;
}

VolumeInformation volumeInformation(char16_t letter) {
  platform::DriveDescription drive;
  const std::int32_t error = platform::DeviceHandle::queryDrive(static_cast<char>(letter < 0x80 ? letter : 0), &drive);
  if (error != platform::ERROR_SUCCESS) throw QuorError(error);
  return VolumeInformation{platform::utf8ToUtf16(drive.label), platform::utf8ToUtf16(drive.fileSystem)};
}

DiskEventThread::DiskEventThread(ControlDevice& owner, platform::DeviceHandle& handle)
    : Thread(true), owner_(owner), handle_(handle), completion_(false, false), stop_(false, false) {
  resume();
}

DiskEventThread::~DiskEventThread() { stop(); }

void DiskEventThread::stop() {
  stop_.set();
  join();
}

std::uint32_t DiskEventThread::run() {
  std::vector<std::uint8_t> buffer(kDiskEventBufferSize, 0);
  while (true) {
    std::shared_ptr<platform::Operation> wait = handle_.deviceIoControlAsync(
        IOCTL_CTL_WAIT_EVENT, {}, kDiskEventBufferSize,
        [this](const platform::IoResult&, std::span<const std::uint8_t>) { completion_.set(); });
    const std::uint32_t which = Event::waitAny({&completion_, &stop_}, INFINITE);
    if (which != 0) {
      wait->cancel();
      wait->wait();
      break;
    }
    const platform::IoResult result = wait->result();
    if (result.succeeded() || result.error == platform::ERROR_MORE_DATA) {
      const std::vector<std::uint8_t> data = wait->output();
      std::copy_n(data.begin(), std::min(data.size(), buffer.size()), buffer.begin());
      if (DiskEventListener* listener = owner_.eventListener()) listener->onDiskEvent(buffer.data());
    } else if (stop_.wait(1000)) {
      // A refused wait (the host went away) would otherwise be reissued at once, for ever.
      break;
    }
  }
  return 0;
}

ControlDevice::~ControlDevice() { close(); }

platform::DeviceHandle& ControlDevice::handle() {
  open();
  return *handle_;
}

void ControlDevice::open() {
  if (handle_) return;
  std::unique_ptr<platform::DeviceHandle> handle;
  if (std::int32_t error = platform::DeviceHandle::open(kControlDevicePath, &handle); error != 0) {
    if (error == platform::ERROR_NOT_ENOUGH_QUOTA) {
      throw QuorError(error,
                      u"The Quorvane driver refused the connection: this user already holds as many connections as "
                      u"it allows one user. Close other programs of this user that use it, then try again.");
    }
    if (error == platform::ERROR_NO_SYSTEM_RESOURCES) {
      throw QuorError(error,
                      u"The Quorvane driver refused the connection: it has no file descriptors left. Try again once "
                      u"other programs have closed theirs.");
    }
    throw QuorError(error);
  }
  std::uint8_t version[8] = {};
  const platform::IoResult result = handle->deviceIoControl(IOCTL_CTL_GET_VERSION, {}, version);
  if (!result.succeeded()) throw QuorError(result.error);
  const std::uint16_t major = static_cast<std::uint16_t>(version[0] | version[1] << 8);
  const std::uint16_t minor = static_cast<std::uint16_t>(version[2] | version[3] << 8);
  if (major != 2 || minor < 1) {
    handle.reset();
    throw QuorError(platform::ERROR_NOT_SUPPORTED,
                    u"The Quorvane driver installed on this computer is incompatible with this version");
  }
  handle_ = std::move(handle);
  if (eventListener_.load() != nullptr) startEventThread();
}

void ControlDevice::close() {
  stopEventThread();
  handle_.reset();
}

void ControlDevice::setEventListener(DiskEventListener* listener) {
  eventListener_.store(listener);
  if (listener != nullptr && handle_) startEventThread();
}

void ControlDevice::startEventThread() {
  if (!eventThread_) eventThread_ = std::make_unique<DiskEventThread>(*this, *handle_);
}

void ControlDevice::stopEventThread() {
  if (eventThread_) {
    eventThread_->stop();
    eventThread_.reset();
  }
}

void ControlDevice::request(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            std::uint64_t* bytesReturned) {
  const platform::IoResult result = zudeduDeviceIoControl(handle(), code, input, output);
  if (!result.succeeded()) throw QuorError(result.error);
  if (bytesReturned != nullptr) *bytesReturned = result.bytesReturned;
}

std::vector<std::uint64_t> ControlDevice::listDisks() {
  std::vector<std::uint8_t> out(4096, 0);
  // The list says how many disks there are even when they do not fit; disks may come between two
  // asks, so it asks until the list fits.
  for (;;) {
    const platform::IoResult result = zudeduDeviceIoControl(handle(), IOCTL_CTL_LIST_DISKS, {}, out);
    if (result.succeeded()) break;
    if (result.error != platform::ERROR_MORE_DATA) throw QuorError(result.error);
    const std::size_t needed = 8 + 8 * std::size_t{base::loadLe<std::uint32_t>(out.data())};
    out.assign(std::max(needed, out.size() * 2), 0);
  }
  const std::uint32_t count = base::loadLe<std::uint32_t>(out.data());
  std::vector<std::uint64_t> numbers;
  for (std::uint32_t i = 0; i < count && 8 + 8 * (i + 1) <= out.size(); ++i) {
    numbers.push_back(base::loadLe<std::uint64_t>(out.data() + 8 + 8 * i));
  }
  return numbers;
}

std::uint64_t ControlDevice::createDisk() {
  std::uint8_t out[8] = {};
  try {
    request(IOCTL_CTL_CREATE_DISK, {}, out);
  } catch (const QuorError& error) {
    if (error.code() != platform::ERROR_NOT_ENOUGH_QUOTA) throw;
    throw QuorError(error.code(),
                    u"This user already has as many Quorvane disks as the driver allows one user. "
                    u"Remove storages that are no longer needed (quorctl list, quorctl remove), then "
                    u"try again.");
  }
  return base::loadLe<std::uint64_t>(out);
}

namespace {

// The failure of a removal that the driver refused because a drive's file system could not write
// everything to its storage: the storage stays open with what it holds, and the cause (no room,
// a failing device) is named with what to do about it.
QuorError unsavedDataError(const QuorError& cause, bool several) {
  std::u16string why = cause.wideMessage();
  while (!why.empty() && (why.back() == u'\n' || why.back() == u'\r' || why.back() == u' ')) why.pop_back();
  const std::u16string what =
      several ? u"Not every drive could write all its files to its storage; those storages stay open"
              : u"The drive could not write all its files to its storage, so the storage stays open";
  // The drive's own file system answers a full volume or a too large file at the call, so at
  // removal "full" can only be the disk under the storage.
  const std::u16string remedy = cause.code() == platform::ERROR_DISK_FULL
                                    ? u" Make room on the disk the storage is on, then remove it again."
                                    : u" Repair or reconnect the device the storage is on, then remove it again.";
  return QuorError(cause.code(), what + u": " + why + remedy);
}

}  // namespace

void ControlDevice::removeDisk(std::uint64_t number) {
  std::uint8_t in[8];
  base::storeLe<std::uint64_t>(in, number);
  try {
    request(IOCTL_CTL_REMOVE_DISK, in, {});
  } catch (const QuorError& error) {
    if (error.code() == platform::ERROR_FILE_NOT_FOUND) return;
    if (error.code() == platform::ERROR_ACCESS_DENIED) throw;
    // Refused for any other reason, the disk is still there only when its data could not go.
    std::vector<std::uint64_t> disks;
    try {
      disks = listDisks();
    } catch (const QuorError&) {
      throw error;
    }
    if (std::find(disks.begin(), disks.end(), number) == disks.end()) throw;
    throw unsavedDataError(error, false);
  }
}

std::uint32_t ControlDevice::removeAllDisks() {
  std::uint8_t out[4] = {};
  try {
    request(IOCTL_CTL_REMOVE_ALL_DISKS, {}, out);
  } catch (const QuorError& error) {
    std::vector<std::uint64_t> disks;
    try {
      disks = listDisks();
    } catch (const QuorError&) {
      throw error;
    }
    if (disks.empty()) throw;
    throw unsavedDataError(error, true);
  }
  return base::loadLe<std::uint32_t>(out);
}

void ControlDevice::invalidateVolume(const std::u16string& path) {
  request(IOCTL_CTL_INVALIDATE_VOLUME, countedName(toNativePath(path)), {});
}

bool ControlDevice::probeVolume(const std::u16string& path, std::uint64_t offset) {
  const std::vector<std::uint8_t> in = volumeProbe(toNativePath(path), offset);
  std::uint8_t out[1] = {0};
  zudeduDeviceIoControl(handle(), IOCTL_CTL_PROBE_VOLUME, in, out);
  return out[0] != 0;
}

std::int64_t ControlDevice::getDeviceSize(const std::u16string& name) {
  std::uint8_t out[8] = {};
  request(IOCTL_CTL_GET_DEVICE_SIZE, countedName(toNativePath(name)), out);
  return static_cast<std::int64_t>(base::loadLe<std::uint64_t>(out));
}

UserDataList ControlDevice::readUserData(const std::u16string& path, std::uint64_t offset) {
  std::vector<std::uint8_t> out(kMaxUserData, 0);
  std::uint64_t returned = 0;
  request(IOCTL_CTL_READ_USER_DATA, volumeProbe(toNativePath(path), offset), out, &returned);
  UserDataList list;
  list.parse(out.data(), std::min<std::uint64_t>(returned, out.size()));
  return list;
}

std::u16string ControlDevice::readDescription(const std::u16string& path, std::uint64_t offset) {
  return readUserData(path, offset).getString(TAG_DESCRIPTION);
}

std::vector<std::u16string> ControlDevice::listDiskInterfaces() {
  std::vector<std::uint8_t> out(4096, 0);
  std::uint64_t returned = 0;
  while (true) {
    const platform::IoResult result = zudeduDeviceIoControl(handle(), IOCTL_CTL_LIST_DISK_INTERFACES, {}, out);
    if (result.succeeded()) {
      returned = std::min<std::uint64_t>(result.bytesReturned, out.size());
      break;
    }
    if (result.error != platform::ERROR_INSUFFICIENT_BUFFER) throw QuorError(result.error);
    out.assign(out.size() * 2, 0);
  }
  std::vector<std::u16string> names;
  std::u16string current;
  for (std::size_t i = 0; i + 1 < returned; i += 2) {
    const char16_t c = static_cast<char16_t>(out[i] | out[i + 1] << 8);
    if (c != 0) {
      current.push_back(c);
      continue;
    }
    if (current.empty()) break;
    names.push_back(std::move(current));
    current.clear();
  }
  return names;
}

PhysicalDrive ControlDevice::getPhysicalDrive(const std::u16string& interfacePath) {
  PhysicalDrive drive;
  drive.interfacePath = interfacePath;
  drive.deviceName = resolveLink(interfacePath);
  const std::uint32_t drives = logicalDrives();
  bool typeRecorded = false;
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    const std::u16string link = u"\\??\\" + std::u16string(1, letter) + u":";
    if (resolveLink(link) != drive.deviceName) continue;
    drive.driveMask |= 1u << i;
    if (typeRecorded) continue;
    // Type and label describe the device by its first letter only.
    drive.driveType = driveType(letter);
    typeRecorded = true;
    try {
      std::u16string label = volumeInformation(letter).label;
      // The label has a buffer of 260 characters; one that does not fit fails like any other query.
      if (label.size() < kVolumeLabelBuffer) drive.volumeLabel = std::move(label);
    } catch (const QuorError&) {
      // A drive that cannot describe its volume still belongs to the device, only without label.
    }
  }
  if (typeRecorded) drive.size = getDeviceSize(interfacePath);
  return drive;
}

std::vector<PhysicalDrive> ControlDevice::listPhysicalDrives() {
  std::vector<PhysicalDrive> drives;
  for (const std::u16string& name : listDiskInterfaces()) {
    try {
      drives.push_back(getPhysicalDrive(name));
    } catch (const QuorError&) {
      // An interface that went away while being looked at is simply not listed.
    }
  }
  return drives;
}

std::uint64_t ControlDevice::findDiskByDriveLetter(char16_t letter) {
  letter = asciiUpper(letter);
  for (std::uint64_t number : listDisks()) {
    try {
      DiskDevice disk(number);
      disk.queryInfo();
      if (disk.driveLetter == letter) return number;
    } catch (const QuorError&) {
      // A disk being torn down or without a container has no letter to match.
    }
  }
  return kNoDisk;
}

std::uint64_t ControlDevice::findDiskByPath(const std::u16string& path) {
  const std::u16string native = toNativePath(path);
  const ContainerIdentity wanted = identify(path);
  for (std::uint64_t number : listDisks()) {
    std::unique_ptr<DiskDevice> disk;
    try {
      disk = std::make_unique<DiskDevice>(number);
    } catch (const QuorError& error) {
      // Other users' disks are listed but closed to us; they cannot hold this user's storage
      // open, and refusing the search because of them would lock every other user out.
      if (error.code() == platform::ERROR_ACCESS_DENIED) continue;
      throw;
    }
    try {
      disk->queryInfo();
    } catch (const QuorError& error) {
      // A disk that has no container yet (a creation still filling its file) holds no path.
      if (error.code() == platform::ERROR_NOT_READY) continue;
      throw;
    }
    if (equalsIgnoringAsciiCase(disk->containerPath, native)) return number;
    if (sameContainer(identify(disk->containerPath), wanted)) return number;
  }
  return kNoDisk;
}

}  // namespace quor::client
