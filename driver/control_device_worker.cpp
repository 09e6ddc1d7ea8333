// The control device's worker: creates, lists and removes disks, reads headers at paths the programs name
// (probe, user data, volume id) with the client's rights, and processes disk events.
#include <algorithm>

#include "crypto/wipe.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_state.h"
#include "driver/disk_state_guard.h"
#include "driver/request_context.h"
#include "protocol/driver_requests.h"
#include "driver/volume/header_ops.h"
#include "kernel/file.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/strings.h"
#include "base/utf16.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

// Closes a disk through its own control worker (so that a request it is serving finishes
// first), or directly when that is refused (already closed, never opened), then tears it down.
// A disk whose file system could not write what it holds to the container stays open and
// mounted, so that nothing more is lost and a later removal can write it; that failure is
// returned.
[[nodiscard]] NtStatus closeAndTearDown(Kernel& kernel, DeviceObject& device, DiskState& disk) {
  RequestResult result = kernel.deviceControl(device, IOCTL_VD_CLOSE, {}, 0);
  if (!ntSuccess(result.status)) {
    bool open;
    {
      // The guard covers just the reading of the mode and is released before close and teardown
      // are called on the disk.
      DiskStateGuard guard(disk);
      open = guard.mode() == DiskMode::Open;
    }
    // With the mode still Open, the failure goes back to the caller and the disk stays.
    // STATUS_NO_MEDIA_IN_DEVICE is the exception: the disk is then closed directly and what it
    // could not write is discarded.
    if (open && result.status != STATUS_NO_MEDIA_IN_DEVICE) return result.status;
    (void)disk.close(UnsavedData::Discard);  // closed, or closed already
  }
  // Runs after either way of closing, so STATUS_SUCCESS tells callers that the disk has been torn
  // down and its removal may be announced.
  disk.teardown();
  return STATUS_SUCCESS;
}

// The name of a CountedName record (Length u16, UTF-16 name); the dispatcher has checked that it
// lies within the input.
std::optional<std::string> countedName(const Request& request) {
  const std::uint8_t* p = request.buffer().data();
  // The length counts bytes and is halved to get UTF-16 units: 10 means five units, read from
  // offset 2 on. If the strict conversion refuses them the result is empty, which callers answer
  // with STATUS_OBJECT_NAME_INVALID.
  std::u16string wide(base::loadLe<std::uint16_t>(p) / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = base::loadLe<std::uint16_t>(p + 2 + 2 * i);
  return base::utf16ToUtf8Strict(wide);
}

// There is no pause after the last try, so the pauses add up to at most 49 x 100 ms = 4.9 seconds,
// besides the time of the calls themselves.
constexpr int kVolumeControlTries = 50;
constexpr auto kVolumeControlPause = std::chrono::milliseconds(100);

// Sends a file-system control until `done` accepts its status or the tries run out; the last
// status.
template <typename Done>
[[nodiscard]] NtStatus retryVolumeControl(mount::MountManager* manager, const FileObject& volume, std::uint32_t code,
                                          Done done) {
  NtStatus status = STATUS_SUCCESS;
  for (int attempt = 0; attempt < kVolumeControlTries; ++attempt) {
    // Without a mount manager nothing is mounted on any volume.
    status = manager != nullptr ? manager->fileSystemControl(volume, code) : STATUS_SUCCESS;
    // The caller decides which status ends the loop, because a dismount may also end with
    // STATUS_VOLUME_DISMOUNTED, which is not a success code.
    if (done(status)) break;
    if (attempt + 1 < kVolumeControlTries) sleepFor(kVolumeControlPause);
  }
  return status;
}

// The DiskEvent record of an item, its name followed by a UTF-16 terminator.
std::vector<std::uint8_t> diskEventRecord(const EventItem& item) {
  // Zero-filling the record supplies the terminator. The stored name length is in bytes and leaves
  // the terminator out: a name of three units stores 6 and takes 8 bytes behind the fixed part. As
  // the field has 16 bits, a name may have at most 32767 units.
  std::vector<std::uint8_t> record(kDiskEventFixedPart + 2 * item.name.size() + 2, 0);
  base::storeLe<std::uint64_t>(record.data(), item.diskNumber);
  record[8] = item.kind;
  record[9] = item.detail;
  base::storeLe<std::uint16_t>(record.data() + 10, static_cast<std::uint16_t>(2 * item.name.size()));
  for (std::size_t i = 0; i < item.name.size(); ++i) {
    base::storeLe<std::uint16_t>(record.data() + kDiskEventFixedPart + 2 * i, item.name[i]);
  }
  return record;
}

// The inverse of diskEventRecord, used when a queued event reaches the worker. It reads the name
// by its stored length, so the record must be complete; serve accepts this code from kernel mode
// alone.
EventItem eventItemOf(const Request& request) {
  const std::uint8_t* p = request.buffer().data();
  EventItem item{base::loadLe<std::uint64_t>(p), p[8], p[9], {}};
  item.name.resize(base::loadLe<std::uint16_t>(p + 10) / 2);
  for (std::size_t i = 0; i < item.name.size(); ++i)
    item.name[i] = base::loadLe<std::uint16_t>(p + kDiskEventFixedPart + 2 * i);
  return item;
}

}  // namespace

