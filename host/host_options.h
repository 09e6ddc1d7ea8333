// The driver host's command line.
#pragma once

#include <optional>
#include <string>

namespace quor::host {

struct HostOptions {
  std::string root;    // --root DIR; empty for QUORVANE_ROOT, else the system's runtime directory
  int endWithFd = -1;  // --end-with-fd FD: the read end of a pipe whose writer is the host's owner
  bool help = false;
  bool version = false;
};

inline constexpr char kHostUsage[] =
    "usage: quorvane [--root DIR] [--end-with-fd FD] [--help] [--version]\n"
    "Runs the Quorvane driver host in the foreground: loads the driver and serves its devices on\n"
    "<runtime>/quorvane.sock until SIGTERM or SIGINT (Ctrl-C). <runtime> is DIR/run with --root,\n"
    "else $QUORVANE_ROOT/run when QUORVANE_ROOT is set, else /run/quorvane; drives appear as\n"
    "folders in <runtime>/drives. With --end-with-fd it also ends, as on SIGTERM, when the pipe\n"
    "whose read end is FD closes: the program that started it and holds the write end is gone.\n";

// The options; nothing for a command line it does not take, with `error` saying what was wrong.
std::optional<HostOptions> parseHostOptions(int argc, char** argv, std::string* error);

}  // namespace quor::host
