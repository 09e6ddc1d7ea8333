// The control worker: creates, lists and removes disks, reads headers at paths the programs name
// (probe, user data, volume id) with the client's rights, and processes disk events.
#include <algorithm>

#include "crypto/wipe.h"
#include "driver/bytes.h"
#include "driver/control_state.h"
#include "driver/disk_state.h"
#include "driver/protocol.h"
#include "driver/volume/header_ops.h"
#include "kernel/file.h"
#include "kernel/strings.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

// Closes a disk through its own control worker (so that a request it is serving finishes
// first), or directly when that is refused (already closed), then tears it down.
void closeAndTearDown(Kernel& kernel, DeviceObject& device, DiskState& disk) {
  RequestResult result = kernel.deviceControl(device, IOCTL_VD_CLOSE, {}, 0);
  if (!ntSuccess(result.status)) {
    // closeLocked needs the state guard held. The guard's scope ends before teardown, which is
    // called without it on both paths.
    StateGuard guard(disk);
    disk.closeLocked();
  }
  disk.teardown();
}

}  // namespace

void ControlWorker::queueEvent(EventItem item) {
  if (!accepting()) return;
  {
    // The lock covers only the push. The wake follows once it is released, so the woken thread
    // does not run into a lock still held here.
    std::lock_guard lock(eventsLock_);
    events_.push_back(std::move(item));
  }
  wake();
}

// Drains the event queue, oldest first, until it is empty. Each item is moved out under the lock
// but processed after the lock is released, so queueEvent can add more while a slow container
// check runs; this same loop picks those up too.
void ControlWorker::afterWake() {
  for (;;) {
    EventItem item;
    {
      std::lock_guard lock(eventsLock_);
      if (events_.empty()) return;
      item = std::move(events_.front());
      events_.pop_front();
    }
    processEvent(item);
  }
}

void ControlWorker::processEvent(EventItem& item) {
  if (item.kind == 0) {
    // A removal or a media change: every disk checks its container, and a disk that closed on
    // a failed check is torn down and named in the announcement.
    Kernel& kernel = control_.kernel();
    for (const auto& device : control_.driver().devices()) {
      DiskState* disk = liveDisk(*device);
      if (disk == nullptr) continue;
      RequestResult result = kernel.deviceControl(*device, IOCTL_VD_VERIFY_BACKING, {}, 0);
      if (ntSuccess(result.status)) continue;
      // A failed check does not by itself mean that the disk closed, so its mode is read under the
      // guard. A disk that is still open is left alone, and teardown waits until the guard is
      // released.
      bool closed;
      {
        StateGuard guard(*disk);
        closed = guard.mode() == DiskMode::Closed;
      }
      if (closed) {
        item.diskNumber = disk->number;
        disk->teardown();
      }
    }
  }
  deliver(item);
}

void ControlWorker::deliver(const EventItem&) {}

// Handlers return a status and leave completion to the single call at the end, so a request is
// completed exactly once. The information count stays 0 unless a handler sets it.
void ControlWorker::serve(Request& request) {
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
    default:
      status = STATUS_DRIVER_INTERNAL_ERROR;
      break;
  }
  request.complete(status, information);
}

NtStatus ControlWorker::createDisk(Request& request, std::uint64_t* information) {
  Kernel& kernel = control_.kernel();
  // The counter moves on only at the end, after success. With nextDiskNumber at 4, a failed
  // creation returns with it still at 4, and the next request tries 4 again.
  const std::uint64_t number = control_.nextDiskNumber;
  auto created = std::make_unique<DiskState>(control_, number);
  // Ownership moves into createDevice below, so this raw pointer is the way to reach the state
  // afterwards. It must not be used when that call fails.
  DiskState* disk = created.get();
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.createDevice(control_.driver(), diskDeviceName(number), FILE_DEVICE_DISK,
                                        FILE_REMOVABLE_MEDIA, false, std::move(created), &device);
  if (!ntSuccess(status)) return status;
  device->setFlags(DO_DIRECT_IO);
  // The creator's access entry: only that user (and root) may open the disk.
  const Requestor& requestor = request.requestor();
  // A kernel-mode requestor sets neither a restriction nor an owner. For a user, both are in place
  // before the worker starts and before the initialising flag is cleared, so the disk is never
  // marked ready while unrestricted.
  if (requestor.mode == RequestorMode::User) {
    device->restrictToUser(requestor.user.uid);
    disk->owner = requestor.user.uid;
  }
  status = disk->start(*device);
  if (!ntSuccess(status)) {
    disk->teardown();
    return status;
  }
  device->clearFlags(DO_DEVICE_INITIALIZING);
  storeLe<std::uint64_t>(request.buffer().data(), number);
  *information = 8;
  ++control_.nextDiskNumber;
  return STATUS_SUCCESS;
}

