// Where the system keeps its state on this machine.
//
// Everything derives from one root so that tests (and several installations side by side) stay
// apart: with QUORVANE_ROOT set, the runtime files live in $QUORVANE_ROOT/run, the machine state
// (HKLM store, drivers folder) in $QUORVANE_ROOT/machine and the user's state (HKCU store) in
// $QUORVANE_ROOT/user. Without it the system defaults apply: /run/quorvane, /var/lib/quorvane and
// $XDG_CONFIG_HOME/quorvane (~/.config/quorvane when XDG_CONFIG_HOME is unset).
//
// The environment is read at every call, so a process that changes QUORVANE_ROOT sees the new
// root at once.
#pragma once

#include <string>
#include <sys/types.h>

namespace quor::platform {

std::string runtimeDirectory();
std::string machineStateDirectory();
std::string userStateDirectory();

// <machine state>/drivers: where installed driver images are placed.
std::string driversDirectory();
// <runtime>/<service>.sock: the socket a service host accepts connections on once it is loaded;
// for the driver service "quorvane" this is the host's device socket.
std::string serviceSocketPath(const std::string& serviceName);
// <runtime>/quorvane.sock.
std::string hostSocketPath();

// Creates a directory and its missing parents with the given mode. Returns 0 or the errno of
// the step that failed.
[[nodiscard]] int makeDirectories(const std::string& path, mode_t mode);

}  // namespace quor::platform