// Completes the waiting requests with one event, oldest first. An event for which nobody waits is
// not kept.
void deliverEvent(ControlDeviceState& control, const EventItem& item) {
  const std::vector<std::uint8_t> record = diskEventRecord(item);
  // Taken once, before the loop, to bound it: a program that gets its answer and at once waits
  // again is queued with a tick not below now and is not handed the same event twice. With now =
  // 500, a request queued at 499 is answered and one queued at 500 stays.
  const std::uint64_t now = tickCount();
  for (;;) {
    std::shared_ptr<Request> waiter =
        control.waiters.nextIf([now](const Request& r) { return r.driverContext[kContextQueuedTick] < now; });
    if (!waiter) return;
    // A buffer too short for the name still gets the fixed part, whose length field tells the
    // program how much room the name needs. The request is used up all the same, so the program
    // has to queue a new one.
    if (waiter->outputLength() < record.size()) {
      std::copy_n(record.begin(), kDiskEventFixedPart, waiter->buffer().begin());
      waiter->complete(STATUS_BUFFER_OVERFLOW, kDiskEventMinimum);
      continue;
    }
    std::copy(record.begin(), record.end(), waiter->buffer().begin());
    waiter->complete(STATUS_SUCCESS, record.size());
  }
}

// Sends the item through the worker's own queue as a record, so that it is processed in serve like
// other requests and the calling thread does no disk work itself.
void ControlDeviceWorker::queueEvent(const EventItem& item) {
  // Nobody waits for its completion: a refusal after shutdown simply drops the event.
  (void)submit(Request::deviceControl(kEventItemCode, diskEventRecord(item), 0), STATUS_CANCELLED);
}

// The request carries the handle as its file object. That keeps the object alive until serve
// passes it to removeAbandonedDisks, which needs it to recognise the disks created through it.
void ControlDeviceWorker::queueCreatorClosed(const std::shared_ptr<FileObject>& handle) {
  auto request = Request::deviceControl(kCreatorClosedCode, {}, 0);
  request->setFileObject(handle);
  (void)submit(request, STATUS_CANCELLED);
}

// Removes the disks that were created through a handle now closed and hold no container. A disk in
// mode Open outlives its creator.
void ControlDeviceWorker::removeAbandonedDisks(const std::shared_ptr<FileObject>& creator) {
  for (const auto& device : control_.driver().devices()) {
    DiskState* disk = liveDisk(*device);
    // Compares ownership instead of addresses: when neither side orders before the other, both
    // belong to the same file object.
    if (disk == nullptr || disk->creator.owner_before(creator) || creator.owner_before(disk->creator)) continue;
    bool hasContainer;
    {
      DiskStateGuard guard(*disk);
      hasContainer = guard.mode() == DiskMode::Open;
    }
    if (hasContainer) continue;
    // Copied first, so that the announcement does not read the disk's state after its teardown.
    const std::uint64_t number = disk->number;
    if (ntSuccess(closeAndTearDown(control_.kernel(), *device, *disk))) {
      deliverEvent(control_, EventItem{number, 0, 0xFF, {}});
    }
  }
}

