// The processes that keep a folder busy, read from /proc.
#include "quor/platform/drive_holders.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace quor::platform {

namespace {

// The character after the prefix must be a slash: /mnt/a contains /mnt/a/x but not /mnt/ab. The
// folder is expected without a trailing slash.
bool inside(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The target of a /proc link; reading it asks the kernel, not the file system behind it, so a
// hanging drive cannot hang this.
std::string linkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the length comes from n. A link that cannot be read
  // gives an empty string.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  // A process may end during the scan; its folder then yields no names instead of an error.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  return names;
}

bool holds(const std::string& process, const std::string& folder) {
  for (const char* link : {"/cwd", "/root", "/exe"}) {
    if (inside(linkTarget(process + link), folder)) return true;
  }
  for (const auto& fd : entries(process + "/fd")) {
    if (inside(linkTarget(process + "/fd/" + fd), folder)) return true;
  }
  // A mapped file keeps the folder busy even after its descriptor is closed.
  std::ifstream maps(process + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The columns before the path hold no slash, so the first one starts the path, which may
    // contain spaces.
    const auto slash = line.find('/');
    if (slash != std::string::npos && inside(line.substr(slash), folder)) return true;
  }
  return false;
}

std::string commandName(const std::string& process) {
  std::ifstream comm(process + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

}  // namespace

std::vector<Holder> folderHolders(const std::string& folder, const std::string& proc) {
  std::vector<Holder> holders;
  const pid_t self = getpid();
  for (const auto& name : entries(proc)) {
    // Process folders are the entries of /proc named by digits alone.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    const std::string process = proc + "/" + name;
    if (holds(process, folder)) holders.push_back({pid, commandName(process)});
  }
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

// Gives, for example, "sh (pid 12), cat (pid 40)", and an empty text for no holders.
std::string holdersText(const std::vector<Holder>& holders) {
  std::string text;
  for (const auto& h : holders) {
    text += (text.empty() ? "" : ", ") + h.command + " (pid " + std::to_string(h.pid) + ")";
  }
  return text;
}

}  // namespace quor::platform
