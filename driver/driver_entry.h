// The driver's entry point, called by the host (or an in-process test) through
// kernel.loadDriver("quorvane", quor::driver::driverEntry, &driver).
#pragma once

#include "kernel/kernel.h"

namespace quor::driver {

[[nodiscard]] kernel::NtStatus driverEntry(kernel::DriverObject& driver);

}  // namespace quor::driver
