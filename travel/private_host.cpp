// The travel program's private driver host.
#include "travel/private_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "quor/client/quor_error.h"
#include "quor/client/rc_data.h"
#include "quor/client/service.h"
#include "quor/platform/process.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "travel/travel_medium.h"

namespace quor::travel {
namespace {

// Both waits are measured on the steady clock, so a change of the system time neither cuts them
// short nor stretches them; the deadline is looked at once per poll step.
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Where the host finds the read end of its lifeline (past standard input, output and error).
constexpr int kLifelineFd = 3;

// $XDG_RUNTIME_DIR when it is this user's own private folder, else $TMPDIR, else /tmp.
std::string parentFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    // The mode test wants no group or other bits at all: 0700 passes, 0750 falls through to the
    // next choice.
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0) {
      return runtime;
    }
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    return tmp;
  }
  return "/tmp";
}

// The processor family and the resource are checked before the file is created, so either of those
// errors leaves no file at the path.
void writeHost(const std::string& path) {
  if (client::driverFamily() != 1) {
    throw client::QuorError(u"Driver does not exist. Invalid processor family\n");
  }
  if (!client::RcDataResource::exists(u"DRIVER64")) {
    throw client::QuorError(u"Driver not found\n");
  }
  client::RcDataResource host;
  host.load(u"DRIVER64");
  // O_EXCL makes an existing file or link at this path an error instead of writing through it;
  // 0700 gives the execute bit the spawn needs.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) {
    throw client::QuorError(platform::lastErrorFromErrno());
  }
  const std::uint8_t* data = host.data();
  std::size_t left = host.size();
  // write may take less than it was offered: of 10 bytes it may take 4, and the next round offers
  // the remaining 6. An interrupted call is repeated, and a result of 0 counts as failure, since
  // retrying it could loop forever.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is taken before close, which may overwrite errno.
      const std::int32_t code = platform::lastErrorFromErrno();
      ::close(fd);
      throw client::QuorError(code);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The file must be closed before start() spawns it, because Linux refuses to execute a file that
  // is open for writing. Some file systems report a failed write only here, so the result counts.
  if (::close(fd) != 0) {
    throw client::QuorError(platform::lastErrorFromErrno());
  }
}

// A file that cannot be opened gives an empty string, which start() treats as a host that said
// nothing and mountsBelow() as no mounts.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Mount points below the folder, deepest first, from this process's mount table.
std::vector<std::string> mountsBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (std::string& point : mountPoints(slurp("/proc/self/mountinfo"))) {
    // The added slash keeps out the folder itself and its neighbours: "/tmp/a" matches
    // "/tmp/a/root" but not "/tmp/ab".
    if (point.compare(0, folder.size() + 1, folder + "/") == 0) {
      found.push_back(std::move(point));
    }
  }
  // A mount nested in another has the longer path, so sorting by length puts it before the one
  // that contains it.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

PrivateHost::~PrivateHost() { stop(); }

void PrivateHost::start() {
  std::string pattern = parentFolder() + "/quortravel-XXXXXX";
  // mkdtemp replaces the six X in place, hence the writable string, and creates the folder with
  // mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw client::QuorError(platform::lastErrorFromErrno());
  }
  // Set only once the folder exists: stop() removes whatever folder_ names.
  folder_ = pattern;
  root_ = folder_ + "/root";
  try {
    if (::mkdir(root_.c_str(), 0700) != 0) {
      throw client::QuorError(platform::lastErrorFromErrno());
    }
    const std::string program = folder_ + "/quorvane";
    writeHost(program);
    const std::string log = folder_ + "/host.log";
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
      throw client::QuorError(platform::lastErrorFromErrno());
    }
    // The host ends when this pipe closes: with this program, also when it is killed.
    int lifeline[2];
    // Close-on-exec keeps the write end out of the host. If the host inherited it, the pipe would
    // stay open by its own copy and never signal this program's end.
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
      const std::int32_t code = platform::lastErrorFromErrno();
      ::close(logFd);
      throw client::QuorError(code);
    }
    // Kept in the member before the spawn, so that stop() closes it when the spawn or a later step
    // fails.
    lifelineFd_ = lifeline[1];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    ::posix_spawn_file_actions_adddup2(&actions, lifeline[0], kLifelineFd);
    std::vector<std::string> args = {program, "--root", root_, "--end-with-fd", std::to_string(kLifelineFd)};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn returns.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(logFd);
    ::close(lifeline[0]);
    if (spawned != 0) {
      // posix_spawn returns its error number instead of setting errno, from which the conversion
      // reads.
      errno = spawned;
      throw client::QuorError(platform::lastErrorFromErrno());
    }
    pid_ = pid;

    const std::string socket = root_ + "/run/quorvane.sock";
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Each round looks for the socket first, then for an ended host, then at the deadline, so a
    // host that dies early is reported at once and not as a timeout.
    while (::access(socket.c_str(), F_OK) != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The host has been reaped and its number may be reused, so stop() must not signal it.
        pid_ = -1;
        // Read now, because the stop() in the handler below deletes the log with the folder.
        std::string said = slurp(log);
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        throw client::QuorError(said.empty()
                                    ? u"The private Quorvane driver ended at start"
                                    : u"The private Quorvane driver ended at start: " + platform::utf8ToUtf16(said));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw client::QuorError(platform::ERROR_SERVICE_REQUEST_TIMEOUT);
      }
      std::this_thread::sleep_for(kPollStep);
    }
  } catch (...) {
    stop();
    throw;
  }
}

void PrivateHost::stop() {
  // Besides skipping a host that never ran, this guards kill from -1, which would signal every
  // process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    int status = 0;
    // Zero means the host still runs. Its own pid, or -1 for an error, ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    pid_ = -1;
  }
  if (lifelineFd_ >= 0) {
    ::close(lifelineFd_);
    lifelineFd_ = -1;
  }
  if (folder_.empty()) {
    return;
  }
  // Only a killed host leaves mounts; a lazy detach lets the folder go even while one is busy.
  for (const std::string& point : mountsBelow(folder_)) {
    pid_t helper = -1;
    std::uint32_t exitCode = 1;
    // fusermount3 can detach a FUSE mount for an ordinary user, while umount2 needs mount
    // privileges; the direct call is the fallback when the helper fails.
    if (platform::spawnProcess("/bin/fusermount3", {"-u", "-z", point}, helper) != 0 ||
        platform::waitProcess(helper, exitCode) != 0 || exitCode != 0) {
      ::umount2(point.c_str(), MNT_DETACH);
    }
  }
  // Comes after the detaching, since a recursive delete would descend into a drive still mounted
  // here. The error_code form reports file system errors without throwing, which matters in the
  // destructor and in start()'s handler.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
  root_.clear();
}

}  // namespace quor::travel
