// The driver host's program logic, shared by the `quorvane` executable and test hosts that load
// a test driver: parse the command line, create the kernel, load the driver, serve until SIGTERM
// or SIGINT, then close every handle, unload the driver and return 0.
#pragma once

#include "kernel/kernel.h"

namespace quor::host {

// Options: see host/host_options.h. The host never forks: it serves in the foreground of whoever
// started it (a terminal, a test, the service manager). Returns the process exit status.
int runHost(int argc, char** argv, const kernel::Kernel::DriverEntry& driverEntry);

}  // namespace quor::host
