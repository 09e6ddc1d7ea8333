/*
 * Starts, watches and waits for other programs, and finds the paths and helper commands needed for
 * that. Plain children are spawned and must later be reaped, either by waiting or through the job
 * object, whose list is guarded by its mutex. Detached programs are started by a double fork that
 * reports back over a pipe, so the caller still learns the pid or the reason for a failure.
 * Elevation runs this same executable again through a helper command that can be set in the
 * registry.
 */
#include "quor/platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quor/platform/registry.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

extern char** environ;

namespace quor::platform {
namespace {

// The array borrows the strings' memory, so program and args must outlive it and stay unchanged.
// The two extra slots are for the program name and the closing null that exec requires.
std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // Directories usually carry the execute bit too, so the regular-file test is needed beside
  // access().
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string findInPath(const std::string& program) {
  // As in a shell, a name with a slash is taken as a path and not searched for. An empty result
  // means that nothing executable was found.
  if (program.find('/') != std::string::npos) {
    return isExecutableFile(program) ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return {};
}

// Runs in forked children, so it may use nothing but async-signal-safe calls. An error ends it
// silently; the parent notices the missing bytes as a short read.
void writeAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

bool readAll(int fd, void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = ::read(fd, p, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file before length bytes also counts as failure. launchDetached() depends on this to
    // tell "no errno was sent" from "an errno was sent".
    if (n <= 0) {
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::int32_t ownExecutablePath(std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) {
    return lastErrorFromErrno();
  }
  // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
  // shortened path and is refused.
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  path.assign(buffer, static_cast<std::size_t>(n));
  return ERROR_SUCCESS;
}

std::string moduleDirectory() {
  std::string path;
  if (ownExecutablePath(path) != ERROR_SUCCESS) {
    return {};
  }
  // Keeps the final slash, so a file name can be appended directly: "/opt/app/tool" gives
  // "/opt/app/". The result is empty if the path cannot be read.
  return path.substr(0, path.rfind('/') + 1);
}

std::int32_t spawnProcess(const std::string& program, const std::vector<std::string>& args, pid_t& pid) {
  auto argv = makeArgv(program, args);
  // The program is not looked up in PATH, and the error is the return value rather than errno. On
  // success the caller has to reap pid, or it stays a zombie.
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  return rc == 0 ? ERROR_SUCCESS : windowsErrorFromErrno(rc);
}

std::int32_t waitProcess(pid_t pid, std::uint32_t& exitCode) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return lastErrorFromErrno();
  }
  if (WIFEXITED(status)) {
    exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else {
    // Without stop options waitpid reports only ended children, so this one was killed by a
    // signal: SIGKILL (9) gives 137, as in a shell.
    exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return ERROR_SUCCESS;
}

// Returns once the daemon has either been started by exec or failed. The daemon is a grandchild,
// so the caller need not reap it.
std::int32_t launchDetached(const std::string& program, const std::vector<std::string>& args,
                            const std::string& logFile, pid_t& pid) {
  // Everything the children need is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded program.
  auto argv = makeArgv(program, args);
  int report[2];
  // Close-on-exec is what signals success: a successful exec closes the daemon's write end, and
  // the caller then reads end of file where an errno would be.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return lastErrorFromErrno();
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return windowsErrorFromErrno(err);
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    // The second fork leaves the daemon without the role of session leader, so it cannot acquire a
    // controlling terminal by opening one. Its parent exits at once, which hands it to init or a
    // subreaper.
    pid_t daemon = ::fork();
    if (daemon < 0) {
      int err = errno;
      // A pid of -1 tells the caller that the second fork failed; the errno follows it.
      pid_t none = -1;
      writeAll(report[1], &none, sizeof none);
      writeAll(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (daemon > 0) {
      writeAll(report[1], &daemon, sizeof daemon);
      ::_exit(0);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A log file that cannot be opened does not stop the launch; the output is discarded instead.
    if (out < 0) {
      out = ::open("/dev/null", O_WRONLY);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The daemon must not keep the caller's descriptors (sockets, locks) alive.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), environ);
    // Reached only when execve fails. The pipe is still open here, because close_range merely
    // marked the descriptors for closing on exec.
    int err = errno;
    // The pid is already written; an errno after it says the exec failed.
    writeAll(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process, which exits right after its fork. The few bytes it writes fit in the
  // pipe, so it cannot block on a caller that is not reading yet.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = -1;
  int err = 0;
  bool gotPid = readAll(report[0], &daemon, sizeof daemon);
  bool gotError = readAll(report[0], &err, sizeof err);
  ::close(report[0]);
  if (!gotPid || daemon < 0) {
    return gotError ? windowsErrorFromErrno(err) : ERROR_GEN_FAILURE;
  }
  if (gotError) {
    return windowsErrorFromErrno(err);
  }
  pid = daemon;
  return ERROR_SUCCESS;
}

// Gives the start time in clock ticks since boot, or 0 if the process is gone, already dead or
// unreadable. A pid together with this value identifies a process even after the pid has been
// reused.
std::uint64_t processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) {
    return 0;
  }
  // The command name may contain blanks and parentheses: the fields that follow start after
  // the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // Zombies and dead processes still have a stat file but no longer run, so they count as gone.
  if (state == "Z" || state == "X" || state == "x") {
    return 0;
  }
  // Field 22 (starttime); the state was field 3.
  std::string skipped;
  // Skips the 18 fields from 4 to 21, so that the next read lands on field 22.
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  std::uint64_t start = 0;
  fields >> start;
  return fields ? start : 0;
}

std::int32_t ChildJob::spawn(const std::string& program, const std::vector<std::string>& args, pid_t& pid) {
  std::int32_t status = spawnProcess(program, args, pid);
  if (status == ERROR_SUCCESS) {
    std::lock_guard lock(mutex_);
    children_.push_back(pid);
  }
  return status;
}

// Reaps children that have ended and returns a copy of what is left. Their exit codes are lost
// here, so a later waitProcess() on such a pid fails.
std::vector<pid_t> ChildJob::runningProcesses() {
  std::lock_guard lock(mutex_);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](pid_t child) {
                                   int status = 0;
                                   pid_t r = ::waitpid(child, &status, WNOHANG);
                                   // A result of 0 means still running. ECHILD means the child was
                                   // already reaped elsewhere, so its pid may belong to another
                                   // process and must leave the list.
                                   return r == child || (r < 0 && errno == ECHILD);
                                 }),
                  children_.end());
  return children_;
}

// The result has at least one word, so callers may use front() unchecked. A configured command is
// split at blanks without any quoting, so an argument cannot contain a blank.
std::vector<std::string> elevationCommand() {
  std::vector<std::string> command;
  RegistryHandle key;
  if (registryOpenKey(RegistryRoot::LocalMachine, u"Software\\Quorvane\\Quorvane Zudedu Vidavez", false, key) ==
      ERROR_SUCCESS) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (registryQueryValue(key, u"ElevationCommand", &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2) {
      std::u16string text(size / 2, u'\0');
      if (registryQueryValue(key, u"ElevationCommand", &type, text.data(), &size) == ERROR_SUCCESS) {
        // Registry strings usually carry their terminator in the stored data; it must not become
        // part of the last word.
        while (!text.empty() && text.back() == u'\0') {
          text.pop_back();
        }
        std::istringstream words(utf16ToUtf8(text));
        std::string word;
        while (words >> word) {
          command.push_back(word);
        }
      }
    }
  }
  if (command.empty()) {
    command.push_back("pkexec");
  }
  return command;
}

// Tells whether the helper exists, not whether the user would be authorised.
bool canElevate() { return !findInPath(elevationCommand().front()).empty(); }

std::int32_t runElevated(const std::vector<std::string>& args, std::uint32_t& exitCode) {
  auto command = elevationCommand();
  std::string program = findInPath(command.front());
  if (program.empty()) {
    return ERROR_NOT_SUPPORTED;
  }
  std::string self;
  if (std::int32_t status = ownExecutablePath(self)) {
    return status;
  }
  // With the default helper the result is "pkexec", this executable, then args; options of a
  // configured helper stay in front of the executable.
  std::vector<std::string> fullArgs(command.begin() + 1, command.end());
  fullArgs.push_back(self);
  fullArgs.insert(fullArgs.end(), args.begin(), args.end());
  pid_t pid = 0;
  if (std::int32_t status = spawnProcess(program, fullArgs, pid)) {
    return status;
  }
  if (std::int32_t status = waitProcess(pid, exitCode)) {
    return status;
  }
  const std::string base = program.substr(program.rfind('/') + 1);
  // pkexec uses these two exit codes for itself: 126 when the user dismissed the dialog and 127
  // when authorisation failed. Other helpers' codes are passed on untouched, and exitCode is set
  // in either case.
  if (base == "pkexec") {
    if (exitCode == 126) {
      return ERROR_CANCELLED;
    }
    if (exitCode == 127) {
      return ERROR_ACCESS_DENIED;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace quor::platform
