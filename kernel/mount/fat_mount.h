// The FAT file system of a volume mounted at its drive folder: the kernel's vfat through a loop
// device when the kernel has vfat, else fusefat in read-write mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/ntstatus.h"

namespace quor::mount {

// Runs a program to its end; its standard output goes to `output` when given. Returns its exit
// status, or -1 when it could not be started or was killed.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

class FatMount {
 public:
  enum class Method { Auto, KernelVfat, Fusefat };

  struct Options {
    std::string image;       // the file holding the file system (a disk's export)
    std::string mountPoint;  // an existing, empty folder
    uid_t owner = 0;
    gid_t group = 0;
    Method method = Method::Auto;
    bool readOnly = false;   // a disk that refuses writes: the file system refuses them too
  };

  // Auto picks the kernel's vfat when /proc/filesystems lists it.
  static Method resolve(Method method);

  // An image without a FAT file system gives STATUS_UNSUCCESSFUL; the mount point stays an
  // empty folder then.
  static kernel::NtStatus mount(const Options& options, std::unique_ptr<FatMount>* out);

  ~FatMount();
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  const std::string& mountPoint() const { return options_.mountPoint; }
  bool mounted() const { return mounted_; }
  // Writes the file system's dirty data out.
  kernel::NtStatus sync();
  // Flushes and unmounts; a mount that is in use stays mounted and STATUS_ACCESS_DENIED is
  // returned. Once it succeeded every byte written is in the image.
  kernel::NtStatus unmount();
  // Unmount for teardown: flushes, then detaches even when busy; files that programs still hold
  // open are flushed through their descriptors before the file system is ended under them.
  void forceUnmount();

 private:
  FatMount(Options options, Method method) : options_(std::move(options)), method_(method) {}
  kernel::NtStatus release(bool lazy);
  void recordMountId();

  Options options_;
  Method method_;
  bool mounted_ = false;
  std::uint64_t mountId_ = 0;  // to find the files held open on the mount
  pid_t server_ = -1;       // fusefat
  std::string loopDevice_;  // kernel vfat
};

}  // namespace quor::mount
