// The driver host's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "protocol/wire.h"

namespace quor::host {

// What one user may hold of the host's shared resources, and what all users together may; each a
// setting on the command line, so that the service unit can change it.
struct HostLimits {
  // Open connections (handles) of one user; the next one is refused with STATUS_QUOTA_EXCEEDED.
  std::size_t connectionsPerUser = 64;
  // Bytes of messages that arrived only in part, of one user and of every user together: enough
  // for two and four of the largest messages, so that real transfers never meet the budget.
  std::size_t pendingBytesPerUser = 2 * std::size_t{wire::kMaxPayload};
  std::size_t pendingBytes = 4 * std::size_t{wire::kMaxPayload};
  // A message that arrived in part and then got no further fragment for this long is dropped with
  // its connection.
  std::chrono::milliseconds stallTimeout{10000};
  // Disks of one user at a time; handed to the driver, which refuses the next creation.
  std::size_t disksPerUser = 64;
};

struct HostOptions {
  std::string root;  // --root DIR; empty for QUORVANE_ROOT, else the system's runtime directory
  HostLimits limits;
  int endWithFd = -1;  // --end-with-fd FD: the read end of a pipe whose writer is the host's owner
  bool help = false;
  bool version = false;
};

inline constexpr char kHostUsage[] =
    "usage: quorvane [--root DIR] [--end-with-fd FD] [LIMITS] [--help] [--version]\n"
    "Runs the Quorvane driver host in the foreground: loads the driver and serves its devices on\n"
    "<runtime>/quorvane.sock until SIGTERM or SIGINT (Ctrl-C). <runtime> is DIR/run with --root,\n"
    "else $QUORVANE_ROOT/run when QUORVANE_ROOT is set, else /run/quorvane; drives appear as\n"
    "folders in <runtime>/drives. With --end-with-fd it also ends, as on SIGTERM, when the pipe\n"
    "whose read end is FD closes: the program that started it and holds the write end is gone.\n"
    "LIMITS (what one user may take of the host; defaults in brackets):\n"
    "  --connections-per-user N    open connections of one user [64]\n"
    "  --disks-per-user N          disks of one user [64]\n"
    "  --pending-bytes-per-user N  bytes of unfinished messages of one user [2 x 64 MiB]\n"
    "  --pending-bytes N           bytes of unfinished messages of all users [4 x 64 MiB]\n"
    "  --stall-timeout SECONDS     drop a connection whose message stalls half sent [10]\n";

// The options; nothing for a command line it does not take, with `error` saying what was wrong.
std::optional<HostOptions> parseHostOptions(int argc, char** argv, std::string* error);

}  // namespace quor::host
