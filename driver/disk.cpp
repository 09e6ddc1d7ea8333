// The disk's extension and its dispatcher: state checks, the standard storage requests answered
// at once, and queueing to the disk's two workers or to the secure worker.
#include <algorithm>
#include <string>

#include "crypto/wipe.h"
#include "base/byte_order.h"
#include "driver/control_state.h"
#include "driver/disk_state.h"
#include "protocol/driver_requests.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/strings.h"

namespace quor::driver {

using namespace quor::kernel;

// Takes every request for one disk from arrival to an answer or a queue, and carries the disk from
// start() to teardown(). A control request is judged against one copy of the state, taken under
// the state semaphore; it is then completed on the spot or handed to a worker, which must check
// the state again because it may have changed in between. The helpers below the dispatcher's level
// (header, key, delay, container transfers) serve those workers and mostly expect the caller to
// hold the semaphore. close() works with the semaphore free while the file system lets go;
// teardown() stops both workers before it drops what they use.
std::string diskDeviceName(std::uint64_t number) { return kDiskDeviceNamePrefix + std::to_string(number); }
std::string diskLinkName(std::uint64_t number) { return kDiskLinkNamePrefix + std::to_string(number); }
// The cast keeps only the low byte, so the letter has to be ASCII; assignLetter() accepts nothing
// but A to Z. Callers test for letter 0 first, since that means the disk has none.
std::string letterLinkName(char16_t letter) {
  return std::string("\\DosDevices\\") + static_cast<char>(letter) + ":";
}

// Holds the state semaphore for the guard's lifetime, so mode() and setMode() need no locking of
// their own. Code that holds it must let go before calling something that takes it too: backing()
// ends its guard's scope before it calls close().
StateGuard::StateGuard(DiskState& disk) : disk_(disk) { disk_.stateSemaphore.wait(); }
StateGuard::~StateGuard() { disk_.stateSemaphore.release(); }
DiskMode StateGuard::mode() const { return disk_.mode; }
void StateGuard::setMode(DiskMode mode) { disk_.mode = mode; }

DiskState::DiskState(ControlState& control, std::uint64_t number) : control(control), number(number) {}

DiskState::~DiskState() {
  // A disk is torn down before its device goes; this only keeps the workers from outliving the
  // state they serve if that was skipped.
  tearingDown_.set();
  controlWorker.shutdown();
  ioWorker.shutdown();
}

// Stops at the first failure and leaves the earlier steps in place. linkCreated records the one
// that teardown() has to undo by name.
NtStatus DiskState::start(DeviceObject& dev) {
  device = &dev;
  signature = kDiskSignature;
  NtStatus status = control.kernel().objects().createSymbolicLink(diskLinkName(number), diskDeviceName(number));
  if (!ntSuccess(status)) return status;
  linkCreated = true;
  status = ioWorker.start();
  if (!ntSuccess(status)) return status;
  return controlWorker.start();
}

// Runs its steps once, however often it is called. The order matters: the link goes first so the
// disk can't be opened by that name any more, then the workers stop, then the state they used is
// dropped, and the device goes last.
void DiskState::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // Deleting the device may drop the kernel's last reference to it, and with it this state.
  std::shared_ptr<DeviceObject> keep = device != nullptr ? device->shared_from_this() : nullptr;
  if (linkCreated) {
    control.kernel().objects().deleteSymbolicLink(diskLinkName(number));
    linkCreated = false;
  }
  // Set before the shutdowns because openVolume() may be sitting in pauseUntil() on the control
  // worker with the state semaphore held. The event ends that wait early; otherwise the guard
  // below would have to wait until the delay ran out.
  tearingDown_.set();
  controlWorker.shutdown();
  ioWorker.shutdown();
  {
    StateGuard guard(*this);
    keys.reset();
    path.clear();
    container.reset();
    guard.setMode(DiskMode::Closed);
  }
  if (device != nullptr) control.kernel().deleteDevice(*device);
  // Written after the device is deleted, which is why keep has to live until the function returns.
  signature = 0;
}

// The caller holds the state semaphore, as close() and a failed createVolume() do. The drive
// letter and its link are not handled here; close() deals with them first.
void DiskState::closeLocked() {
  mode = DiskMode::Closed;
  path.clear();
  container.reset();
}

