/*
 * Opens regular files and block devices for driver code and does positioned I/O on them, turning
 * errno values into NT statuses. File::open resolves the path, looks for writers through a lease,
 * opens and vets the descriptor, then registers the share mode before it truncates anything. The
 * resulting File owns both the descriptor and its entry in the kernel's share table, and gives
 * both back on destruction. Transfers pass explicit offsets, so there is no shared file position
 * to protect.
 */
#include "kernel/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/kernel.h"

namespace quor::kernel {

// Callers must pass errno before another call can overwrite it. Several errors share one status:
// EFBIG reports a full disk like ENOSPC, for instance, and whatever is not listed becomes
// STATUS_UNSUCCESSFUL.
[[nodiscard]] NtStatus statusFromErrno(int error) {
  switch (error) {
    case 0:
      return STATUS_SUCCESS;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case EIO:
      return STATUS_IO_DEVICE_ERROR;
    case ENXIO:
    case ENODEV:
      return STATUS_NO_SUCH_DEVICE;
    case ENOMEDIUM:
      return STATUS_NO_MEDIA_IN_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return STATUS_SHARING_VIOLATION;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    case ELOOP:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return STATUS_TOO_MANY_OPENED_FILES;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case EFBIG:
      return STATUS_DISK_FULL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

bool openForWritingElsewhere(int readOnlyFd) {
  if (fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) == 0) {
    // The lease was only a test; left in place, it would make later opens for writing break it
    // first.
    fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
    return false;
  }
  // EAGAIN is the kernel's answer for a conflicting open. Other errors, such as a missing right to
  // take leases, count as no writer found.
  return errno == EAGAIN;
}

// Checks both directions: what earlier opens deny to this one, and what this one denies to them.
// After a ReadWrite open sharing only reads (readers 1, writers 1, denyWrite 1), a Read open
// sharing both gets in, but one sharing only reads fails because writers is 1.
NtStatus FileShareTable::acquire(dev_t dev, ino_t ino, FileAccess access, unsigned share) {
  std::lock_guard lock(lock_);
  Counts& c = files_[{dev, ino}];
  bool wantsWrite = access == FileAccess::ReadWrite;
  bool conflict = c.denyRead > 0 || (wantsWrite && c.denyWrite > 0) || (!(share & FILE_SHARE_READ) && c.readers > 0) ||
                  (!(share & FILE_SHARE_WRITE) && c.writers > 0);
  if (conflict) {
    if (c.readers == 0) files_.erase({dev, ino});
    return STATUS_SHARING_VIOLATION;
  }
  // A ReadWrite open counts as a reader too, so readers is the total number of opens and reaching
  // zero means the entry can go.
  ++c.readers;
  if (wantsWrite) ++c.writers;
  if (!(share & FILE_SHARE_READ)) ++c.denyRead;
  if (!(share & FILE_SHARE_WRITE)) ++c.denyWrite;
  return STATUS_SUCCESS;
}

// Must get the same access and share values as the matching acquire, or the unsigned counts drift
// or wrap.
void FileShareTable::release(dev_t dev, ino_t ino, FileAccess access, unsigned share) {
  std::lock_guard lock(lock_);
  auto it = files_.find({dev, ino});
  if (it == files_.end()) return;
  Counts& c = it->second;
  --c.readers;
  if (access == FileAccess::ReadWrite) --c.writers;
  if (!(share & FILE_SHARE_READ)) --c.denyRead;
  if (!(share & FILE_SHARE_WRITE)) --c.denyWrite;
  if (c.readers == 0) files_.erase(it);
}

NtStatus File::open(Kernel& kernel, std::string_view nativePath, const FileOpenOptions& options,
                    std::unique_ptr<File>* file) {
  std::string path;
  NtStatus status = kernel.nativeToPosixPath(nativePath, &path);
  if (!ntSuccess(status)) return status;

  bool readWrite = options.access == FileAccess::ReadWrite;
  int flags = (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  switch (options.disposition) {
    case CreateDisposition::Open:
      break;
    case CreateDisposition::OpenIf:
    case CreateDisposition::OverwriteIf:
      flags |= O_CREAT;
      break;
    case CreateDisposition::Create:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  // Creating or overwriting needs write access, so such a request with Read access is refused
  // before anything is touched.
  if ((flags & O_CREAT) && !readWrite) return STATUS_INVALID_PARAMETER;

  // Writers elsewhere must be looked for before this open adds a writable descriptor of its own,
  // which would make the lease test fail on itself.
  bool checkWriters = !(options.share & FILE_SHARE_WRITE);
  if (checkWriters) {
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A failed probe is not an error here: the file may not exist yet, and the real open below
    // reports its own status.
    if (probe >= 0) {
      struct stat st {};
      // Leases apply to regular files only, so a block device skips this test.
      bool regular = fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
      bool busy = regular && openForWritingElsewhere(probe);
      ::close(probe);
      if (busy) return STATUS_SHARING_VIOLATION;
    }
  }

  // Non-blocking, because a client may name a FIFO without a writer, whose open would otherwise
  // hold the worker (and every request queued behind it) until someone opens the other end.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
  if (fd < 0) return statusFromErrno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    int error = errno;
    ::close(fd);
    return statusFromErrno(error);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  // Containers and logs are files or block devices; pipes, sockets and character devices have
  // no positions to read sectors from.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    ::close(fd);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Clears only O_NONBLOCK and keeps the other status flags, as the flag was wanted just for the
  // open itself.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    return statusFromErrno(error);
  }
  // Keyed by the opened descriptor's device and inode, so two paths or hard links to one file meet
  // in the same entry.
  status = kernel.fileShares().acquire(st.st_dev, st.st_ino, options.access, options.share);
  if (!ntSuccess(status)) {
    ::close(fd);
    return status;
  }
  // From here the File owns the descriptor and the share entry, so the failure path below needs no
  // cleanup by hand.
  std::unique_ptr<File> opened(new File(kernel, fd, path, options, st.st_dev, st.st_ino, S_ISBLK(st.st_mode)));
  // Truncation waits until the share check has passed; with O_TRUNC, an open that ends in a
  // sharing violation would already have wiped the file.
  if (options.disposition == CreateDisposition::OverwriteIf && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    return statusFromErrno(errno);
  }
  *file = std::move(opened);
  return STATUS_SUCCESS;
}

File::~File() {
  // Released while the descriptor is still open, so the inode number cannot have been reused and
  // the key still means this file.
  kernel_.fileShares().release(dev_, ino_, options_.access, options_.share);
  ::close(fd_);
}

// Loops over short reads until the buffer is full or the file ends. In a 1000-byte file, 512 bytes
// at offset 768 give success with 232 done, and the same read at 1000 gives STATUS_END_OF_FILE. An
// empty buffer succeeds anywhere. After an error, *done still holds what was read before it.
NtStatus File::read(std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done) {
  *done = 0;
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  while (*done < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + *done, data.size() - *done, offset + static_cast<off_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    if (n == 0) break;
    *done += static_cast<std::size_t>(n);
  }
  return (*done == 0 && !data.empty()) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NtStatus File::write(std::int64_t offset, std::span<const std::uint8_t> data, std::size_t* done) {
  *done = 0;
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  if (options_.access != FileAccess::ReadWrite) return STATUS_ACCESS_DENIED;
  while (*done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + *done, data.size() - *done, offset + static_cast<off_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    // No progress without an error would otherwise loop forever.
    if (n == 0) return STATUS_DISK_FULL;
    *done += static_cast<std::size_t>(n);
  }
  return STATUS_SUCCESS;
}

NtStatus File::flush() {
  // Nothing can have been written through a read-only handle.
  if (options_.access != FileAccess::ReadWrite) return STATUS_SUCCESS;
  return ::fdatasync(fd_) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

NtStatus File::size(std::int64_t* bytes) const {
  // fstat reports no useful size for a block device, so its length comes from the driver.
  if (blockDevice_) {
    std::uint64_t length = 0;
    if (ioctl(fd_, BLKGETSIZE64, &length) != 0) return statusFromErrno(errno);
    *bytes = static_cast<std::int64_t>(length);
    return STATUS_SUCCESS;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) return statusFromErrno(errno);
  *bytes = st.st_size;
  return STATUS_SUCCESS;
}

std::uint32_t File::alignmentRequirement() const {
  if (!blockDevice_) return 0;
  int sector = 0;
  // Falls back to the mask for 512-byte sectors when the device gives no usable size; a 4096-byte
  // sector gives 4095.
  if (ioctl(fd_, BLKSSZGET, &sector) != 0 || sector <= 0) return 511;
  return static_cast<std::uint32_t>(sector) - 1;
}

NtStatus File::isWritable() const {
  if (options_.access != FileAccess::ReadWrite) return STATUS_MEDIA_WRITE_PROTECTED;
  if (blockDevice_) {
    int readOnly = 0;
    if (ioctl(fd_, BLKROGET, &readOnly) != 0) return statusFromErrno(errno);
    if (readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  }
  return STATUS_SUCCESS;
}

NtStatus File::checkVerify() const {
  if (blockDevice_) {
    std::uint64_t length = 0;
    // A length of zero counts as an empty drive, even though the ioctl itself succeeded.
    if (ioctl(fd_, BLKGETSIZE64, &length) != 0 || length == 0) return STATUS_NO_MEDIA_IN_DEVICE;
    return STATUS_SUCCESS;
  }
  struct stat st {};
  // An unlinked file stays readable through the open descriptor, so only the link count shows that
  // its last name is gone.
  if (fstat(fd_, &st) != 0 || st.st_nlink == 0) return STATUS_NO_MEDIA_IN_DEVICE;
  return STATUS_SUCCESS;
}

}  // namespace quor::kernel
