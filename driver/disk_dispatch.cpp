// The disk dispatcher: state checks, the standard storage requests answered at once, and
// queueing to the disk's two workers or to the secure worker.
#include "driver/disk_dispatch.h"

#include <algorithm>
#include <string>

#include "crypto/wipe.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_state.h"
#include "driver/disk_state_guard.h"
#include "driver/request_context.h"
#include "protocol/driver_requests.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/strings.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

// The codes whose payload goes to the control device's secure worker instead of the disk's own
// workers. checkSecureDiskPayload has a case for each of these four and fails anything else as an
// internal error, so a code added here needs a case there too.
bool isSecureDiskCode(std::uint32_t code) {
  return code == IOCTL_VD_OPEN_PIN || code == IOCTL_VD_CREATE_PASSWORD || code == IOCTL_VD_OPEN_KEY ||
         code == IOCTL_VD_CREATE_KEY;
}

// What the immediate answers read from the state, taken under the semaphore in one go.
struct Snapshot {
  DiskMode mode;
  bool attached;
  std::int64_t dataSize;
  bool readOnly;
  volume::VolumeId volumeId;
  char16_t driveLetter;
};

// The guard is released on return, so the copy is consistent in itself but may be out of date by
// the time it is used. Work that depends on the state tests it again under the guard, as
// DiskIoWorker::transfer and DiskState::close do.
Snapshot snapshot(DiskState& disk) {
  DiskStateGuard guard(disk);
  return Snapshot{disk.mode, disk.container != nullptr, disk.dataSize, disk.readOnly, disk.volumeId, disk.driveLetter};
}

// Writes 2 * text.size() bytes, low byte first, with no terminator. The caller must have checked
// the room.
void putUtf16(std::uint8_t* out, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) base::storeLe<std::uint16_t>(out + 2 * i, text[i]);
}