namespace {

// With a pause between tries but none after the last, a file system that stays busy costs 49
// pauses of 100 ms, about 4.9 seconds plus the calls themselves.
constexpr int kDismountTries = 50;
constexpr auto kDismountPause = std::chrono::milliseconds(100);

// Lock, dismount and unlock the file system on an opened volume. A file system still in use
// refuses the dismount (STATUS_ACCESS_DENIED); it gets the retries to let go before the mount
// points are deleted, which takes it down regardless (after writing out what it holds). Any other
// refusal means it could not write what it holds to the disk: that is returned at once.
NtStatus dismountFileSystem(mount::MountManager& manager, const FileObject& volume) {
  // The result is not used: the dismount is tried even when the lock is refused.
  manager.fileSystemControl(volume, mount::FSCTL_LOCK_VOLUME);
  // Stays a success when all the tries end in STATUS_ACCESS_DENIED, so a file system that is
  // merely busy does not stop the close.
  NtStatus writeBack = STATUS_SUCCESS;
  for (int attempt = 0; attempt < kDismountTries; ++attempt) {
    NtStatus status = manager.fileSystemControl(volume, mount::FSCTL_DISMOUNT_VOLUME);
    if (ntSuccess(status) || status == STATUS_VOLUME_DISMOUNTED) break;
    if (status != STATUS_ACCESS_DENIED) {
      writeBack = status;
      break;
    }
    if (attempt + 1 < kDismountTries) sleepFor(kDismountPause);
  }
  // Reached on every way out of the loop, so a volume whose dismount failed is not left locked
  // when the disk stays open.
  manager.fileSystemControl(volume, mount::FSCTL_UNLOCK_VOLUME);
  return writeBack;
}

// Each character becomes a little-endian 16-bit unit with a zero high byte, 'D' giving 44 00 in
// hex. That holds for ASCII only.
void putUtf16Ascii(std::vector<std::uint8_t>& out, std::string_view text) {
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
}

// MOUNTMGR_MOUNT_POINT naming the letter's link, the unique id (when set) and the device.
std::vector<std::uint8_t> mountPointRecord(const std::string& link, const volume::VolumeId& id, bool withId,
                                           const std::string& deviceName) {
  using R = mount::MountPointRecord;
  std::vector<std::uint8_t> record(R::kSize, 0);
  // Notes the current end of the record as the field's offset, then appends the bytes there. For
  // drive D the link is 14 characters, 28 bytes, at kSize; a 16-byte id follows at kSize + 28 and
  // the device name at kSize + 44. Offsets are used because each insert may move the record's
  // memory. Without an id its two fields stay 0.
  auto place = [&](std::size_t offsetAt, std::size_t lengthAt, const std::vector<std::uint8_t>& bytes) {
    base::storeLe<std::uint32_t>(record.data() + offsetAt, static_cast<std::uint32_t>(record.size()));
    base::storeLe<std::uint16_t>(record.data() + lengthAt, static_cast<std::uint16_t>(bytes.size()));
    record.insert(record.end(), bytes.begin(), bytes.end());
  };
  std::vector<std::uint8_t> linkBytes, nameBytes;
  putUtf16Ascii(linkBytes, link);
  putUtf16Ascii(nameBytes, deviceName);
  place(R::kLinkOffset, R::kLinkLength, linkBytes);
  if (withId) place(R::kUniqueIdOffset, R::kUniqueIdLength, std::vector<std::uint8_t>(id.begin(), id.end()));
  place(R::kDeviceOffset, R::kDeviceLength, nameBytes);
  return record;
}

}  // namespace

