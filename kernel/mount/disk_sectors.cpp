/*
 * Carries out sector reads, writes and flushes as synchronous requests to a disk device and
 * reports failures as negative errno values. read and write check the whole range first, then move
 * it in pieces of at most kMaxTransfer, one after the other. No lock is taken here, so callers
 * must order overlapping transfers themselves.
 */
#include "kernel/mount/disk_sectors.h"
#include "base/sector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quor::mount {

using namespace quor::kernel;

namespace {

constexpr std::uint64_t kSector = base::kSectorSize;
// One request moves at most this much; the disk encrypts each request in a bounce buffer of
// its size.
constexpr std::uint64_t kMaxTransfer = 4u << 20;

}  // namespace

int errnoOfDiskStatus(NtStatus status) {
  switch (status) {
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    case STATUS_NO_MEDIA_IN_DEVICE:
      return ENOMEDIUM;
    case STATUS_DISK_FULL:
      return ENOSPC;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    default:
      return EIO;
  }
}

// A length of zero or less gives a device without sectors, on which only empty transfers at sector
// 0 pass the range check.
DiskSectors::DiskSectors(Kernel& kernel, std::shared_ptr<DeviceObject> disk, std::int64_t bytes, bool writable)
    : kernel_(kernel),
      disk_(std::move(disk)),
      sectors_(bytes > 0 ? static_cast<std::uint64_t>(bytes) / kSector : 0),
      writable_(writable) {}

int DiskSectors::read(std::uint64_t firstSector, std::span<std::byte> out) {
  // Subtracting from sectors_ avoids the overflow that adding to firstSector could cause. Of 100
  // sectors, 3 from sector 98 are refused because only 2 remain.
  if (out.size() % kSector != 0 || firstSector > sectors_ || out.size() / kSector > sectors_ - firstSector)
    return -EINVAL;
  // 10 MiB go as 4, 4 and 2 MiB; an empty span sends no request.
  for (std::uint64_t done = 0; done < out.size();) {
    const std::uint64_t length = std::min<std::uint64_t>(kMaxTransfer, out.size() - done);
    RequestResult r = kernel_.sendAndWait(*disk_, Request::read(static_cast<std::int64_t>(firstSector * kSector + done),
                                                                static_cast<std::uint32_t>(length)));
    if (!ntSuccess(r.status)) return -errnoOfDiskStatus(r.status);
    if (r.output.size() < length) return -EIO;
    std::memcpy(out.data() + done, r.output.data(), length);
    done += length;
  }
  return 0;
}

// A failure partway leaves the earlier pieces on the disk, and the result does not say how many.
int DiskSectors::write(std::uint64_t firstSector, std::span<const std::byte> in) {
  if (!writable_) return -EROFS;
  if (in.size() % kSector != 0 || firstSector > sectors_ || in.size() / kSector > sectors_ - firstSector)
    return -EINVAL;
  for (std::uint64_t done = 0; done < in.size();) {
    const std::uint64_t length = std::min<std::uint64_t>(kMaxTransfer, in.size() - done);
    auto piece = std::span(reinterpret_cast<const std::uint8_t*>(in.data()) + done, length);
    RequestResult r =
        kernel_.sendAndWait(*disk_, Request::write(static_cast<std::int64_t>(firstSector * kSector + done), piece));
    if (!ntSuccess(r.status)) return -errnoOfDiskStatus(r.status);
    if (r.information != length) return -EIO;
    done += length;
  }
  return 0;
}

int DiskSectors::flush() {
  NtStatus status = kernel_.sendAndWait(*disk_, Request::flush()).status;
  return ntSuccess(status) ? 0 : -errnoOfDiskStatus(status);
}

}  // namespace quor::mount
