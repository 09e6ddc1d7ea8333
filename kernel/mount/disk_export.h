// The FUSE export of a disk: one regular file whose bytes are the disk's sectors, served by
// synchronous read, write and flush requests to the disk device, so that every byte a file
// system moves passes the disk's own I/O queue (and its sector encryption).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/kernel.h"

namespace quor::mount {

class DiskExport {
 public:
  struct Options {
    std::string path;       // the file the export is mounted over; created when missing
    std::int64_t size = 0;  // bytes; reads and writes are bounded by it
    uid_t owner = 0;
    gid_t group = 0;
  };

  // Mounts the export and starts serving it. STATUS_NO_SUCH_DEVICE when FUSE is unavailable.
  [[nodiscard]] static kernel::NtStatus start(kernel::Kernel& kernel, std::shared_ptr<kernel::DeviceObject> disk,
                                              const Options& options, std::unique_ptr<DiskExport>* out);
  // Unmounts (lazily when something still holds it) and stops serving.
  ~DiskExport();
  DiskExport(const DiskExport&) = delete;
  DiskExport& operator=(const DiskExport&) = delete;

  const std::string& path() const;
  // Writes the kernel's cached pages of the export back through the disk and flushes the disk.
  [[nodiscard]] kernel::NtStatus flush();

  struct Impl;

 private:
  explicit DiskExport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::mount