// Copies what it needs under the guard and lets go before the dismount: the file system may write
// through this disk, and those requests take the same semaphore in snapshot(). Until the guard is
// taken again nothing in the state has changed, so an early return leaves the disk as it was.
NtStatus DiskState::close(UnsavedData unsaved) {
  char16_t letter;
  bool encrypted;
  volume::VolumeId id;
  {
    StateGuard guard(*this);
    if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
    letter = driveLetter;
    // attach() sets headerSize to kHeaderBytes and openRaw() sets it to 0, so a raw disk counts as
    // not encrypted and skips the deletion of mount points below.
    encrypted = headerSize != 0;
    id = volumeId;
  }
  Kernel& kernel = control.kernel();
  const Requestor self = Requestor::kernel();
  std::shared_ptr<FileObject> volumeHandle;
  // The letter is tried first and the disk's own link second. If neither opens, the close goes on
  // without a dismount.
  if (letter == 0 || !ntSuccess(kernel.openDevice(letterLinkName(letter), self, &volumeHandle))) {
    volumeHandle.reset();
    if (!ntSuccess(kernel.openDevice(diskLinkName(number), self, &volumeHandle))) volumeHandle.reset();
  }
  if (volumeHandle) {
    if (mount::MountManager* manager = mount::MountManager::of(kernel)) {
      const NtStatus writeBack = dismountFileSystem(*manager, *volumeHandle);
      // KeepDiskOpen gives up here, with letter, link and container untouched, so the caller can
      // try again. Discard carries on: backing() passes it once the container has failed its check
      // and nothing more can be written.
      if (!ntSuccess(writeBack) && unsaved == UnsavedData::KeepDiskOpen) {
        kernel.closeHandle(volumeHandle);
        return writeBack;
      }
    }
  }
  if (encrypted && letter != 0) {
    std::shared_ptr<DeviceObject> manager;
    if (ntSuccess(kernel.objects().lookupDevice(mount::kMountManagerDeviceName, &manager))) {
      // An id without a nonzero byte counts as not set and is left out of the record.
      const bool withId = std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
      kernel.deviceControl(*manager, mount::IOCTL_MOUNTMGR_DELETE_POINTS,
                           mountPointRecord(letterLinkName(letter), id, withId, diskDeviceName(number)), 512);
    }
  }
  if (volumeHandle) kernel.closeHandle(volumeHandle);

  // The semaphore was free during the dismount, so another close may have finished meanwhile; the
  // second one then reports that there is no medium.
  StateGuard guard(*this);
  if (guard.mode() == DiskMode::Closed) return STATUS_NO_MEDIA_IN_DEVICE;
  if (encrypted && letter != 0) volumeId.fill(0);
  if (letter != 0) {
    // Only a link that assignLetter() made itself is deleted here, and only while it still points
    // to this disk. The name may have been linked to another device since, and that link must
    // survive.
    if (letterLinkCreated) {
      std::string target;
      if (ntSuccess(kernel.objects().querySymbolicLink(letterLinkName(letter), &target)) &&
          equalsIgnoreCase(target, diskDeviceName(number))) {
        kernel.objects().deleteSymbolicLink(letterLinkName(letter));
      }
      letterLinkCreated = false;
    }
    driveLetter = 0;
  }
  closeLocked();
  return STATUS_SUCCESS;
}

NtStatus DiskState::checkContainer() const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  return container->checkVerify();
}

