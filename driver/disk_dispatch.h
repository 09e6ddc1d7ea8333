// The disk dispatcher: state checks, the standard storage requests answered at once, and
// queueing to the disk's two workers or to the secure worker.
#pragma once

#include "driver/disk_state.h"
#include "kernel/kernel.h"

namespace quor::driver {

// The disk dispatcher: state checks, immediate answers, queueing.
[[nodiscard]] kernel::NtStatus dispatchDiskControl(DiskState& disk, kernel::DeviceObject& device,
                                                   kernel::Request& request);
[[nodiscard]] kernel::NtStatus dispatchDiskTransfer(DiskState& disk, kernel::Request& request);
[[nodiscard]] kernel::NtStatus dispatchDiskFlush(DiskState& disk, kernel::Request& request);
// The payload checks of a secure disk request after unwrapping; the status to fail with, or
// STATUS_SUCCESS.
[[nodiscard]] kernel::NtStatus checkSecureDiskPayload(const kernel::Request& request);

}  // namespace quor::driver
