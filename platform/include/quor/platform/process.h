// Processes: the program's own path, children, the "job" of wizard children, detached service
// hosts and elevation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quor::platform {

// The running program's full path (/proc/self/exe). Status 0 or a Windows error code.
[[nodiscard]] std::int32_t ownExecutablePath(std::string& path);
// The directory of the running program, ending with '/'; empty when it cannot be read.
std::string moduleDirectory();

// Starts program with args (argv[1..]) as a child of this process (posix_spawn), with this
// process's environment. Status 0 or a Windows error code; a program that cannot be executed
// gives its errno's code here, not a child that exits.
[[nodiscard]] std::int32_t spawnProcess(const std::string& program, const std::vector<std::string>& args, pid_t& pid);

// Waits for a child to end. Its exit status, or 128 + the signal that ended it.
[[nodiscard]] std::int32_t waitProcess(pid_t pid, std::uint32_t& exitCode);

// Starts program as a daemon: its own session, not a child of this process (so it outlives the
// caller and is never left as the caller's zombie), standard input from /dev/null, standard
// output and error appended to logFile. pid is the daemon's own process id.
[[nodiscard]] std::int32_t launchDetached(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& logFile, pid_t& pid);

// The start time of a live process (clock ticks since boot, from /proc/<pid>/stat), so that a
// recorded pid can be told from a later process that reuses the number. 0 when the process does
// not exist or has ended (a zombie counts as ended).
std::uint64_t processStartTime(pid_t pid);

// The set of child processes a program started (the wizard children), standing in for a job
// object: it answers which of them still run.
class ChildJob {
 public:
  ChildJob() = default;
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;

  [[nodiscard]] std::int32_t spawn(const std::string& program, const std::vector<std::string>& args, pid_t& pid);
  // The children still running; the ones that ended are reaped and forgotten.
  std::vector<pid_t> runningProcesses();

 private:
  std::mutex mutex_;
  std::vector<pid_t> children_;
};

// The elevation command: the REG_SZ value "ElevationCommand" of
// HKLM\Software\Quorvane\Quorvane Zudedu Vidavez when it is set (a program and its leading
// arguments, separated by blanks), else "pkexec".
std::vector<std::string> elevationCommand();

// Whether the elevation command's program exists and can be executed (searched in PATH when it
// has no '/').
bool canElevate();

// Runs the elevation command with this program's path and args after it, and waits for it.
// exitCode is the elevated program's exit code. pkexec's own refusals are errors: 126 (the user
// dismissed the dialog) gives ERROR_CANCELLED, 127 (not authorised) ERROR_ACCESS_DENIED.
[[nodiscard]] std::int32_t runElevated(const std::vector<std::string>& args, std::uint32_t& exitCode);

}  // namespace quor::platform