// Widens char by char, which is right only for ASCII: a byte above 0x7F would not become its
// UTF-16 character.
std::u16string asciiToUtf16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Reached from dispatchDiskControl's default case, after the Closed and Empty refusals. It answers
// from the snapshot, without the semaphore and without touching the container. Each case checks
// the output size before its first store.
[[nodiscard]] NtStatus answerStandard(DiskState& disk, const Snapshot& s, Request& request) {
  const std::uint32_t out = request.outputLength();
  const std::uint32_t in = request.inputLength();
  std::uint8_t* buffer = request.buffer().data();
  switch (request.ioControlCode()) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
      if (out < 24) return finish(request, STATUS_BUFFER_TOO_SMALL);
      // Cylinders of 2 tracks * 32 sectors * 512 bytes = 32768 bytes. A 10 MiB volume gives
      // 10485760 / 32768 = 320. A remainder below one cylinder is dropped, so the exact size comes
      // only from the length and partition requests.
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
      // Clears the whole record first, so fields not set below read as zero and no input bytes
      // left in the buffer go back to the caller.
      std::fill_n(buffer, 32, 0);
      base::storeLe<std::int64_t>(buffer, 512);
      base::storeLe<std::int64_t>(buffer + 8, s.dataSize);
      // HiddenSectors: the partition is reported to start at byte 512, which is one 512-byte
      // sector, so the two values must change together.
      base::storeLe<std::uint32_t>(buffer + 16, 1);
      return finish(request, STATUS_SUCCESS, 32);
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      if (out < 144) return finish(request, STATUS_BUFFER_TOO_SMALL);
      std::fill_n(buffer, 144, 0);
      base::storeLe<std::uint32_t>(buffer, 0);  // PARTITION_STYLE_MBR
      base::storeLe<std::int64_t>(buffer + 8, 512);
      base::storeLe<std::int64_t>(buffer + 16, s.dataSize);
      base::storeLe<std::uint32_t>(buffer + 36, 1);  // Mbr.HiddenSectors
      return finish(request, STATUS_SUCCESS, 144);
    case IOCTL_DISK_IS_WRITABLE:
      return finish(request, s.readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    case IOCTL_DISK_SET_PARTITION_INFO:
      // Nothing is stored: on a writable disk the request succeeds as long as it carries at least
      // one byte of input.
      if (s.readOnly) return finish(request, STATUS_MEDIA_WRITE_PROTECTED);
      return finish(request, in < 1 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    // Only the input length is checked; no sector is read.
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
      // The length is already stored, so a caller whose buffer is too short can read it and ask
      // again with 2 + nameLength bytes.
      if (out < 2u + nameLength) return finish(request, STATUS_BUFFER_OVERFLOW, 4);
      putUtf16(buffer + 2, name);
      return finish(request, STATUS_SUCCESS, 2u + nameLength);
    }
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      if (out < 4) return finish(request, STATUS_BUFFER_TOO_SMALL);
      base::storeLe<std::uint16_t>(buffer, 16);
      if (out < 18) return finish(request, STATUS_BUFFER_OVERFLOW, 4);
      std::copy(s.volumeId.begin(), s.volumeId.end(), buffer + 2);
      return finish(request, STATUS_SUCCESS, 18);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
      if (out < 6) return finish(request, STATUS_BUFFER_TOO_SMALL);
      // Without a letter the name is "\DosDevices\:", which names no drive.
      std::u16string name = u"\\DosDevices\\";
      if (s.driveLetter != 0) name.push_back(s.driveLetter);
      name.push_back(u':');
      // In bytes, not characters: "\DosDevices\X:" has 14 characters, so 28 is stored and the full
      // answer takes 4 + 28 = 32 bytes.
      auto nameLength = static_cast<std::uint16_t>(name.size() * 2);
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

// Works on the plain payload, so it must run after unwrapping, and measures it with
// effectiveInputLength rather than the request's raw input length. It completes nothing: the
// caller gets the status and finishes the request.
[[nodiscard]] NtStatus checkSecureDiskPayload(const Request& request) {
  const std::uint32_t length = effectiveInputLength(request);
  const std::uint8_t* p = request.buffer().data();
  auto allDigits = [](const std::uint8_t* text, std::size_t n) {
    return std::all_of(text, text + n, [](std::uint8_t c) { return c >= '0' && c <= '9'; });
  };
  // The size is in bytes, and the even numbers from 2 to 62 pass.
  auto passwordSizeOk = [](std::uint8_t size) { return size < 64 && size != 0 && size % 2 == 0; };
  switch (request.ioControlCode()) {
    case IOCTL_VD_OPEN_PIN: {
      if (length < OpenFileInfoRecord::kSize) return STATUS_INVALID_PARAMETER;
      std::uint8_t pinSize = p[OpenFileInfoRecord::kPinSize];
      std::uint8_t layoutSize = p[OpenFileInfoRecord::kLayoutSize];
      // The sizes are bounded before allDigits uses them as scan lengths. The layout must be
      // exactly 20 digits, while the PIN may take 0 to 63 bytes, since allDigits holds for an
      // empty range.
      if (pinSize >= 64 || layoutSize != 20) return STATUS_INVALID_PARAMETER;
      if (!allDigits(p + OpenFileInfoRecord::kLayout, layoutSize)) return STATUS_INVALID_PARAMETER;
      if (!allDigits(p + OpenFileInfoRecord::kPin, pinSize)) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    }
    case IOCTL_VD_CREATE_PASSWORD: {
      if (length < CreateFileInfoRecord::kSize) return STATUS_INVALID_PARAMETER;
      std::uint8_t size = p[CreateFileInfoRecord::kPasswordSize];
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
      if (length <= 83) return STATUS_INVALID_PARAMETER;
      std::uint8_t size = p[RecreateInfoRecord::kPasswordSize];
      // The password size is judged before the key size and the full length, which decides the
      // status: a 90-byte payload with password size 7 fails as a wrong password, but with size 8
      // as an invalid parameter.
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

// Filters by mode first, then by code. A request is finished here with a status, or passed to
// exactly one of three workers, which then completes it.
[[nodiscard]] NtStatus dispatchDiskControl(DiskState& disk, DeviceObject& device, Request& request) {
  const std::uint32_t code = request.ioControlCode();
  const Snapshot s = snapshot(disk);
  if (s.mode == DiskMode::Closed) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  const bool secure = isSecureDiskCode(code);
  // An Empty disk has no open volume, so only the requests that can lead to one, and reading the
  // user data, get past this point.
  if (s.mode == DiskMode::Empty && !secure && code != IOCTL_VD_GET_USER_DATA && code != IOCTL_VD_OPEN_RAW &&
      code != IOCTL_VD_ATTACH) {
    return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  }
  if (secure) {
    if (s.mode == DiskMode::Open) return finish(request, STATUS_INVALID_DEVICE_REQUEST);
    if (!s.attached) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
    // The secure worker serves more than one disk, so the request has to carry its device. Set it
    // before submit, after which the worker may already be using the request. The slot holds a
    // bare address and takes no reference.
    request.driverContext[kContextDisk] = reinterpret_cast<std::uintptr_t>(&device);
    return disk.control.secureWorker.submit(request.shared_from_this());
  }
  const std::uint32_t in = request.inputLength();
  const std::uint32_t out = request.outputLength();
  switch (code) {
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_VIDAVEZ_CHECK_VERIFY:
    case IOCTL_VIDAVEZ_CHECK_VERIFY2:
      // DiskIoWorker::serve treats every device control it receives as a media check, so no other
      // control code may be sent to that worker.
      return disk.ioWorker.submit(request.shared_from_this());
    case IOCTL_VD_GET_INFO:
      if (out < DiskInfoRecord::kMinimum) return finish(request, STATUS_BUFFER_TOO_SMALL);
      break;
    case IOCTL_VD_SET_USER_DATA:
      if (in > volume::kMaxUserData) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_VD_GET_USER_DATA:
      // The buffer must hold the largest possible user data, however little is stored.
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
      // Needs one UTF-16 unit of input, and refuses a disk that already has a letter.
      if (in < 2 || s.driveLetter != 0) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    case IOCTL_VD_ATTACH: {
      if (s.attached || s.mode != DiskMode::Empty) return finish(request, STATUS_INVALID_DEVICE_REQUEST);
      if (in < AttachInfoRecord::kMinimum) return finish(request, STATUS_INVALID_PARAMETER);
      auto pathLength = base::loadLe<std::uint16_t>(request.buffer().data() + AttachInfoRecord::kPathLength);
      // The path length comes from the caller, so it is held against the bytes that really
      // arrived. The sum is made in size_t, so a length near 65535 cannot wrap round.
      if (in < AttachInfoRecord::kPath + std::size_t{pathLength}) return finish(request, STATUS_INVALID_PARAMETER);
      break;
    }
    default:
      return answerStandard(disk, s, request);
  }
  // Codes that left the switch with break have passed their checks and are queued for the control
  // worker.
  return disk.controlWorker.submit(request.shared_from_this());
}

// An early refusal only: DiskIoWorker::transfer tests the mode again and checks the range. A
// zero-length transfer succeeds here whatever its offset.
[[nodiscard]] NtStatus dispatchDiskTransfer(DiskState& disk, Request& request) {
  if (snapshot(disk).mode != DiskMode::Open) return finish(request, STATUS_NO_MEDIA_IN_DEVICE);
  if (request.length() == 0) return finish(request, STATUS_SUCCESS, 0);
  return disk.ioWorker.submit(request.shared_from_this());
}

// No state check here: the I/O worker answers STATUS_NO_MEDIA_IN_DEVICE itself if the disk is not
// open when the flush is served.
[[nodiscard]] NtStatus dispatchDiskFlush(DiskState& disk, Request& request) {
  return disk.ioWorker.submit(request.shared_from_this());
}

}  // namespace quor::driver
