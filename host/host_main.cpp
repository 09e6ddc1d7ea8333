#include "host/host_main.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/host_options.h"
#include "host/registry_drive_store.h"
#include "host/server.h"
#include "protocol/wire.h"
#include "kernel/mount/mount_manager.h"

namespace quor::host {

namespace {

bool makeDirectories(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The runtime directory holds the socket, the disk exports, the drive folders and the log. A host
// that serves everyone leaves it open to look into (each file inside carries its own owner); any
// other host keeps it to its own user, and will not use one that another user owns, who could
// swap the socket or the exports under it.
bool claimRuntimeDirectory(const std::string& runtime, std::string* error) {
  if (!makeDirectories(runtime)) {
    *error = "cannot create " + runtime + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (lstat(runtime.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = runtime + " is not a directory";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *error = runtime + " belongs to user " + std::to_string(info.st_uid) + ", not to this host's user " +
             std::to_string(geteuid());
    return false;
  }
  if (chmod(runtime.c_str(), servesEveryone() ? 0755 : 0700) != 0) {
    *error = "cannot set the mode of " + runtime + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A host started for one program (the travel program's private host) must not outlive it: killed
// or crashed, that program can no longer stop the host, which would go on serving the decrypted
// drive. The pipe's write end lives only in that program, so the read end closes with it, however
// it ends; the host then ends as on SIGTERM, writing every file back.
void endWhenPipeCloses(int fd) {
  std::thread([fd] {
    char buffer[64];
    for (;;) {
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
      break;
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

// The program file this host runs from, and whether another file has taken its name since it
// started (an upgrade renames the new file over the old one; the running image keeps the old one).
class ProgramFileWatch {
 public:
  static std::optional<ProgramFileWatch> forProgram(const char* path) {
    struct stat running {};
    if (path == nullptr || path[0] != '/' || stat("/proc/self/exe", &running) != 0) return std::nullopt;
    return ProgramFileWatch(path, running);
  }

  bool replaced() const {
    struct stat now {};
    return stat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) && access(path_.c_str(), X_OK) == 0 &&
           (now.st_dev != running_.st_dev || now.st_ino != running_.st_ino);
  }
  const std::string& path() const { return path_; }

 private:
  ProgramFileWatch(std::string path, const struct stat& running) : path_(std::move(path)), running_(running) {}

  std::string path_;
  struct stat running_;
};

// Tells a supervising systemd (a unit of Type=notify, whose socket NOTIFY_SOCKET names) how the
// host stands: "READY=1" once programs can connect, "STOPPING=1" when it stops.
void notifySupervisor(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));  // nobody to tell of a failure
  close(fd);
}

enum class ServeEnd { Stopped, HandOver, Failed };

// How often the host looks whether its program file was replaced.
constexpr int kProgramCheckSeconds = 2;

// Serves until a stop signal, or until the replaced program file can take over.
ServeEnd serve(kernel::Kernel& kernel, const std::string& runtime, const HostLimits& limits, sigset_t& stopSignals,
               const std::optional<ProgramFileWatch>& watch, const DriverIdleProbe& idleProbe) {
  // The socket appears only once the driver is loaded: programs take it as "service running".
  auto server = std::make_unique<Server>(kernel, runtime + "/" + wire::kSocketName, limits);
  std::string error;
  if (!server->start(&error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return ServeEnd::Failed;
  }
  std::printf("quorvane %s: serving on %s (runtime %s)\n", QUOR_PRODUCT_VERSION, server->socketPath().c_str(),
              runtime.c_str());
  std::fflush(stdout);
  notifySupervisor("READY=1");
  const bool follows = watch && idleProbe;
  bool announced = false;
  while (true) {
    const timespec tick{kProgramCheckSeconds, 0};
    const int signal = follows ? sigtimedwait(&stopSignals, nullptr, &tick) : sigwaitinfo(&stopSignals, nullptr);
    if (signal > 0) break;
    if (!follows || errno != EAGAIN || !watch->replaced()) continue;
    if (!announced) {
      std::fprintf(stderr, "quorvane: %s was replaced; the new driver takes over once no storage is open\n",
                   watch->path().c_str());
      announced = true;
    }
    if (server->connectionCount() != 0 || !idleProbe(kernel)) continue;
    server->stop();
    // A program may have opened a storage between the look and the stop.
    if (idleProbe(kernel)) return ServeEnd::HandOver;
    server = std::make_unique<Server>(kernel, runtime + "/" + wire::kSocketName, limits);
    if (!server->start(&error)) {
      std::fprintf(stderr, "quorvane: %s\n", error.c_str());
      return ServeEnd::Failed;
    }
  }
  notifySupervisor("STOPPING=1");
  server->stop();
  return ServeEnd::Stopped;
}

// Loads the driver beside the mount manager, serves, and unloads both again: everything of the
// kernel is gone when this returns, also before a hand-over.
ServeEnd runDriver(const std::string& runtime, const HostLimits& limits, sigset_t& stopSignals,
                   const kernel::Kernel::DriverEntry& driverEntry, const std::optional<ProgramFileWatch>& watch,
                   const DriverIdleProbe& idleProbe) {
  kernel::Kernel kernel;
  // The mount manager comes first and goes last: the driver announces its disks to it, registers
  // for its disk interface notifications at load and dismounts its drives at unload.
  mount::MountOptions mountOptions;
  mountOptions.runtimeDirectory = runtime;
  mountOptions.driveStore = std::make_shared<RegistryDriveStore>();
  mountOptions.report = [](const std::string& line) { std::fprintf(stderr, "quorvane: %s\n", line.c_str()); };
  std::unique_ptr<mount::MountManager> mountManager;
  kernel::NtStatus status = mount::MountManager::load(kernel, mountOptions, &mountManager);
  if (!kernel::ntSuccess(status)) {
    // The storages still open and serve their disks; they only get no drive letters.
    std::fprintf(stderr, "quorvane: the mount manager failed to load (%s, 0x%08X); drives get no letters\n",
                 kernel::ntStatusName(status), status);
  }
  kernel::DriverObject* driver = nullptr;
  status = kernel.loadDriver("quorvane", driverEntry, &driver);
  if (!kernel::ntSuccess(status)) {
    std::fprintf(stderr, "quorvane: the driver failed to load (%s, 0x%08X)\n", kernel::ntStatusName(status), status);
    return ServeEnd::Failed;
  }
  const ServeEnd end = serve(kernel, runtime, limits, stopSignals, watch, idleProbe);
  kernel.unloadDriver(*driver);
  mountManager.reset();
  return end;
}

}  // namespace

int runHost(int argc, char** argv, const kernel::Kernel::DriverEntry& driverEntry, const DriverIdleProbe& idleProbe) {
  std::string optionError;
  const std::optional<HostOptions> options = parseHostOptions(argc, argv, &optionError);
  if (!options) {
    std::fprintf(stderr, "quorvane: %s\nTry 'quorvane --help'.\n", optionError.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(kHostUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("quorvane %s\n", QUOR_PRODUCT_VERSION);
    return 0;
  }
  const std::string& root = options->root;
  // The driver and the mount manager find their state through the same root.
  if (!root.empty()) setenv("QUORVANE_ROOT", root.c_str(), 1);
  setenv("QUORVANE_DISKS_PER_USER", std::to_string(options->limits.disksPerUser).c_str(), 1);

  // Signals are taken by sigwait in this thread only; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (options->endWithFd >= 0) {
    if (fcntl(options->endWithFd, F_SETFD, FD_CLOEXEC) != 0) {
      std::fprintf(stderr, "quorvane: --end-with-fd %d: %s\n", options->endWithFd, std::strerror(errno));
      return 2;
    }
    endWhenPipeCloses(options->endWithFd);
  }

  std::string runtime = runtimeDirectory(root);
  if (std::string error; !claimRuntimeDirectory(runtime, &error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return 1;
  }

  const std::optional<ProgramFileWatch> watch = ProgramFileWatch::forProgram(argv[0]);
  const ServeEnd end = runDriver(runtime, options->limits, stopSignals, driverEntry, watch, idleProbe);
  if (end != ServeEnd::HandOver) return end == ServeEnd::Stopped ? 0 : 1;
  std::fprintf(stderr, "quorvane: handing over to %s\n", watch->path().c_str());
  std::fflush(nullptr);
  execv(watch->path().c_str(), argv);
  std::fprintf(stderr, "quorvane: cannot run %s: %s\n", watch->path().c_str(), std::strerror(errno));
  return 1;
}

}  // namespace quor::host
