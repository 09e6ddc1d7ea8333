// The driver host's program logic, shared by the `quorvane` executable and test hosts that load
// a test driver: parse the command line, create the kernel, load the driver, serve until SIGTERM
// or SIGINT, then close every handle, unload the driver and return 0.
#pragma once

#include "kernel/kernel.h"

namespace quor::host {

// Options: --root DIR (else QUORVANE_ROOT, else the system's runtime directory), --foreground
// (the default; the host never forks), --help. Returns the process exit status.
int runHost(int argc, char** argv, const kernel::Kernel::DriverEntry& driverEntry);

}  // namespace quor::host