// Writes a 32-bit count, 32 zero bits, then one 64-bit number for each live disk. The buffer must
// hold at least 16 bytes, because the all-ones marker at offset 8 is written whatever the output
// length is.
NtStatus ControlWorker::listDisks(Request& request, std::uint64_t* information) {
  std::vector<std::uint64_t> numbers;
  for (const auto& device : control_.driver().devices()) {
    if (DiskState* disk = liveDisk(*device)) numbers.push_back(disk->number);
  }
  std::uint8_t* p = request.buffer().data();
  storeLe<std::uint32_t>(p, static_cast<std::uint32_t>(numbers.size()));
  storeLe<std::uint32_t>(p + 4, 0);
  const std::size_t needed = 8 + 8 * numbers.size();
  // Three disks need 8 + 8 * 3 = 32 bytes. With room for only 24, the caller gets the true count
  // of 3, the marker and STATUS_BUFFER_OVERFLOW, so it can size a second call. No disks gives the
  // same layout with count 0 and success.
  if (numbers.empty() || request.outputLength() < needed) {
    storeLe<std::uint64_t>(p + 8, ~std::uint64_t{0});
    *information = kDiskListMinimum;
    return numbers.empty() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) storeLe<std::uint64_t>(p + 8 + 8 * i, numbers[i]);
  *information = needed;
  return STATUS_SUCCESS;
}

NtStatus ControlWorker::removeDisk(Request& request) {
  // The request arrives unwrapped, so the length tested is that of the payload, not of the
  // envelope around it.
  if (effectiveInputLength(request) < 8) return STATUS_INVALID_PARAMETER;
  const auto number = loadLe<std::uint64_t>(request.buffer().data());
  for (const auto& device : control_.driver().devices()) {
    DiskState* disk = liveDisk(*device);
    // Only live disks are compared, so the number of a disk already torn down ends in
    // STATUS_NO_SUCH_DEVICE, while a live disk of another owner can give STATUS_ACCESS_DENIED.
    if (disk == nullptr || disk->number != number) continue;
    if (!disk->mayBeRemovedBy(request.requestor())) return STATUS_ACCESS_DENIED;
    closeAndTearDown(control_.kernel(), *device, *disk);
    deliver(EventItem{number, 0, 0xFF, {}});
    return STATUS_SUCCESS;
  }
  return STATUS_NO_SUCH_DEVICE;
}

// Disks the requestor may not remove are skipped without an error. The count returned covers every
// deleted disk still listed, including those from earlier removals, not just the ones closed by
// this call.
NtStatus ControlWorker::removeAllDisks(Request& request, std::uint64_t* information) {
  for (const auto& device : control_.driver().devices()) {
    DiskState* disk = liveDisk(*device);
    if (disk == nullptr || !disk->mayBeRemovedBy(request.requestor())) continue;
    closeAndTearDown(control_.kernel(), *device, *disk);
  }
  return countDeletedDisks(request, information);
}

NtStatus ControlWorker::countDeletedDisks(Request& request, std::uint64_t* information) {
  std::uint32_t count = 0;
  for (const auto& device : control_.driver().devices()) {
    DeviceExtension* extension = device->extension();
    if (extension == nullptr) {
      // The cast keeps other kinds of extension out of the count. One control device, two live
      // disks and one disk with signature 0 give 1.
      ++count;
    } else if (auto* disk = dynamic_cast<DiskState*>(extension); disk != nullptr && disk->signature == 0) {
      ++count;
    }
  }
  storeLe<std::uint32_t>(request.buffer().data(), count);
  *information = 4;
  return STATUS_SUCCESS;
}