// Decides what an event means before it is announced. A non-zero kind is an arrival, with detail
// 0xFF for one of the driver's own disks and a name to probe for other volumes; kind 0 makes the
// disks check their containers. Returning early drops the event without telling the waiting
// programs.
void ControlDeviceWorker::processEvent(EventItem& item) {
  if (item.kind != 0 && item.detail == 0xFF) {
    // A disk removed while its letter was being given is announced as removed already; its
    // arrival, queued behind that removal, would name a disk that is gone.
    const auto devices = control_.driver().devices();
    const bool live = std::any_of(devices.begin(), devices.end(), [&](const auto& device) {
      const DiskState* disk = liveDisk(*device);
      return disk != nullptr && disk->number == item.diskNumber;
    });
    if (!live) return;
  } else if (item.kind != 0) {
    // An arrival without a name is announced as it came, since there is nothing to read.
    if (!item.name.empty() && !probeArrival(item)) return;
  } else {
    // A removal or a media change: every disk checks its container, and a disk that closed on
    // a failed check is torn down and named in the announcement.
    Kernel& kernel = control_.kernel();
    for (const auto& device : control_.driver().devices()) {
      DiskState* disk = liveDisk(*device);
      if (disk == nullptr) continue;
      RequestResult result = kernel.deviceControl(*device, IOCTL_VD_VERIFY_BACKING, {}, 0);
      // A passed check leaves the disk as it is. A failed one does not by itself mean the disk is
      // gone, so the mode is read afterwards and a disk that did not close is kept.
      if (ntSuccess(result.status)) continue;
      bool closed;
      {
        DiskStateGuard guard(*disk);
        closed = guard.mode() == DiskMode::Closed;
      }
      if (closed) {
        item.diskNumber = disk->number;
        disk->teardown();
      }
    }
  }
  deliverEvent(control_, item);
}

// Sets detail to 1 when the volume's first bytes pass probeVolume, else to 0. The return value
// says whether to announce the arrival at all: true for a name that does not lead to a device,
// which stays unprobed with detail 0, and false when the device cannot be opened or its header
// cannot be read in full.
bool ControlDeviceWorker::probeArrival(EventItem& item) {
  Kernel& kernel = control_.kernel();
  item.detail = 0;
  std::optional<std::string> name = base::utf16ToUtf8Strict(item.name);
  std::string target;
  if (!name || !ntSuccess(kernel.objects().querySymbolicLink(*name, &target)) ||
      !startsWithIgnoreCase(target, "\\Device\\")) {
    return true;
  }
  std::shared_ptr<FileObject> file;
  if (!ntSuccess(kernel.openDevice(target, Requestor::kernel(), &file))) return false;
  RequestResult result = kernel.sendAndWait(file, Request::read(0, volume::kHeaderSize));
  kernel.closeHandle(file);
  // The size is checked besides the status because the span below covers kHeaderSize bytes, which
  // a shorter answer would not fill.
  const bool read = ntSuccess(result.status) && result.output.size() >= volume::kHeaderSize;
  if (read) {
    item.detail = volume::probeVolume(
                      std::span<const std::uint8_t, volume::kHeaderSize>(result.output.data(), volume::kHeaderSize))
                      ? 1
                      : 0;
  }
  // Wiped whether or not the read succeeded, as the buffer may hold part of a volume header.
  crypto::secureWipe(result.output.data(), result.output.size());
  return read;
}

