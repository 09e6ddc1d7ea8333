// The disk's I/O worker: reads and writes through the container with sector encryption, flushes
// and media checks. Each holds the state semaphore for its whole duration.
#include "crypto/sector_cipher.h"
#include "base/byte_order.h"
#include "driver/control_device_state.h"
#include "driver/disk_state.h"
#include "driver/disk_state_guard.h"
#include "protocol/driver_requests.h"

namespace quor::driver {

using namespace quor::kernel;

void DiskIoWorker::serve(Request& request) {
  std::uint64_t information = 0;
  NtStatus status;
  switch (request.majorFunction()) {
    case MajorFunction::Read:
    case MajorFunction::Write:
      status = transfer(request, &information);
      break;
    case MajorFunction::FlushBuffers: {
      DiskStateGuard guard(disk_);
      if (guard.mode() != DiskMode::Open) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
      } else if (!disk_.container) {
        status = STATUS_INVALID_HANDLE;
      } else {
        status = disk_.container->flush();
      }
      break;
    }
    case MajorFunction::DeviceControl:
      status = mediaCheck(request, &information);
      break;
    default:
      status = STATUS_DRIVER_INTERNAL_ERROR;
      break;
  }
  request.complete(status, information);
}

NtStatus DiskIoWorker::transfer(Request& request, std::uint64_t* information) {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Open) return STATUS_NO_MEDIA_IN_DEVICE;
  if (!disk_.container) return STATUS_INVALID_HANDLE;
  const bool writing = request.majorFunction() == MajorFunction::Write;
  const std::int64_t offset = request.byteOffset();
  const std::span<std::uint8_t> data = request.buffer();
  const auto length = static_cast<std::int64_t>(data.size());
  // Reads are bounded like writes: past DataSize lies whatever follows the volume in its
  // container (another volume, the rest of an image), which the disk must not expose.
  if (offset < 0 || offset > disk_.dataSize || length > disk_.dataSize - offset) return STATUS_INVALID_PARAMETER;
  const std::int64_t containerOffset = disk_.dataOffset + offset;

  if (disk_.headerSize == 0) {
    std::size_t done = 0;
    NtStatus status = writing ? writeContainer(*disk_.container, containerOffset, data, &done)
                              : readContainer(*disk_.container, containerOffset, data, &done);
    *information = done;
    return status;
  }

  if (offset % kSectorSize != 0 || data.size() % kSectorSize != 0 || !disk_.keys) return STATUS_INVALID_PARAMETER;
  const auto diskOffset = static_cast<std::uint64_t>(offset);
  std::size_t done = 0;
  if (writing) {
    // The caller's plaintext must stay as it is, so the cipher's output goes to a pool buffer,
    // which is then written: one pass over the data between the request and the container.
    PoolBuffer bounce(disk_.control.kernel().pool(), PoolType::Paged, data.size(), kPagedTag);
    if (!bounce) return STATUS_INSUFFICIENT_RESOURCES;
    std::span<std::uint8_t> cipher(bounce.data(), bounce.size());
    if (crypto::encryptSectors(disk_.keys->encrypt, diskOffset, data.data(), cipher.data(), cipher.size()) !=
        crypto::SectorStatus::ok) {
      return STATUS_INVALID_PARAMETER;
    }
    NtStatus status = writeContainer(*disk_.container, containerOffset, cipher, &done);
    *information = done;
    return status;
  }
  // The request's own buffer receives the ciphertext and is decrypted in place, the whole run of
  // sectors in one call.
  NtStatus status = readContainer(*disk_.container, containerOffset, data, &done);
  if (!ntSuccess(status)) return status;
  // Only whole sectors can be decrypted; a container that shrank under the disk gives fewer.
  done -= done % kSectorSize;
  if (done == 0) return STATUS_END_OF_FILE;
  if (crypto::decryptSectors(disk_.keys->decrypt, diskOffset, data.data(), data.data(), done) !=
      crypto::SectorStatus::ok) {
    return STATUS_INVALID_PARAMETER;
  }
  *information = done;
  return STATUS_SUCCESS;
}

NtStatus DiskIoWorker::mediaCheck(Request& request, std::uint64_t* information) {
  DiskStateGuard guard(disk_);
  if (guard.mode() != DiskMode::Open) return STATUS_NO_MEDIA_IN_DEVICE;
  NtStatus status = disk_.checkContainer();
  // The container's storage keeps no change counter here: the count moves only when a check
  // fails, which is what a vanished medium looks like.
  std::uint32_t count = ntSuccess(status) ? disk_.mediaChangeCount : disk_.mediaChangeCount + 1;
  if (ntSuccess(status) && request.outputLength() >= 4) {
    base::storeLe<std::uint32_t>(request.buffer().data(), count);
    *information = 4;
  }
  if (count != disk_.mediaChangeCount) {
    disk_.mediaChangeCount = count;
    disk_.control.controlWorker.queueEvent(EventItem{disk_.number, 0, 0xFF, {}});
  }
  return status;
}

}  // namespace quor::driver
