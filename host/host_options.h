// The driver host's command line.
#pragma once

#include <optional>
#include <string>

namespace quor::host {

struct HostOptions {
  std::string root;  // --root DIR; empty for QUORVANE_ROOT, else the system's runtime directory
  bool help = false;
  bool version = false;
};

inline constexpr char kHostUsage[] =
    "usage: quorvane [--root DIR] [--help] [--version]\n"
    "Runs the Quorvane driver host in the foreground: loads the driver and serves its devices on\n"
    "<runtime>/quorvane.sock until SIGTERM or SIGINT (Ctrl-C). <runtime> is DIR/run with --root,\n"
    "else $QUORVANE_ROOT/run when QUORVANE_ROOT is set, else /run/quorvane; drives appear as\n"
    "folders in <runtime>/drives.\n";

// The options; nothing for a command line it does not take, with `error` saying what was wrong.
std::optional<HostOptions> parseHostOptions(int argc, char** argv, std::string* error);

}  // namespace quor::host
