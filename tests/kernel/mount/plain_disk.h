// A plain sector device over a file, standing in for the driver's disks: it answers the queries
// a mount manager sends to an arriving volume and moves sectors without encryption.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "protocol/mount_codes.h"
#include "kernel/strings.h"
#include "base/utf16.h"

namespace quor::mount::test {

using namespace quor::kernel;

// Per-device state that testDiskDispatch fetches back from the device on each request. Name,
// letter and size are set at construction and the dispatch code here only reads them, so the
// answers to a mount manager stay the same for the life of the device.
class TestDisk : public DeviceExtension {
 public:
  TestDisk(int fd, std::string name, char letter, std::int64_t size)
      : fd(fd), name(std::move(name)), letter(letter), size(size) {
    // The id depends only on the length of the name, so it repeats from run to run, and two names
    // of equal length get the same id. A 10-character name starts at 310, cut to the byte 0x36,
    // and counts up to 0x45. The parameter has been moved from by now, hence this->name.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(this->name.size() * 31 + i);
  }
  // The disk owns the descriptor it was built with.
  ~TestDisk() override { ::close(fd); }

  int fd;
  std::string name;
  char letter;
  std::int64_t size;
  std::array<std::uint8_t, 16> id{};
  // Counted on entry to the dispatch case, so requests that then fail are included.
  std::atomic<int> reads{0}, writes{0}, flushes{0};
};

// Low byte first, with no terminator: "A" becomes 41 00. Text that is not valid UTF-8 yields an
// empty vector rather than an error.
inline std::vector<std::uint8_t> utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : quor::base::utf8ToUtf16Strict(text).value_or(u"")) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Writes a counted string: a 16-bit byte length at lengthAt and the characters from fixed on.
// Below minimum nothing is written. From there up, the length is stored even when the text does
// not fit, so the caller can work out the size to retry with.
[[nodiscard]] inline NtStatus answerName(Request& r, std::size_t fixed, std::size_t lengthAt, std::string_view text,
                                         std::uint32_t minimum) {
  if (r.outputLength() < minimum) return STATUS_BUFFER_TOO_SMALL;
  auto bytes = utf16le(text);
  auto out = r.buffer();
  // Clears what is not written below, such as the two bytes ahead of the length in a suggested
  // link name.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.outputLength()), 0);
  std::uint16_t length = static_cast<std::uint16_t>(bytes.size());
  std::memcpy(out.data() + lengthAt, &length, 2);
  // A 9-character name takes 18 bytes, so with fixed at 2 an output of 20 succeeds, while 19
  // returns the overflow status with only minimum bytes reported.
  if (r.outputLength() < fixed + bytes.size()) {
    r.complete(STATUS_BUFFER_OVERFLOW, minimum);
    return STATUS_BUFFER_OVERFLOW;
  }
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(fixed));
  r.complete(STATUS_SUCCESS, fixed + bytes.size());
  return STATUS_SUCCESS;
}

