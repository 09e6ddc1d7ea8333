// The FAT file system of a volume served at its drive folder by this process: the FAT engine
// over the volume's sectors, answered through FUSE's low-level interface by several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fatfs/volume.h"
#include "protocol/ntstatus.h"

namespace quor::mount {

// Runs a program to its end; its standard output goes to `output` when given. Returns its exit
// status, or -1 when it could not be started or was killed.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

class FatMount {
 public:
  struct Options {
    std::string mountPoint;  // an existing, empty folder
    uid_t owner = 0;         // files and folders belong to this user, who alone (and root) may enter
    gid_t group = 0;
    bool readOnly = false;  // a disk that refuses writes: the file system refuses them too
    std::string name;       // shown as the mount's source in the mount table
  };

  // Opens the FAT file system on `device` and mounts it (through fusermount3 when this process
  // may not mount). A device without a sound FAT file system gives STATUS_UNSUCCESSFUL and
  // the mount point stays an empty folder; no FUSE: STATUS_NO_SUCH_DEVICE. On failure `why`, when
  // given, says what went wrong in words.
  [[nodiscard]] static kernel::NtStatus mount(std::unique_ptr<fat::SectorDevice> device, const Options& options,
                                              std::unique_ptr<FatMount>* out, std::string* why = nullptr);

  ~FatMount();
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  const std::string& mountPoint() const;
  bool mounted() const;
  // The kernel's dirty pages of the file system, then every cache of ours, out to the device,
  // and the device flushed. A failure is also kept for the next unmount.
  [[nodiscard]] kernel::NtStatus sync();
  // Syncs and unmounts; a mount that is in use stays mounted and STATUS_ACCESS_DENIED is
  // returned. When this sync, or one since the last unmount attempt, could not write everything
  // to the device (STATUS_DISK_FULL, STATUS_IO_DEVICE_ERROR, ...), it stays mounted too and that
  // failure is returned, once. Once it succeeded every byte written is on the device.
  [[nodiscard]] kernel::NtStatus unmount();
  // After an unmount that failed for a write-back: the device's error and the paths of the files
  // whose changes it does not hold yet, in words.
  const std::string& failedWriteBack() const;
  // Unmount for teardown: syncs, detaches even when busy, syncs what programs wrote meanwhile
  // through the detached mount, then ends the file system under the files still open.
  void forceUnmount();

  struct Impl;

 private:
  explicit FatMount(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::mount
