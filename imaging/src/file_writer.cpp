/*
 * Writes to an existing file or block device, either at a position kept in the object or at a
 * given offset. Both ways end in writeAt, which leaves the descriptor's own file position alone.
 * Failures of the system calls are thrown as QuorError.
 */
#include "quor/imaging/file_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::imaging {

// Without O_CREAT a missing path is an error and no new file appears.
FileWriter::FileWriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), owned_(true) {
  if (fd_ < 0) {
    throw client::QuorError::fromErrno(errno);
  }
}

FileWriter::~FileWriter() {
  if (owned_ && fd_ >= 0) {
    ::close(fd_);
  }
}

std::uint64_t FileWriter::seek(std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in pwrite.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw client::QuorError(platform::ERROR_NEGATIVE_SEEK);
  }
  position_ = offset;
  return position_;
}

void FileWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // pwrite may take only part of the bytes; the loop goes on behind them.
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw client::QuorError::fromErrno(errno);
    }
    if (n == 0) {
      throw client::QuorError(platform::ERROR_DISK_FULL);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void FileWriter::write(const void* data, std::size_t size) {
  writeAt(position_, data, size);
  // Reached only when everything was written; after a throw the position stays.
  position_ += size;
}

void FileWriter::flush() {
  if (::fdatasync(fd_) != 0) {
    throw client::QuorError::fromErrno(errno);
  }
}

std::uint64_t FileWriter::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    throw client::QuorError::fromErrno(errno);
  }
  // st_size does not give the capacity of a block device, so the kernel is asked for it.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
      throw client::QuorError::fromErrno(errno);
    }
    return bytes;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quor::imaging
