// Files and storage devices opened by driver code: containers, the log file, devices named by
// programs. Native paths are "\??\" followed by a POSIX absolute path (or a drive form that the
// kernel's drive resolver knows).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ntstatus.h"

namespace quor::kernel {

class Kernel;

enum class FileAccess { Read, ReadWrite };

// Which other opens of the same file this open tolerates.
inline constexpr unsigned FILE_SHARE_NONE = 0;
inline constexpr unsigned FILE_SHARE_READ = 1;
inline constexpr unsigned FILE_SHARE_WRITE = 2;

enum class CreateDisposition {
  Open,        // the file must exist
  OpenIf,      // open, or create when missing
  Create,      // create; STATUS_OBJECT_NAME_COLLISION when it exists
  OverwriteIf  // create or truncate
};

struct FileOpenOptions {
  FileAccess access = FileAccess::Read;
  unsigned share = FILE_SHARE_READ;
  CreateDisposition disposition = CreateDisposition::Open;
};

// The share modes of the files this kernel has open, keyed by device and inode. Opens made by
// other processes are not in it; for those only "another process has it open for writing" can
// be told (see File::open).
class FileShareTable {
 public:
  [[nodiscard]] NtStatus acquire(dev_t dev, ino_t ino, FileAccess access, unsigned share);
  void release(dev_t dev, ino_t ino, FileAccess access, unsigned share);

 private:
  struct Counts {
    unsigned readers = 0, writers = 0;     // opens with that access
    unsigned denyRead = 0, denyWrite = 0;  // opens that do not share it
  };
  std::mutex lock_;
  std::map<std::pair<dev_t, ino_t>, Counts> files_;
};

class File {
 public:
  // Opens a native path with the calling thread's file-system identity (impersonation applies).
  // Share rules: an open conflicts with this kernel's other opens of the file as on the reference
  // platform (STATUS_SHARING_VIOLATION); an open that does not share writing also fails with
  // STATUS_SHARING_VIOLATION when another process holds the file open for writing.
  [[nodiscard]] static NtStatus open(Kernel& kernel, std::string_view nativePath, const FileOpenOptions& options,
                                     std::unique_ptr<File>* file);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to data.size() bytes at the offset; *done gets the count. At or past the end:
  // STATUS_END_OF_FILE with 0 bytes.
  [[nodiscard]] NtStatus read(std::int64_t offset, std::span<std::uint8_t> data, std::size_t* done);
  [[nodiscard]] NtStatus write(std::int64_t offset, std::span<const std::uint8_t> data, std::size_t* done);
  [[nodiscard]] NtStatus flush();
  // The end of file of a regular file, the length of a block device.
  [[nodiscard]] NtStatus size(std::int64_t* bytes) const;
  // Alignment mask for transfers: 0 for files, the logical sector size - 1 for block devices.
  std::uint32_t alignmentRequirement() const;
  // STATUS_SUCCESS when writable; STATUS_MEDIA_WRITE_PROTECTED for a read-only block device or a
  // file opened for reading.
  [[nodiscard]] NtStatus isWritable() const;
  // Whether the medium is still there: the block device still answers, the file still has a
  // name. STATUS_NO_MEDIA_IN_DEVICE when it has gone away.
  [[nodiscard]] NtStatus checkVerify() const;

  bool isBlockDevice() const { return blockDevice_; }
  FileAccess access() const { return options_.access; }
  const std::string& posixPath() const { return path_; }
  int fd() const { return fd_; }

 private:
  File(Kernel& kernel, int fd, std::string path, FileOpenOptions options, dev_t dev, ino_t ino, bool blockDevice)
      : kernel_(kernel),
        fd_(fd),
        path_(std::move(path)),
        options_(options),
        dev_(dev),
        ino_(ino),
        blockDevice_(blockDevice) {}

  Kernel& kernel_;
  int fd_;
  std::string path_;
  FileOpenOptions options_;
  dev_t dev_;
  ino_t ino_;
  bool blockDevice_;
};

// The status that stands for a failed POSIX call's errno.
[[nodiscard]] NtStatus statusFromErrno(int error);

// Whether another process has the file open for writing: a read lease can be taken on a
// read-only descriptor only when nobody holds a writable one. False when it cannot be told (the
// caller may not take leases on that file).
bool openForWritingElsewhere(int readOnlyFd);

}  // namespace quor::kernel