[[nodiscard]] inline NtStatus testDiskDispatch(DeviceObject& dev, Request& r) {
  auto* disk = dev.extensionAs<TestDisk>();
  if (disk == nullptr) return STATUS_NO_SUCH_DEVICE;
  switch (r.majorFunction()) {
    case MajorFunction::Create:
      r.complete(STATUS_SUCCESS, FILE_OPENED);
      return STATUS_SUCCESS;
    case MajorFunction::Close:
      return STATUS_SUCCESS;
    case MajorFunction::Read: {
      ++disk->reads;
      // A read that crosses the end of the file completes with the shorter count, and one starting
      // at the end completes with 0; both are successes.
      ssize_t n = pread(disk->fd, r.buffer().data(), r.length(), r.byteOffset());
      if (n < 0) return STATUS_IO_DEVICE_ERROR;
      r.complete(STATUS_SUCCESS, static_cast<std::uint64_t>(n));
      return STATUS_SUCCESS;
    }
    case MajorFunction::Write: {
      ++disk->writes;
      // Keeps the backing file from growing past the size measured when the disk was added. With
      // 1024 bytes, 512 at offset 512 is accepted and 1024 at offset 512 is refused.
      if (r.byteOffset() + r.length() > disk->size) return STATUS_INVALID_PARAMETER;
      ssize_t n = pwrite(disk->fd, r.buffer().data(), r.length(), r.byteOffset());
      if (n < 0) return STATUS_IO_DEVICE_ERROR;
      r.complete(STATUS_SUCCESS, static_cast<std::uint64_t>(n));
      return STATUS_SUCCESS;
    }
    case MajorFunction::FlushBuffers:
      ++disk->flushes;
      return fdatasync(disk->fd) == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    case MajorFunction::DeviceControl:
      switch (r.ioControlCode()) {
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
          return answerName(r, 2, 0, disk->name, 4);
        case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
          // The text is 14 characters, so 28 bytes, and the full answer is 32 with the 4 bytes in
          // front.
          return answerName(r, 4, 2, std::string("\\DosDevices\\") + disk->letter + ":", 6);
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
          if (r.outputLength() < 4) return STATUS_BUFFER_TOO_SMALL;
          std::uint16_t length = 16;
          std::memcpy(r.buffer().data(), &length, 2);
          // The full answer is a 2-byte length plus 16 id bytes. An output of 4 to 17 bytes gets
          // the length alone.
          if (r.outputLength() < 18) {
            r.complete(STATUS_BUFFER_OVERFLOW, 4);
            return STATUS_BUFFER_OVERFLOW;
          }
          std::memcpy(r.buffer().data() + 2, disk->id.data(), 16);
          r.complete(STATUS_SUCCESS, 18);
          return STATUS_SUCCESS;
        }
        case IOCTL_DISK_GET_LENGTH_INFO:
          if (r.outputLength() < 8) return STATUS_BUFFER_TOO_SMALL;
          std::memcpy(r.buffer().data(), &disk->size, 8);
          r.complete(STATUS_SUCCESS, 8);
          return STATUS_SUCCESS;
        default:
          return STATUS_INVALID_DEVICE_REQUEST;
      }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// One dispatch routine serves every disk of the driver, since it finds its disk through the
// device's extension.
[[nodiscard]] inline NtStatus loadTestDiskDriver(Kernel& kernel, DriverObject** driver) {
  return kernel.loadDriver(
      "TestDisk",
      [](DriverObject& d) {
        for (auto major : {MajorFunction::Create, MajorFunction::Close, MajorFunction::Read, MajorFunction::Write,
                           MajorFunction::FlushBuffers, MajorFunction::DeviceControl}) {
          d.setDispatch(major, testDiskDispatch);
        }
        return STATUS_SUCCESS;
      },
      driver);
}

// A disk over `backing` (whose size must be a multiple of 512) suggesting `letter`.
[[nodiscard]] inline NtStatus addTestDisk(Kernel& kernel, DriverObject& driver, const std::string& name,
                                          const std::string& backing, char letter,
                                          std::shared_ptr<DeviceObject>* device) {
  int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
  // Any failure to open, including missing write permission, is reported as a name not found.
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::int64_t size = lseek(fd, 0, SEEK_END);
  NtStatus status = kernel.createDevice(driver, name, FILE_DEVICE_DISK, FILE_REMOVABLE_MEDIA, false,
                                        std::make_unique<TestDisk>(fd, name, letter, size), device);
  if (!ntSuccess(status)) {
    ::close(fd);
    return status;
  }
  (*device)->setFlags(DO_DIRECT_IO);
  (*device)->clearFlags(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

// IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION for a device name, sent as its driver would.
[[nodiscard]] inline NtStatus announceVolume(Kernel& kernel, std::string_view deviceName) {
  std::shared_ptr<DeviceObject> manager;
  NtStatus status = kernel.objects().lookupDevice(kMountManagerDeviceName, &manager);
  if (!ntSuccess(status)) return status;
  auto name = utf16le(deviceName);
  // The input is a 2-byte length in bytes followed by the unterminated name.
  std::vector<std::uint8_t> input(2 + name.size());
  std::uint16_t length = static_cast<std::uint16_t>(name.size());
  std::memcpy(input.data(), &length, 2);
  std::copy(name.begin(), name.end(), input.begin() + 2);
  return kernel.deviceControl(*manager, IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, input, 0).status;
}

// A MOUNTMGR_MOUNT_POINT naming any of link, unique id and device name (empty: not named).
inline std::vector<std::uint8_t> mountPointRecord(std::string_view link, std::span<const std::uint8_t> id,
                                                  std::string_view device) {
  auto l = utf16le(link), d = utf16le(device);
  std::vector<std::uint8_t> rec(MountPointRecord::kSize);
  // Appends a field's bytes after the fixed header and records where they landed. The offset must
  // be taken before the insert, while the record's size is still the field's start. With a 28-byte
  // link and a 16-byte id, the offsets are kSize, then kSize + 28, and a device name would start
  // at kSize + 44. An empty field keeps offset and length zero.
  auto append = [&](std::span<const std::uint8_t> bytes, std::size_t offAt, std::size_t lenAt) {
    if (bytes.empty()) return;
    std::uint32_t offset = static_cast<std::uint32_t>(rec.size());
    std::uint16_t length = static_cast<std::uint16_t>(bytes.size());
    std::memcpy(rec.data() + offAt, &offset, 4);
    std::memcpy(rec.data() + lenAt, &length, 2);
    rec.insert(rec.end(), bytes.begin(), bytes.end());
  };
  append(l, MountPointRecord::kLinkOffset, MountPointRecord::kLinkLength);
  append(id, MountPointRecord::kUniqueIdOffset, MountPointRecord::kUniqueIdLength);
  append(d, MountPointRecord::kDeviceOffset, MountPointRecord::kDeviceLength);
  return rec;
}

// Takes a record laid out as mountPointRecord builds it. If the manager's device cannot be found,
// the lookup status comes back in a result with no output, so callers check one status for both
// failures.
inline RequestResult deletePoints(Kernel& kernel, std::span<const std::uint8_t> record,
                                  std::uint32_t outputLength = 512) {
  std::shared_ptr<DeviceObject> manager;
  if (const NtStatus found = kernel.objects().lookupDevice(kMountManagerDeviceName, &manager); !ntSuccess(found)) {
    return RequestResult{found, 0, {}};
  }
  return kernel.deviceControl(*manager, IOCTL_MOUNTMGR_DELETE_POINTS, record, outputLength);
}

}  // namespace quor::mount::test
