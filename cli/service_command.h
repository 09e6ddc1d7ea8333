// `quorctl service install|start|stop|uninstall|status`: the driver service from a terminal.
//
// The operations are the programs' own service operations: install (with start unless
// --no-start), start, stop and uninstall (stop and delete) need root; a user without it is
// elevated through the configured elevation command when the system has one, else told that
// root is needed. Stopping or uninstalling a driver that still holds storages is refused unless
// --force, which removes them first. install takes the driver file from quorctl's own folder
// (see app/driver_management.h).
//
// quorctl's main calls quor::app::runCallService first (the elevated copy is quorctl itself,
// run with -callservice) and dispatches `service` here.
#pragma once

#include <optional>
#include <string>

namespace quor::cli {

// argv[1] is "service", argv[2] the subcommand. Returns quorctl's exit status.
int runServiceCommand(int argc, char** argv);

}  // namespace quor::cli