// Runs one request and completes it at the single exit below, so the handlers return a status and
// must not complete the request themselves. The information value stays 0 unless a handler sets
// it.
void ControlDeviceWorker::serve(Request& request) {
  std::uint64_t information = 0;
  NtStatus status;
  switch (request.ioControlCode()) {
    case IOCTL_CTL_CREATE_DISK:
      status = createDisk(request, &information);
      break;
    case IOCTL_CTL_LIST_DISKS:
      status = listDisks(request, &information);
      break;
    case IOCTL_CTL_REMOVE_DISK:
      // Only ever as an unwrapped secure request.
      status = request.driverContext[kContextEnvelopeLength] != 0 ? removeDisk(request) : STATUS_DRIVER_INTERNAL_ERROR;
      break;
    case IOCTL_CTL_REMOVE_ALL_DISKS:
      status = removeAllDisks(request, &information);
      break;
    case IOCTL_CTL_COUNT_DELETED_DISKS:
      status = countDeletedDisks(request, &information);
      break;
    case IOCTL_CTL_PROBE_VOLUME:
    case IOCTL_CTL_READ_USER_DATA:
    case IOCTL_CTL_READ_VOLUME_ID:
      status = readHeaderAt(request, &information);
      break;
    case IOCTL_CTL_LIST_DISK_INTERFACES:
      status = listDiskInterfaces(request, &information);
      break;
    case IOCTL_CTL_GET_DEVICE_SIZE:
      status = getDeviceSize(request, &information);
      break;
    case IOCTL_CTL_INVALIDATE_VOLUME:
      status = invalidateVolume(request);
      break;
    case kCreatorClosedCode:
      // This code and kEventItemCode are the worker's own messages from queueCreatorClosed and
      // queueEvent, so a request from user mode is refused. The file object is required because it
      // identifies the disks to remove.
      if (request.requestor().mode != RequestorMode::Kernel || request.fileObjectPtr() == nullptr) {
        status = STATUS_DRIVER_INTERNAL_ERROR;
        break;
      }
      removeAbandonedDisks(request.fileObjectPtr());
      status = STATUS_SUCCESS;
      break;
    case kEventItemCode:
      if (request.requestor().mode != RequestorMode::Kernel) {
        status = STATUS_DRIVER_INTERNAL_ERROR;
        break;
      }
      {
        EventItem item = eventItemOf(request);
        processEvent(item);
      }
      status = STATUS_SUCCESS;
      break;
    default:
      status = STATUS_DRIVER_INTERNAL_ERROR;
      break;
  }
  request.complete(status, information);
}

// Creates a disk in a fixed order: quota, device, access and owner, start, and last the clearing
// of DO_DEVICE_INITIALIZING. The caller learns the number once all of this has succeeded.
NtStatus ControlDeviceWorker::createDisk(Request& request, std::uint64_t* information) {
  Kernel& kernel = control_.kernel();
  const Requestor& requestor = request.requestor();
  if (requestor.mode == RequestorMode::User) {
    std::size_t owned = 0;
    for (const auto& device : control_.driver().devices()) {
      const DiskState* disk = liveDisk(*device);
      // Counts the live disks of this user, so torn-down ones free their place. With a limit of
      // 64, a user owning 63 gets one more and a user owning 64 is refused; kernel requests skip
      // the quota.
      owned += disk != nullptr && disk->owner == requestor.user.uid ? 1 : 0;
    }
    if (owned >= control_.disksPerUser) return STATUS_QUOTA_EXCEEDED;
  }
  const std::uint64_t number = control_.nextDiskNumber;
  auto created = std::make_unique<DiskState>(control_, number);
  // The device takes over ownership of the state in createDevice, so this plain pointer is what
  // remains to work with. It must not be used when that call fails.
  DiskState* disk = created.get();
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.createDevice(control_.driver(), diskDeviceName(number), FILE_DEVICE_DISK,
                                        FILE_REMOVABLE_MEDIA, false, std::move(created), &device);
  if (!ntSuccess(status)) return status;
  device->setFlags(DO_DIRECT_IO);
  // The creator's access entry: only that user (and root) may open the disk.
  if (requestor.mode == RequestorMode::User) {
    device->restrictToUser(requestor.user.uid);
    disk->owner = requestor.user.uid;
  }
  // Remembers the handle the request came through, which removeAbandonedDisks later compares with
  // the one that was closed.
  disk->creator = request.fileObjectPtr();
  status = disk->start(*device);
  if (!ntSuccess(status)) {
    // The device exists by now, so a failed start has to be undone by teardown rather than by just
    // returning.
    disk->teardown();
    return status;
  }
  // Comes last because the flag marks a device that is not ready for use yet.
  device->clearFlags(DO_DEVICE_INITIALIZING);
  base::storeLe<std::uint64_t>(request.buffer().data(), number);
  *information = 8;
  ++control_.nextDiskNumber;
  return STATUS_SUCCESS;
}

