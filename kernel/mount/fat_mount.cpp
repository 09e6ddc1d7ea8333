#include "kernel/mount/fat_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "kernel/file.h"

extern char** environ;

namespace quor::mount {

using namespace quor::kernel;

namespace {

std::vector<char*> rawArgv(std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  return raw;
}

bool spawn(std::vector<std::string> argv, int stdoutFd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  // The host blocks its stop signals (it waits for them in one thread) and ignores SIGPIPE;
  // a child would inherit both, and fusefat, whose SIGTERM stayed pending for ever, could then
  // only be killed, losing the FAT it keeps in memory.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stopSignals;
  sigemptyset(&none);
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stopSignals, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stopSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto raw = rawArgv(argv);
  int rc = posix_spawnp(pid, raw[0], &actions, &attributes, raw.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) ::close(devnull);
  return rc == 0;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (stat(path.c_str(), &self) != 0) return false;
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

bool kernelHasVfat() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "vfat") == 0 &&
        (line.size() == 4 || line[line.size() - 5] == '\t' || line[line.size() - 5] == ' ')) {
      return true;
    }
  }
  return false;
}

// The mount a descriptor belongs to, from /proc/<pid>/fdinfo/<fd>; 0 when unknown. Unlike a
// stat through /proc/<pid>/fd this never asks the file's file system, which may be another FUSE
// server that does not answer.
std::uint64_t mountIdOf(const std::string& fdinfo) {
  int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = std::strstr(text, "mnt_id:");
  return field != nullptr ? std::strtoull(field + 7, nullptr, 10) : 0;
}

// Opens and closes again every file on the mount `mountId` that some process holds open, with
// an fsync in between. A FUSE file system hears of a file's end only through the FLUSH of a
// close (or an FSYNC); fusefat writes its in-memory FAT then, and without it the clusters of a
// file that is never closed are lost. The descriptors are reached through /proc/<pid>/fd, which
// still leads to the file after the mount was detached.
void flushHeldFiles(std::uint64_t mountId) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  std::set<ino_t> done;
  while (dirent* p = readdir(processes)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string process = std::string("/proc/") + p->d_name;
    DIR* fds = opendir((process + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.' || mountIdOf(process + "/fdinfo/" + f->d_name) != mountId) continue;
      int fd = ::open((process + "/fd/" + f->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && done.insert(st.st_ino).second) fsync(fd);
      ::close(fd);
    }
    closedir(fds);
  }
  closedir(processes);
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  bool started = spawn(argv, output != nullptr ? pipeFds[1] : -1, &pid);
  if (output != nullptr) {
    ::close(pipeFds[1]);
    if (started) {
      char buffer[512];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(pipeFds[0]);
  }
  return started ? waitExit(pid) : -1;
}

FatMount::Method FatMount::resolve(Method method) {
  if (method != Method::Auto) return method;
  return kernelHasVfat() ? Method::KernelVfat : Method::Fusefat;
}

NtStatus FatMount::mount(const Options& options, std::unique_ptr<FatMount>* out) {
  std::unique_ptr<FatMount> fat(new FatMount(options, resolve(options.method)));
  std::string ids = "uid=" + std::to_string(options.owner) + ",gid=" + std::to_string(options.group) + ",umask=077";
  if (fat->method_ == Method::KernelVfat) {
    std::string device;
    std::vector<std::string> losetup = {"losetup", "--find", "--show", "--direct-io=on"};
    if (options.readOnly) losetup.push_back("--read-only");
    losetup.push_back(options.image);
    if (runProgram(losetup, &device) != 0) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    fat->loopDevice_ = device;
    if (::mount(device.c_str(), options.mountPoint.c_str(), "vfat", MS_NOSUID | MS_NODEV | (options.readOnly ? MS_RDONLY : 0), (ids + ",flush").c_str()) != 0) {
      int error = errno;
      runProgram({"losetup", "-d", device});
      fat->loopDevice_.clear();
      return error == EINVAL ? STATUS_UNSUCCESSFUL : statusFromErrno(error);
    }
    fat->mounted_ = true;
    fat->recordMountId();
    *out = std::move(fat);
    return STATUS_SUCCESS;
  }

  // Without "rw+" fusefat serves the file system read-only and answers writes with EROFS.
  std::string fuseOptions = std::string(options.readOnly ? "ro" : "rw+") + ",default_permissions,fsname=" +
                            options.image + "," + ids;
  if (geteuid() == 0) fuseOptions += ",allow_other";
  pid_t pid = -1;
  if (!spawn({"fusefat", "-f", "-o", fuseOptions, options.image, options.mountPoint}, -1, &pid)) {
    return STATUS_NOT_SUPPORTED;
  }
  fat->server_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!isMountPoint(options.mountPoint)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fat->server_ = -1;
      return STATUS_UNSUCCESSFUL;  // not a FAT file system, or the mount was refused
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitExit(pid);
      fat->server_ = -1;
      return STATUS_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fat->mounted_ = true;
  fat->recordMountId();
  *out = std::move(fat);
  return STATUS_SUCCESS;
}

void FatMount::recordMountId() {
  struct statx stx {};
  if (statx(AT_FDCWD, options_.mountPoint.c_str(), 0, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID)) {
    mountId_ = stx.stx_mnt_id;
  }
}

FatMount::~FatMount() { forceUnmount(); }

NtStatus FatMount::sync() {
  if (!mounted_) return STATUS_SUCCESS;
  int fd = ::open(options_.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return statusFromErrno(errno);
  int rc = syncfs(fd);
  int error = errno;
  ::close(fd);
  return rc == 0 ? STATUS_SUCCESS : statusFromErrno(error);
}

NtStatus FatMount::unmount() { return release(false); }

void FatMount::forceUnmount() {
  if (mounted_) release(true);
}

NtStatus FatMount::release(bool lazy) {
  if (mounted_) {
    sync();
    bool done;
    if (geteuid() == 0) {
      done = umount2(options_.mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0 || errno == EINVAL;
    } else {
      std::vector<std::string> argv = {"fusermount", "-u"};
      if (lazy) argv.push_back("-z");
      argv.push_back(options_.mountPoint);
      done = runProgram(argv) == 0;
    }
    if (!done) return STATUS_ACCESS_DENIED;
    mounted_ = false;
    // A detached mount lives on for the files still open on it; whatever the file system holds
    // back for them is written now, before the mount is ended under them.
    if (lazy && mountId_ != 0) flushHeldFiles(mountId_);
  }
  if (server_ > 0) {
    // fusefat writes its last changes and closes the image when its mount goes; wait for that,
    // so that the image holds everything before anybody removes it. A mount detached while
    // files are still open never goes by itself: fusefat is then asked to end, which it does
    // by writing its state out as at an unmount.
    if (lazy) kill(server_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lazy ? 5 : 60);
    int status = 0;
    while (waitpid(server_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(server_, SIGKILL);
        waitExit(server_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_ = -1;
  }
  if (!loopDevice_.empty()) {
    runProgram({"losetup", "-d", loopDevice_});
    loopDevice_.clear();
  }
  return STATUS_SUCCESS;
}

}  // namespace quor::mount
