/*
 * Works out where runtime files, machine state and user state live on disk, and creates directory
 * chains. A non-empty QUORVANE_ROOT moves all three trees below that root; without it, system
 * paths or the user's configuration folder apply. The environment is read again on each call, so a
 * changed variable affects later paths.
 */
#include "quor/platform/runtime_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quor::platform {
namespace {

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string underRoot(const char* leaf, const char* systemDefault) {
  if (const char* root = nonEmptyEnv("QUORVANE_ROOT")) {
    return std::string(root) + "/" + leaf;
  }
  return systemDefault;
}

std::string homeDirectory() {
  if (const char* home = nonEmptyEnv("HOME")) {
    return home;
  }
  // The strings in entry point into buffer, so the home path is copied into the returned string
  // before buffer goes away.
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::string runtimeDirectory() { return underRoot("run", "/run/quorvane"); }

std::string machineStateDirectory() { return underRoot("machine", "/var/lib/quorvane"); }

std::string userStateDirectory() {
  if (const char* root = nonEmptyEnv("QUORVANE_ROOT")) {
    return std::string(root) + "/user";
  }
  if (const char* config = nonEmptyEnv("XDG_CONFIG_HOME")) {
    return std::string(config) + "/quorvane";
  }
  return homeDirectory() + "/.config/quorvane";
}

std::string driversDirectory() { return machineStateDirectory() + "/drivers"; }

std::string serviceSocketPath(const std::string& serviceName) {
  return runtimeDirectory() + "/" + serviceName + ".sock";
}

std::string hostSocketPath() { return serviceSocketPath("quorvane"); }

// Creates each prefix of the path in turn and returns 0 or an errno value. For
// "/run/quorvane/services" it tries "/run", "/run/quorvane", then the whole path.
int makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) {
    return ENOENT;
  }
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) {
      continue;
    }
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return errno;
    }
  }
  // EEXIST also comes back for a plain file, so this check is what proves the final path is a
  // directory.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return errno;
  }
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace quor::platform
