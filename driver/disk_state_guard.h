// Holds a disk's state semaphore for a scope.
#pragma once

#include "driver/disk_state.h"

namespace quor::driver {

// A thread reads or changes the state (and touches
// the container) only while it holds it.
class DiskStateGuard {
 public:
  explicit DiskStateGuard(DiskState& disk);
  ~DiskStateGuard();
  DiskStateGuard(const DiskStateGuard&) = delete;
  DiskStateGuard& operator=(const DiskStateGuard&) = delete;
  DiskMode mode() const;
  void setMode(DiskMode mode);

 private:
  DiskState& disk_;
};

}  // namespace quor::driver