// Reads one header block from the named path as the client, falls back to a device link at offset
// 0, then answers according to the request code.
NtStatus ControlWorker::readHeaderAt(Request& request, std::uint64_t* information) {
  Kernel& kernel = control_.kernel();
  const std::uint8_t* p = request.buffer().data();
  const auto offset = loadLe<std::uint64_t>(p + VolumeProbeRecord::kOffset);
  const auto pathLength = loadLe<std::uint16_t>(p + VolumeProbeRecord::kPathLength);
  // The length is in bytes and an odd last byte is dropped: 7 gives 3 UTF-16 units.
  std::u16string wide(pathLength / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = loadLe<std::uint16_t>(p + VolumeProbeRecord::kPath + 2 * i);
  std::optional<std::string> path = utf16ToUtf8(wide);
  if (!path) return STATUS_OBJECT_NAME_INVALID;
  // The offset is cast to a signed 64-bit value for the read below, where anything above INT64_MAX
  // would turn negative.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return STATUS_INVALID_PARAMETER;

  PoolBuffer block(kernel.pool(), PoolType::Paged, volume::kHeaderSize, kPagedTag, true);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::span<std::uint8_t, volume::kHeaderSize> header(block.data(), volume::kHeaderSize);
  const UserIdentity& user = request.requestor().user;
  NtStatus status;
  {
    // Opening and reading both happen under the client's identity. The file is declared after the
    // impersonation, so it is also destroyed before that identity is given up.
    Impersonation client(user);
    if (!ntSuccess(client.status())) return client.status();
    std::unique_ptr<File> file;
    status = File::open(kernel, *path, {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE, CreateDisposition::Open},
                        &file);
    std::size_t done = 0;
    // A short read leaves zeros behind it, which no valid header has.
    if (ntSuccess(status)) status = readContainer(*file, static_cast<std::int64_t>(offset), header, &done);
  }
  // When the path is not such a link, the status of the file attempt is kept and returned below.
  if (!ntSuccess(status) && offset == 0) {
    // A link to a device object ("\??\QuorvaneDisk3"): read through the device itself, provided
    // the client may open it.
    std::string target;
    std::shared_ptr<DeviceObject> device;
    if (ntSuccess(kernel.objects().querySymbolicLink(*path, &target)) && startsWithIgnoreCase(target, "\\Device\\") &&
        ntSuccess(kernel.objects().lookupDevice(target, &device))) {
      // The impersonation has ended by now and the read is sent by the driver itself, so the
      // client's right to the device has to be checked explicitly.
      if (request.requestor().mode == RequestorMode::User && !device->grantsAccess(user)) return STATUS_ACCESS_DENIED;
      RequestResult result = kernel.sendAndWait(*device, Request::read(0, volume::kHeaderSize));
      status = result.status;
      if (ntSuccess(status)) std::copy_n(result.output.begin(), std::min(result.output.size(), header.size()), header.begin());
      // The result holds a second copy of the block, which is wiped whether or not the read
      // succeeded.
      crypto::secureWipe(result.output.data(), result.output.size());
    }
  }
  if (!ntSuccess(status)) return status;

  // Input and output share this buffer. The path and offset were copied out earlier, so
  // overwriting it from the start loses nothing still needed.
  std::uint8_t* out = request.buffer().data();
  switch (request.ioControlCode()) {
    case IOCTL_CTL_PROBE_VOLUME:
      // A block that is not a volume header is a successful answer of 0 here, while the other two
      // codes return the parser's failure status.
      out[0] = volume::probeVolume(header) ? 1 : 0;
      *information = 1;
      return STATUS_SUCCESS;
    case IOCTL_CTL_READ_USER_DATA: {
      // Parsing goes into a local array, so a failure leaves the request's buffer untouched and
      // only the actual length is copied out.
      std::array<std::uint8_t, volume::kMaxUserData> data{};
      std::size_t length = 0;
      status = volume::readUserData(header, data, length);
      if (!ntSuccess(status)) return status;
      std::copy_n(data.begin(), length, out);
      *information = length;
      return STATUS_SUCCESS;
    }
    // This is IOCTL_CTL_READ_VOLUME_ID, as serve sends only three codes here. A new code routed to
    // this method would also land in this branch.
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