// Answers with a 32-bit count, 32 zero bits and then the disk numbers of 64 bits each. The first
// 16 bytes are written before the output length is compared, so the buffer must have room for
// them.
NtStatus ControlDeviceWorker::listDisks(Request& request, std::uint64_t* information) {
  std::vector<std::uint64_t> numbers;
  for (const auto& device : control_.driver().devices()) {
    if (DiskState* disk = liveDisk(*device)) numbers.push_back(disk->number);
  }
  std::uint8_t* p = request.buffer().data();
  base::storeLe<std::uint32_t>(p, static_cast<std::uint32_t>(numbers.size()));
  base::storeLe<std::uint32_t>(p + 4, 0);
  // Three disks need 8 + 8 x 3 = 32 bytes.
  const std::size_t needed = 8 + 8 * numbers.size();
  // An empty list and a short buffer both get the all-ones number in the first slot, and the
  // status tells them apart. The count is the true total in either case, so a program can size its
  // next buffer from it.
  if (numbers.empty() || request.outputLength() < needed) {
    base::storeLe<std::uint64_t>(p + 8, ~std::uint64_t{0});
    *information = kDiskListMinimum;
    return numbers.empty() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) base::storeLe<std::uint64_t>(p + 8 + 8 * i, numbers[i]);
  *information = needed;
  return STATUS_SUCCESS;
}

NtStatus ControlDeviceWorker::removeDisk(Request& request) {
  // Measures the input through effectiveInputLength, as this request arrives unwrapped from a
  // secure envelope and the number must lie within its actual content.
  if (effectiveInputLength(request) < 8) return STATUS_INVALID_PARAMETER;
  const auto number = base::loadLe<std::uint64_t>(request.buffer().data());
  for (const auto& device : control_.driver().devices()) {
    DiskState* disk = liveDisk(*device);
    if (disk == nullptr || disk->number != number) continue;
    // Tested before the disk is touched, so a refused client does not disturb it.
    if (!disk->mayBeRemovedBy(request.requestor())) return STATUS_ACCESS_DENIED;
    if (const NtStatus unsaved = closeAndTearDown(control_.kernel(), *device, *disk); !ntSuccess(unsaved)) {
      return unsaved;
    }
    deliverEvent(control_, EventItem{number, 0, 0xFF, {}});
    return STATUS_SUCCESS;
  }
  return STATUS_NO_SUCH_DEVICE;
}

// Every other disk goes even when one stays; the first disk that had to stay answers for all.
NtStatus ControlDeviceWorker::removeAllDisks(Request& request, std::uint64_t* information) {
  NtStatus unsaved = STATUS_SUCCESS;
  for (const auto& device : control_.driver().devices()) {
    DiskState* disk = liveDisk(*device);
    // Disks that the client may not remove are passed over without an error.
    if (disk == nullptr || !disk->mayBeRemovedBy(request.requestor())) continue;
    const NtStatus status = closeAndTearDown(control_.kernel(), *device, *disk);
    if (ntSuccess(unsaved)) unsaved = status;
  }
  if (!ntSuccess(unsaved)) return unsaved;
  return countDeletedDisks(request, information);
}

// Counts the devices that the driver still lists although their disk is gone: the extension is
// missing, or it is a DiskState whose signature is 0. The dynamic_cast keeps devices with another
// kind of extension, such as the control device, out of the count.
NtStatus ControlDeviceWorker::countDeletedDisks(Request& request, std::uint64_t* information) {
  std::uint32_t count = 0;
  for (const auto& device : control_.driver().devices()) {
    DeviceExtension* extension = device->extension();
    if (extension == nullptr) {
      ++count;
    } else if (auto* disk = dynamic_cast<DiskState*>(extension); disk != nullptr && disk->signature == 0) {
      ++count;
    }
  }
  base::storeLe<std::uint32_t>(request.buffer().data(), count);
  *information = 4;
  return STATUS_SUCCESS;
}

