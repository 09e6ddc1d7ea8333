// The scope that holds a disk's state semaphore.
#include "driver/disk_state_guard.h"

namespace quor::driver {

DiskStateGuard::DiskStateGuard(DiskState& disk) : disk_(disk) { disk_.stateSemaphore.wait(); }
DiskStateGuard::~DiskStateGuard() { disk_.stateSemaphore.release(); }
DiskMode DiskStateGuard::mode() const { return disk_.mode; }
void DiskStateGuard::setMode(DiskMode mode) { disk_.mode = mode; }

}  // namespace quor::driver
