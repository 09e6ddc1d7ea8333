// The driver host's program logic, shared by the `quorvane` executable and test hosts that load
// a test driver: parse the command line, create the kernel, load the driver, serve until SIGTERM
// or SIGINT, then close every handle, unload the driver and return 0.
#pragma once

#include <functional>

#include "kernel/kernel.h"

namespace quor::host {

// Whether the driver holds nothing that a restart would lose (no storage is open); asked only
// while no program is connected.
using DriverIdleProbe = std::function<bool(kernel::Kernel&)>;

// Options: see host/host_options.h. The host never forks: it serves in the foreground of whoever
// started it (a terminal, a test, the service manager). Returns the process exit status.
//
// A host started by an absolute path with an idle probe follows its program file: when that file
// is replaced (a package upgrade puts a new driver in place while storages are open), the host
// serves on unchanged until no program is connected and the probe says the driver is idle, then
// unloads the driver and executes the new file in its place, with the same process id and
// arguments, so that whoever supervises the service sees it running throughout.
int runHost(int argc, char** argv, const kernel::Kernel::DriverEntry& driverEntry,
            const DriverIdleProbe& idleProbe = {});

}  // namespace quor::host