// Builds a list of UTF-16 strings, each closed by a zero unit, with one more zero unit at the end.
// The name "AB" gives 41 00 42 00 00 00 00 00; without a mount manager or any names, the list is
// just 00 00.
NtStatus ControlDeviceWorker::listDiskInterfaces(Request& request, std::uint64_t* information) {
  if (request.outputLength() == 0) return STATUS_INVALID_PARAMETER;
  std::vector<std::uint8_t> list;
  if (mount::MountManager* manager = mount::MountManager::of(control_.kernel())) {
    for (const std::string& name : manager->listDiskInterfaces()) {
      std::optional<std::u16string> wide = base::utf8ToUtf16Strict(name);
      // A name that cannot be converted is left out instead of failing the whole list.
      if (!wide) continue;
      for (char16_t c : *wide) {
        list.push_back(static_cast<std::uint8_t>(c));
        list.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      list.insert(list.end(), {0, 0});
    }
  }
  list.insert(list.end(), {0, 0});
  // Nothing is copied unless the complete list fits, so a program does not see a cut-off name.
  if (request.outputLength() < list.size()) return STATUS_BUFFER_TOO_SMALL;
  std::copy(list.begin(), list.end(), request.buffer().begin());
  *information = list.size();
  return STATUS_SUCCESS;
}

NtStatus ControlDeviceWorker::getDeviceSize(Request& request, std::uint64_t* information) {
  Kernel& kernel = control_.kernel();
  std::optional<std::string> name = countedName(request);
  if (!name) return STATUS_OBJECT_NAME_INVALID;
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.objects().lookupDevice(*name, &device);
  if (!ntSuccess(status)) return status;
  // The lookup by name does not open the device as the client, so the client's right to it is
  // tested here.
  if (request.requestor().mode == RequestorMode::User && !device->grantsAccess(request.requestor().user)) {
    return STATUS_ACCESS_DENIED;
  }
  // The three controls report the length at different places: behind the style and starting offset
  // (16), behind the starting offset (8), or at the very start (0).
  struct Query {
    std::uint32_t code, outputLength;
    std::size_t lengthAt;
  };
  for (const Query& q :
       {Query{kernel::IOCTL_DISK_GET_PARTITION_INFO_EX, 144, 16}, Query{kernel::IOCTL_DISK_GET_PARTITION_INFO, 32, 8},
        Query{kernel::IOCTL_DISK_GET_LENGTH_INFO, 8, 0}}) {
    RequestResult result = kernel.deviceControl(*device, q.code, {}, q.outputLength);
    status = result.status;
    // Goes on to the next, simpler control. If all three fail, the status of the last one is
    // returned.
    if (!ntSuccess(status)) continue;
    // The eight bytes of the length must lie within the answer: a partition answer read at offset
    // 16 needs at least 24 bytes.
    if (result.output.size() < q.lengthAt + 8) {
      status = STATUS_INVALID_DEVICE_REQUEST;
      continue;
    }
    base::storeLe<std::int64_t>(request.buffer().data(), base::loadLe<std::int64_t>(result.output.data() + q.lengthAt));
    *information = 8;
    return STATUS_SUCCESS;
  }
  return status;
}

// Overwrites the first sector of a volume with 0xFF bytes, after locking and dismounting it so
// that no mounted file system works on it meanwhile. Each step runs only if the one before
// succeeded, and the client gets the status of the step that failed or else of the write.
NtStatus ControlDeviceWorker::invalidateVolume(Request& request) {
  Kernel& kernel = control_.kernel();
  std::optional<std::string> name = countedName(request);
  if (!name) return STATUS_OBJECT_NAME_INVALID;
  // Opened as the client: only a volume the client may open gets overwritten, and its write
  // goes through the client's handle with the client's rights.
  std::shared_ptr<FileObject> volumeHandle;
  NtStatus status = kernel.openDevice(*name, request.requestor(), &volumeHandle);
  if (!ntSuccess(status)) return status;
  mount::MountManager* manager = mount::MountManager::of(kernel);
  status =
      retryVolumeControl(manager, *volumeHandle, kernel::FSCTL_LOCK_VOLUME, [](NtStatus s) { return ntSuccess(s); });
  if (ntSuccess(status)) {
    status = retryVolumeControl(manager, *volumeHandle, kernel::FSCTL_DISMOUNT_VOLUME,
                                [](NtStatus s) { return ntSuccess(s) || s == STATUS_VOLUME_DISMOUNTED; });
    // A volume that reports itself as dismounted already is as good as one dismounted here.
    if (ntSuccess(status) || status == STATUS_VOLUME_DISMOUNTED) {
      std::vector<std::uint8_t> ones(kSectorSize, 0xFF);
      status = kernel.sendAndWait(volumeHandle, Request::write(0, ones)).status;
    }
    // Answered only by a volume that was locked above; closing the handle below unlocks it too.
    if (manager != nullptr) (void)manager->fileSystemControl(*volumeHandle, kernel::FSCTL_UNLOCK_VOLUME);
  }
  // Reached on each path once the open has succeeded, so the handle is released after a failed
  // lock as well.
  kernel.closeHandle(volumeHandle);
  return status;
}

// Reads one volume header as the client and answers one of three questions from it. The path is
// first tried as a file at the given offset and then, for offset 0, as a link to a device.
NtStatus ControlDeviceWorker::readHeaderAt(Request& request, std::uint64_t* information) {
  Kernel& kernel = control_.kernel();
  const std::uint8_t* p = request.buffer().data();
  const auto offset = base::loadLe<std::uint64_t>(p + VolumeProbeRecord::kOffset);
  const auto pathLength = base::loadLe<std::uint16_t>(p + VolumeProbeRecord::kPathLength);
  std::u16string wide(pathLength / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = base::loadLe<std::uint16_t>(p + VolumeProbeRecord::kPath + 2 * i);
  std::optional<std::string> path = base::utf16ToUtf8Strict(wide);
  if (!path) return STATUS_OBJECT_NAME_INVALID;
  // readContainer takes a signed offset, so a larger value would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return STATUS_INVALID_PARAMETER;

  PoolBuffer block(kernel.pool(), PoolType::Paged, volume::kHeaderSize, kPagedTag, true);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::span<std::uint8_t, volume::kHeaderSize> header(block.data(), volume::kHeaderSize);
  const UserIdentity& user = request.requestor().user;
  NtStatus status;
  {
    // The scope limits the client's identity to opening and reading the file. As the file is
    // declared after the impersonation, it is destroyed first, still under that identity.
    Impersonation client(user);
    if (!ntSuccess(client.status())) return client.status();
    std::unique_ptr<File> file;
    status = File::open(kernel, *path, {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE, CreateDisposition::Open},
                        &file);
    std::size_t done = 0;
    // A short read leaves zeros behind it, which no valid header has.
    if (ntSuccess(status)) status = readContainer(*file, static_cast<std::int64_t>(offset), header, &done);
  }
  // Limited to offset 0 because the device read below starts there. The file attempt may have
  // failed for any reason, lack of rights included, so the device has its own access check.
  if (!ntSuccess(status) && offset == 0) {
    // A link to a device object ("\??\QuorvaneDisk3"): read through the device itself, provided
    // the client may open it.
    std::string target;
    std::shared_ptr<DeviceObject> device;
    if (ntSuccess(kernel.objects().querySymbolicLink(*path, &target)) && startsWithIgnoreCase(target, "\\Device\\") &&
        ntSuccess(kernel.objects().lookupDevice(target, &device))) {
      if (request.requestor().mode == RequestorMode::User && !device->grantsAccess(user)) return STATUS_ACCESS_DENIED;
      RequestResult result = kernel.sendAndWait(*device, Request::read(0, volume::kHeaderSize));
      status = result.status;
      // Takes at most a header's worth, and less when the device returned less.
      if (ntSuccess(status))
        std::copy_n(result.output.begin(), std::min(result.output.size(), header.size()), header.begin());
      // The pool block keeps the copy that is needed; this second one is cleared before its memory
      // is released.
      crypto::secureWipe(result.output.data(), result.output.size());
    }
  }
  if (!ntSuccess(status)) return status;

  // The answer goes into the same buffer that held the offset and path, so both had to be taken
  // out before this point.
  std::uint8_t* out = request.buffer().data();
  switch (request.ioControlCode()) {
    case IOCTL_CTL_PROBE_VOLUME:
      out[0] = volume::probeVolume(header) ? 1 : 0;
      *information = 1;
      return STATUS_SUCCESS;
    case IOCTL_CTL_READ_USER_DATA: {
      std::array<std::uint8_t, volume::kMaxUserData> data{};
      std::size_t length = 0;
      status = volume::readUserData(header, data, length);
      // On failure the request buffer is left unwritten and the information value stays at the 0
      // set by serve.
      if (!ntSuccess(status)) return status;
      std::copy_n(data.begin(), length, out);
      *information = length;
      return STATUS_SUCCESS;
    }
    // Stands for IOCTL_CTL_READ_VOLUME_ID, the one code left of the three that serve sends here.
    default: {
      volume::VolumeId id{};
      status = volume::readVolumeId(header, id);
      if (!ntSuccess(status)) return status;
      std::copy(id.begin(), id.end(), out);
      *information = id.size();
      return STATUS_SUCCESS;
    }
  }
}

}  // namespace quor::driver
