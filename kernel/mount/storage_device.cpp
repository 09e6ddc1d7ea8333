/*
 * Answers a driver's requests to a raw device by turning them into POSIX calls on a path, which
 * may name a block device or an image file. Requests enter through dispatch, which checks the
 * requestor and calls read, write, flush or deviceControl; the last builds its fixed replies from
 * size, startingOffset and checkVerify. No descriptor outlives a call, so what is kept between
 * requests is the medium's last identity and its change count, both under lock_. With an empty
 * path there is no raw device, and reads, writes and size queries return
 * STATUS_INVALID_DEVICE_REQUEST.
 */
#include "kernel/mount/storage_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "kernel/file.h"
#include "protocol/mount_codes.h"
#include "kernel/security.h"
#include "base/byte_order.h"

namespace quor::mount {

using namespace quor::kernel;

namespace {

// A descriptor opened for one operation: a device that went away must not be read through a
// descriptor kept from before.
class Fd {
 public:
  // A failed open leaves -1 here and the reason in errno, which callers must read before making
  // any other call.
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, possibly after it had been reused for
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A missing file gives false just like text that is not a number, because a stream that failed to
// open also fails the extraction.
bool sysfsNumber(const std::string& path, std::int64_t* value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *value);
}

}  // namespace

StorageDevice::StorageDevice(std::string posixPath) : path_(std::move(posixPath)) {}

NtStatus StorageDevice::size(std::int64_t* bytes) const {
  if (path_.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  Fd fd(path_, O_RDONLY);
  if (!fd.ok()) return errno == ENOENT ? STATUS_NO_MEDIA_IN_DEVICE : statusFromErrno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return statusFromErrno(errno);
  // fstat gives no length for a block device node, so the kernel is asked for it; an image file's
  // length is st_size.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t length = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &length) != 0) return statusFromErrno(errno);
    *bytes = static_cast<std::int64_t>(length);
  } else {
    *bytes = st.st_size;
  }
  return STATUS_SUCCESS;
}

// Zero also stands for failure and for a whole disk, which has no start file in sysfs. For a
// partition numbered 8:17 the value comes from /sys/dev/block/8:17/start.
std::int64_t StorageDevice::startingOffset() const {
  struct stat st {};
  if (path_.empty() || stat(path_.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::int64_t start = 0;
  if (!sysfsNumber(sys + "/start", &start)) return 0;
  // sysfs counts in 512-byte units whatever the device's own sector size; a start of 2048 gives
  // 1048576 bytes.
  return start * 512;
}

// Opens read-only, since asking for write access could fail on the very media this must report on.
// A block device answers with the kernel's read-only flag, an image file with this process's
// permission to write it.
NtStatus StorageDevice::isWritable() const {
  if (path_.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  Fd fd(path_, O_RDONLY);
  if (!fd.ok()) return errno == ENOENT ? STATUS_NO_MEDIA_IN_DEVICE : statusFromErrno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return statusFromErrno(errno);
  if (S_ISBLK(st.st_mode)) {
    int readOnly = 0;
    if (ioctl(fd.get(), BLKROGET, &readOnly) != 0) return statusFromErrno(errno);
    return readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
  }
  return access(path_.c_str(), W_OK) == 0 ? STATUS_SUCCESS : STATUS_MEDIA_WRITE_PROTECTED;
}

// Example: a first success leaves the count at 0. If the file is then removed, the next check
// fails and makes it 1; once it is back, a check succeeds with the count still 1, because the
// failure cleared known_.
NtStatus StorageDevice::checkVerify(std::uint32_t* mediaChangeCount) {
  NtStatus status = STATUS_SUCCESS;
  struct stat st {};
  if (path_.empty()) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (stat(path_.c_str(), &st) != 0) {
    status = STATUS_NO_MEDIA_IN_DEVICE;
  } else if (S_ISBLK(st.st_mode)) {
    // A block device node can outlive its medium: a detached loop device or an emptied reader
    // still has its node but no size.
    std::int64_t bytes = 0;
    if (!ntSuccess(size(&bytes)) || bytes == 0) status = STATUS_NO_MEDIA_IN_DEVICE;
  }
  // The lock covers comparing and updating the identity together with the count; stat and size run
  // before it, so a slow device does not hold it.
  std::lock_guard lock(lock_);
  if (!ntSuccess(status)) {
    ++changeCount_;
    known_ = false;
  } else {
    // Device and inode identify an image file; st_rdev also catches a node that now refers to
    // another device.
    bool same = known_ && identityDev_ == st.st_dev && identityIno_ == st.st_ino && identityRdev_ == st.st_rdev;
    if (known_ && !same) ++changeCount_;
    known_ = true;
    identityDev_ = st.st_dev;
    identityIno_ = st.st_ino;
    identityRdev_ = st.st_rdev;
  }
  if (mediaChangeCount != nullptr) *mediaChangeCount = changeCount_;
  return status;
}

NtStatus StorageDevice::read(std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) const {
  *done = 0;
  if (path_.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  Fd fd(path_, O_RDONLY);
  if (!fd.ok()) return errno == ENOENT ? STATUS_NO_MEDIA_IN_DEVICE : statusFromErrno(errno);
  // pread may return less than asked. A 4096-byte read starting 512 bytes before the end gets 512,
  // then 0, and succeeds with *done at 512.
  while (*done < data.size()) {
    ssize_t n = pread(fd.get(), data.data() + *done, data.size() - *done, offset + static_cast<std::int64_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are delivered as a short success; a caller that continues at the
      // failing offset meets the error then.
      return *done > 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    if (n == 0) break;
    *done += static_cast<std::size_t>(n);
  }
  return *done == 0 && !data.empty() ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NtStatus StorageDevice::write(std::int64_t offset, std::span<const std::uint8_t> data, std::size_t* done) const {
  *done = 0;
  if (path_.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  Fd fd(path_, O_WRONLY);
  if (!fd.ok()) return errno == ENOENT ? STATUS_NO_MEDIA_IN_DEVICE : statusFromErrno(errno);
  while (*done < data.size()) {
    ssize_t n = pwrite(fd.get(), data.data() + *done, data.size() - *done, offset + static_cast<std::int64_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unlike in read, an error after partial progress is returned as a failure; *done still
      // tells how much was written, and dispatch passes it on.
      return statusFromErrno(errno);
    }
    *done += static_cast<std::size_t>(n);
  }
  return STATUS_SUCCESS;
}

NtStatus StorageDevice::flush() const {
  if (path_.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  Fd fd(path_, O_RDONLY);
  if (!fd.ok()) return errno == ENOENT ? STATUS_NO_MEDIA_IN_DEVICE : statusFromErrno(errno);
  if (fdatasync(fd.get()) != 0) return statusFromErrno(errno);
  struct stat st {};
  // The data is already written out by now; dropping the device's cached buffers is an extra, so
  // its result does not decide the flush.
  if (fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode)) ioctl(fd.get(), BLKFLSBUF, 0);
  return STATUS_SUCCESS;
}

// Cases with a fixed reply check the output length before touching the device and write only once
// size has succeeded. Fields go little-endian to fixed offsets, so the layout does not depend on a
// host struct.
NtStatus StorageDevice::deviceControl(Request& r) {
  auto out = r.buffer();
  std::uint32_t outLen = r.outputLength();
  std::int64_t bytes = 0;
  NtStatus status;
  switch (r.ioControlCode()) {
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (outLen < 8) return STATUS_BUFFER_TOO_SMALL;
      if (!ntSuccess(status = size(&bytes))) return status;
      base::storeLe<std::int64_t>(out.data() + 0, bytes);
      r.complete(STATUS_SUCCESS, 8);
      return STATUS_SUCCESS;
    case IOCTL_DISK_GET_PARTITION_INFO:
      if (outLen < 32) return STATUS_BUFFER_TOO_SMALL;
      if (!ntSuccess(status = size(&bytes))) return status;
      // Only start and length are known here; the other fields must read as zero, not as leftover
      // buffer contents.
      std::fill(out.begin(), out.begin() + 32, 0);
      base::storeLe<std::int64_t>(out.data() + 0, startingOffset());
      base::storeLe<std::int64_t>(out.data() + 8, bytes);
      r.complete(STATUS_SUCCESS, 32);
      return STATUS_SUCCESS;
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      if (outLen < 144) return STATUS_BUFFER_TOO_SMALL;
      if (!ntSuccess(status = size(&bytes))) return status;
      std::fill(out.begin(), out.begin() + 144, 0);
      base::storeLe<std::uint32_t>(out.data() + 0, 0);  // PARTITION_STYLE_MBR
      base::storeLe<std::int64_t>(out.data() + 8, startingOffset());
      base::storeLe<std::int64_t>(out.data() + 16, bytes);
      r.complete(STATUS_SUCCESS, 144);
      return STATUS_SUCCESS;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      if (outLen < 24) return STATUS_BUFFER_TOO_SMALL;
      if (!ntSuccess(status = size(&bytes))) return status;
      // The geometry is nominal: 255 heads of 63 sectors of 512 bytes make a cylinder of 8225280
      // bytes. Division rounds down, so 1 GiB gives 130 cylinders and an image smaller than one
      // cylinder gives 0.
      base::storeLe<std::int64_t>(out.data() + 0, bytes / (255 * 63 * 512));
      base::storeLe<std::uint32_t>(out.data() + 8, 12);  // FixedMedia
      base::storeLe<std::uint32_t>(out.data() + 12, 255);
      base::storeLe<std::uint32_t>(out.data() + 16, 63);
      base::storeLe<std::uint32_t>(out.data() + 20, 512);
      r.complete(STATUS_SUCCESS, 24);
      return STATUS_SUCCESS;
    case IOCTL_DISK_IS_WRITABLE:
      return isWritable();
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_CDROM_CHECK_VERIFY: {
      std::uint32_t count = 0;
      status = checkVerify(&count);
      if (!ntSuccess(status)) return status;
      // The count is optional: a caller with less than four bytes of room still learns from the
      // status whether the medium is there.
      if (outLen >= 4) {
        base::storeLe<std::uint32_t>(out.data() + 0, count);
        r.complete(STATUS_SUCCESS, 4);
        return STATUS_SUCCESS;
      }
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NtStatus StorageDevice::dispatch(DeviceObject& device, Request& r) {
  auto* self = device.extensionAs<StorageDevice>();
  if (self == nullptr) return STATUS_NO_SUCH_DEVICE;
  const Requestor& who = r.requestor();
  bool privileged = who.mode == RequestorMode::Kernel || who.user.isRoot();
  std::size_t done = 0;
  NtStatus status;
  switch (r.majorFunction()) {
    case MajorFunction::Create: {
      // A program reaches a raw device only if it could open the device itself.
      if (!privileged && self->hasBacking()) {
        // The probe must open while this object is in scope, so that the caller's rights apply to
        // the path. Read does not repeat the check.
        Impersonation as(who.user);
        if (!ntSuccess(as.status())) return as.status();
        Fd probe(self->path_, O_RDONLY);
        if (!probe.ok()) return STATUS_ACCESS_DENIED;
      }
      r.complete(STATUS_SUCCESS, FILE_OPENED);
      return STATUS_SUCCESS;
    }
    case MajorFunction::Close:
    case MajorFunction::Cleanup:
      return STATUS_SUCCESS;
    case MajorFunction::Read:
      status = self->read(r.byteOffset(), r.buffer(), &done);
      r.complete(status, ntSuccess(status) ? done : 0);
      return status;
    case MajorFunction::Write:
      // Being able to open the device is not enough for writing: that is left to kernel code and
      // root.
      if (!privileged) return STATUS_ACCESS_DENIED;
      status = self->write(r.byteOffset(), r.buffer(), &done);
      r.complete(status, done);
      return status;
    case MajorFunction::FlushBuffers:
      return self->flush();
    case MajorFunction::DeviceControl:
      return self->deviceControl(r);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace quor::mount