namespace {

// Repeats short reads until the span is full. Success does not mean full: callers have to compare
// *done with the size they asked for.
NtStatus readFully(File& file, std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    std::size_t n = 0;
    NtStatus status = file.read(offset + static_cast<std::int64_t>(*done), data.subspan(*done), &n);
    // An error or end of file after some bytes counts as success with a short *done. If 1024 of
    // 4096 bytes arrive before a failure, the result is STATUS_SUCCESS with 1024, and the next
    // read at that place meets the error with nothing done and returns it.
    if (!ntSuccess(status) || n == 0) return *done > 0 ? STATUS_SUCCESS : (ntSuccess(status) ? STATUS_END_OF_FILE : status);
    *done += n;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NtStatus readContainer(File& file, std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) {
  return readFully(file, offset, data, done);
}

// Unlike a read, a write that stops partway is a failure; *done still tells how many bytes were
// taken.
NtStatus writeContainer(File& file, std::int64_t offset, std::span<const std::uint8_t> data, std::size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    std::size_t n = 0;
    NtStatus status = file.write(offset + static_cast<std::int64_t>(*done), data.subspan(*done), &n);
    if (!ntSuccess(status)) return status;
    // A write that succeeds but takes nothing would repeat forever, so it ends the loop as a full
    // disk.
    if (n == 0) return STATUS_DISK_FULL;
    *done += n;
  }
  return STATUS_SUCCESS;
}

// Turns the short success of readFully() into STATUS_END_OF_FILE, so a caller that gets success
// has all 4096 bytes. Callers hold the state guard, which keeps the container in place.
NtStatus DiskState::readHeader(std::span<std::uint8_t, 4096> header) const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  std::size_t done = 0;
  NtStatus status = readFully(*container, volumeOffset, header, &done);
  if (!ntSuccess(status)) return status;
  return done == header.size() ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

// One write: at a VolumeOffset on a 4096-byte boundary (every volume file and device the programs
// make) the header is one page of the page cache, which a process killed mid-write leaves all old
// or all new. It is on the medium before success is reported, so a changed PIN is not silently
// undone by a crash that follows.
NtStatus DiskState::writeHeader(std::span<const std::uint8_t, 4096> header) const {
  if (!container) return STATUS_NO_MEDIA_IN_DEVICE;
  std::size_t done = 0;
  NtStatus status = writeContainer(*container, volumeOffset, header, &done);
  // Runs only after a complete write, and its failure becomes the result.
  if (ntSuccess(status)) status = container->flush();
  return status;
}

// The key must be 16 bytes. The pool block is allocated on first use and reused afterwards; false
// means that allocation failed, and callers set the mode to Open only after true.
bool DiskState::setKey(const std::uint8_t* key) {
  if (!keys && !keys.allocate(control.kernel().pool())) return false;
  crypto::setKey(*keys, key, 16);
  return true;
}

// Waits on the teardown event instead of sleeping, so a teardown cuts the delay short. It doesn't
// tell which of the two ended the wait; openVolume() asks the worker whether it is still
// accepting. A time already past returns at once, and 1.2 ms left waits 2 ms.
void DiskState::pauseUntil(OpenDelayTable::Clock::time_point until) {
  const auto left = until - OpenDelayTable::Clock::now();
  if (left <= OpenDelayTable::Clock::duration::zero()) return;
  // Rounded up: a wait cut short by rounding would let an attempt in before its time.
  tearingDown_.wait(std::chrono::ceil<std::chrono::milliseconds>(left));
}

// A disk with no recorded owner may be removed by anyone; otherwise it takes the owner, root or a
// kernel requestor.
bool DiskState::mayBeRemovedBy(const Requestor& requestor) const {
  return requestor.mode == RequestorMode::Kernel || requestor.user.isRoot() || !owner || *owner == requestor.user.uid;
}

namespace {

// Completes the request and returns the same status, so the two can't differ. It belongs in a
// return statement: a request is completed once and not queued afterwards.
NtStatus finish(Request& request, NtStatus status, std::uint64_t information = 0) {
  request.complete(status, information);
  return status;
}

// The codes whose payload carries a PIN, a password or a key.
bool isSecureDiskCode(std::uint32_t code) {
  return code == IOCTL_VD_OPEN_PIN || code == IOCTL_VD_CREATE_PASSWORD || code == IOCTL_VD_OPEN_KEY ||
         code == IOCTL_VD_CREATE_KEY;
}

// What the immediate answers read from the state, taken under the semaphore in one go.
struct Snapshot {
  DiskMode mode;
  // Whether a container is bound. It is separate from the mode: an Empty disk has none before
  // attach() and one after it.
  bool attached;
  std::int64_t dataSize;
  bool readOnly;
  volume::VolumeId volumeId;
  char16_t driveLetter;
};

// A copy, so that answering doesn't hold the semaphore. It can be out of date by the time a queued
// request is served, which is why the control worker tests the mode again under its own guard.
Snapshot snapshot(DiskState& disk) {
  StateGuard guard(disk);
  return Snapshot{disk.mode, disk.container != nullptr, disk.dataSize, disk.readOnly, disk.volumeId, disk.driveLetter};
}

// Writes no terminator and checks no room; callers compare the output length first.
void putUtf16(std::uint8_t* out, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) base::storeLe<std::uint16_t>(out + 2 * i, text[i]);
}

std::u16string asciiToUtf16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Answers from the snapshot alone, without the container or a worker. Closed and Empty disks were
// turned away before this point. Each case that writes checks the output length first.
NtStatus answerStandard(DiskState& disk, const Snapshot& s, Request& request) {
  const std::uint32_t out = request.outputLength();
  const std::uint32_t in = request.inputLength();
  std::uint8_t* buffer = request.buffer().data();
  switch (request.ioControlCode()) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
      if (out < 24) return finish(request, STATUS_BUFFER_TOO_SMALL);
      // Cylinders: 2 tracks of 32 sectors of 512 bytes make 32768 bytes each. The division rounds
      // down, so 1,050,000 bytes give 32 cylinders, or 1,048,576 bytes; the exact size comes from
      // IOCTL_DISK_GET_LENGTH_INFO.
      base::storeLe<std::int64_t>(buffer, s.dataSize / 32768);
      base::storeLe<std::uint32_t>(buffer + 8, 11);  // RemovableMedia
      base::storeLe<std::uint32_t>(buffer + 12, 2);
      base::storeLe<std::uint32_t>(buffer + 16, 32);
      base::storeLe<std::uint32_t>(buffer + 20, 512);
      return finish(request, STATUS_SUCCESS, 24);
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (out < 8) return finish(request, STATUS_BUFFER_TOO_SMALL);
      base::storeLe<std::int64_t>(buffer, s.dataSize);
      return finish(request, STATUS_SUCCESS, 8);
    case IOCTL_DISK_GET_PARTITION_INFO:
      if (out < 32) return finish(request, STATUS_BUFFER_TOO_SMALL);
      // Cleared first, so the fields not set below read as 0.
      std::fill_n(buffer, 32, 0);
      // The partition is said to start at byte 512, which matches the one hidden sector at offset
      // 16. The length is the whole data size.
      base::storeLe<std::int64_t>(buffer, 512);
      base::storeLe<std::int64_t>(buffer + 8, s.dataSize);
      base::storeLe<std::uint32_t>(buffer + 16, 1);
      return finish(request, STATUS_SUCCESS, 32);
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      if (out < 144) return finish(request, STATUS_BUFFER_TOO_SMALL);
      std::fill_n(buffer, 144, 0);
      base::storeLe<std::uint32_t>(buffer, 0);  // PARTITION_STYLE_MBR
      // The 64-bit start sits at offset 8, not 4, because of its alignment. Start and hidden
      // sectors agree with the shorter answer above.
      base::storeLe<std::int64_t>(buffer + 8, 512);
      base::storeLe<std::int64_t>(buffer + 16, s.dataSize);
      base::storeLe<std::uint32_t>(buffer + 36, 1);  // Mbr.HiddenSectors
      return finish(request, STATUS_SUCCESS, 144);
    case IOCTL_DISK_IS_WRITABLE:
      return finish(request, s.readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    case IOCTL_DISK_SET_PARTITION_INFO:
      if (s.readOnly) return finish(request, STATUS_MEDIA_WRITE_PROTECTED);
      // Nothing from the input is kept; a writable disk just acknowledges the request.
      return finish(request, in < 1 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    case IOCTL_DISK_VERIFY:
      return finish(request, in < 16 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_VIDAVEZ_MEDIA_REMOVAL:
    case IOCTL_CDROM_CHECK_VERIFY:
      return finish(request, STATUS_SUCCESS);
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
      if (out < 4) return finish(request, STATUS_BUFFER_TOO_SMALL);
      std::u16string name = asciiToUtf16(diskDeviceName(disk.number));
      auto nameLength = static_cast<std::uint16_t>(name.size() * 2);
      base::storeLe<std::uint16_t>(buffer, nameLength);
      // The length is already in the buffer, so a caller with too little room learns what to ask
      // for: a 20-character name reports 40 and needs 42 bytes.
      if (out < 2u + nameLength) return finish(request, STATUS_BUFFER_OVERFLOW, 4);
      putUtf16(buffer + 2, name);
      return finish(request, STATUS_SUCCESS, 2u + nameLength);
    }
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      if (out < 4) return finish(request, STATUS_BUFFER_TOO_SMALL);
      base::storeLe<std::uint16_t>(buffer, 16);
      // With 4 to 17 bytes of room only the length goes out, and the caller can come back with 18.
      if (out < 18) return finish(request, STATUS_BUFFER_OVERFLOW, 4);
      std::copy(s.volumeId.begin(), s.volumeId.end(), buffer + 2);
      return finish(request, STATUS_SUCCESS, 18);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
      if (out < 6) return finish(request, STATUS_BUFFER_TOO_SMALL);
      // Without a letter the name is "\DosDevices\:", which names no drive.
      std::u16string name = u"\\DosDevices\\";
      if (s.driveLetter != 0) name.push_back(s.driveLetter);
      name.push_back(u':');
      auto nameLength = static_cast<std::uint16_t>(name.size() * 2);
      // These two bytes hold the flag that the link is only for a volume without other links; it
      // is cleared. The name length follows at offset 2 and the name at 4, so "\DosDevices\D:" has
      // a length of 28 and needs 32 bytes.
      buffer[0] = 0;
      buffer[1] = 0;
      base::storeLe<std::uint16_t>(buffer + 2, nameLength);
      if (out < 4u + nameLength) return finish(request, STATUS_BUFFER_OVERFLOW, 6);
      putUtf16(buffer + 4, name);
      return finish(request, STATUS_SUCCESS, 4u + nameLength);
    }
    default:
      return finish(request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

// openVolume() and createVolume() use the size bytes in the payload as they find them, so these
// bounds have to hold before they run. In each case the length is tested before a field is read.
NtStatus checkSecureDiskPayload(const Request& request) {
  const std::uint32_t length = effectiveInputLength(request);
  const std::uint8_t* p = request.buffer().data();
  auto allDigits = [](const std::uint8_t* text, std::size_t n) {
    return std::all_of(text, text + n, [](std::uint8_t c) { return c >= '0' && c <= '9'; });
  };
  // Even sizes from 2 to 62 bytes.
  auto passwordSizeOk = [](std::uint8_t size) { return size < 64 && size != 0 && size % 2 == 0; };
  switch (request.ioControlCode()) {
    case IOCTL_VD_OPEN_PIN: {
      if (length < OpenFileInfoRecord::kSize) return STATUS_INVALID_PARAMETER;
      std::uint8_t pinSize = p[OpenFileInfoRecord::kPinSize];
      std::uint8_t layoutSize = p[OpenFileInfoRecord::kLayoutSize];
      // Up to 63 PIN digits and exactly 20 layout digits. The sizes are tested first because the
      // digit checks below run over that many bytes.
      if (pinSize >= 64 || layoutSize != 20) return STATUS_INVALID_PARAMETER;
      if (!allDigits(p + OpenFileInfoRecord::kLayout, layoutSize)) return STATUS_INVALID_PARAMETER;
      if (!allDigits(p + OpenFileInfoRecord::kPin, pinSize)) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    }
    case IOCTL_VD_CREATE_PASSWORD: {
      if (length < CreateFileInfoRecord::kSize) return STATUS_INVALID_PARAMETER;
      std::uint8_t size = p[CreateFileInfoRecord::kPasswordSize];
      // The size test comes first so the password check never looks at more than 62 bytes. Either
      // failure is reported as a wrong password.
      if (!passwordSizeOk(size) ||
          !volume::isValidPassword({reinterpret_cast<const char*>(p + CreateFileInfoRecord::kPassword), size})) {
        return STATUS_WRONG_PASSWORD;
      }
      return STATUS_SUCCESS;
    }
    case IOCTL_VD_OPEN_KEY:
      if (length <= 16 || p[KeyInfoRecord::kKeySize] != 16) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    case IOCTL_VD_CREATE_KEY: {
      // Checked in two steps: 84 bytes to read the size fields, then 99 for the whole record. The
      // order decides the status: a 90-byte payload gets STATUS_WRONG_PASSWORD if its password
      // size is bad and STATUS_INVALID_PARAMETER if it is good.
      if (length <= 83) return STATUS_INVALID_PARAMETER;
      std::uint8_t size = p[RecreateInfoRecord::kPasswordSize];
      if (!passwordSizeOk(size)) return STATUS_WRONG_PASSWORD;
      if (p[RecreateInfoRecord::kKeySize] != 16 || length <= 98) return STATUS_INVALID_PARAMETER;
      if (!volume::isValidPassword({reinterpret_cast<const char*>(p + RecreateInfoRecord::kPassword), size})) {
        return STATUS_WRONG_PASSWORD;
      }
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_DRIVER_INTERNAL_ERROR;
  }
}

// Each path either completes the request or submits it to one worker, never both. Lengths are
// checked here because the control worker's methods read and write the buffer without testing most
// of them again.
NtStatus dispatchDiskControl(DiskState& disk, DeviceObject& device, Request& request) {
  const std::uint32_t code = request.ioControlCode();
  const Snapshot s = snapshot(disk);
  if (s.mode == DiskMode::Closed) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  const bool secure = isSecureDiskCode(code);
  // An Empty disk takes only the secure codes, reading user data, a raw open and an attach.
  // Anything else, IOCTL_VD_CLOSE included, finds no medium.
  if (s.mode == DiskMode::Empty && !secure && code != IOCTL_VD_GET_USER_DATA && code != IOCTL_VD_OPEN_RAW &&
      code != IOCTL_VD_ATTACH) {
    return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  }
  if (secure) {
    // A PIN, password or key is accepted only for a disk that has a container but is not open yet.
    if (s.mode == DiskMode::Open) return finish(request, STATUS_INVALID_DEVICE_REQUEST);
    if (!s.attached) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
    // The secure worker belongs to the control state and not to one disk, so the request has to
    // carry its device along.
    request.driverContext[kContextDisk] = reinterpret_cast<std::uintptr_t>(&device);
    return disk.control.secureWorker.submit(request.shared_from_this());
  }
  const std::uint32_t in = request.inputLength();
  const std::uint32_t out = request.outputLength();
  switch (code) {
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_VIDAVEZ_CHECK_VERIFY:
    case IOCTL_VIDAVEZ_CHECK_VERIFY2:
      return disk.ioWorker.submit(request.shared_from_this());
    case IOCTL_VD_GET_INFO:
      // Only the fixed part must fit. If the path doesn't, getInfo() fills what there is and
      // reports an overflow.
      if (out < DiskInfoRecord::kMinimum) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_VD_SET_USER_DATA:
      if (in > volume::kMaxUserData) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_VD_GET_USER_DATA:
      // Room for the largest user data is required up front, because userData() copies whatever
      // length the header gives without looking at the output size.
      if (out < volume::kMaxUserData) return finish(request, STATUS_BUFFER_TOO_SMALL);
      if (!s.attached) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
      break;
    case IOCTL_VD_CHECK_BACKING:
      if (!s.attached) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
      break;
    case IOCTL_VD_VERIFY_BACKING:
    case IOCTL_VD_CLOSE:
      break;
    case IOCTL_VD_OPEN_RAW:
      if (s.mode == DiskMode::Open) return finish(request, STATUS_INVALID_DEVICE_REQUEST);
      break;
    case IOCTL_VD_ASSIGN_LETTER:
      // Two bytes hold the UTF-16 letter that assignLetter() loads. That method tests for an
      // existing letter again under the guard, since two requests can both pass here.
      if (in < 2 || s.driveLetter != 0) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_VD_ATTACH: {
      if (s.attached || s.mode != DiskMode::Empty) return finish(request, STATUS_INVALID_DEVICE_REQUEST);
      // The fixed part must be present before the path length is read from it, and then the path
      // itself must fit: 10 characters need kPath + 20 bytes. attach() relies on both checks.
      if (in < AttachInfoRecord::kMinimum) return finish(request, STATUS_INVALID_PARAMETER);
      auto pathLength = base::loadLe<std::uint16_t>(request.buffer().data() + AttachInfoRecord::kPathLength);
      if (in < AttachInfoRecord::kPath + std::size_t{pathLength}) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    }
    default:
      return answerStandard(disk, s, request);
  }
  return disk.controlWorker.submit(request.shared_from_this());
}

// The mode is tested before the length, so even an empty transfer fails on a disk that isn't open.
// An empty one on an open disk succeeds without being queued.
NtStatus dispatchDiskTransfer(DiskState& disk, Request& request) {
  if (snapshot(disk).mode != DiskMode::Open) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  if (request.length() == 0) return finish(request, STATUS_SUCCESS, 0);
  return disk.ioWorker.submit(request.shared_from_this());
}

// Queued in any mode: the state is not looked at here, so the answer is left to the I/O worker.
NtStatus dispatchDiskFlush(DiskState& disk, Request& request) {
  return disk.ioWorker.submit(request.shared_from_this());
}

}  // namespace quor::driver
