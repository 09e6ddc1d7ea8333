// Emptying a device's folder, entry by entry.
#include "app/device_cleaning.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quor::app {
namespace {

std::string describe(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The names in a folder, read before any of them goes, so that removal never races the listing.
bool listFolder(const std::string& folder, std::vector<std::string>& names, int& error) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    error = errno;
    return false;
  }
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved before closedir() can change it.
  error = errno;
  ::closedir(dir);
  return error == 0;
}

void emptyInto(const std::string& folder, const std::atomic<bool>& abort, std::atomic<std::uint64_t>& removed,
               CleaningResult& result) {
  std::vector<std::string> names;
  int error = 0;
  if (!listFolder(folder, names, error)) {
    result.failure = describe(folder, error);
    return;
  }
  for (const std::string& name : names) {
    // Polled before each entry at every depth; what was already removed stays removed.
    if (abort) {
      result.aborted = true;
      return;
    }
    const std::string path = folder + "/" + name;
    struct stat info {};
    // lstat does not follow links, so a link to a folder is itself unlinked and its target is left
    // alone.
    if (::lstat(path.c_str(), &info) != 0) {
      result.failure = describe(path, errno);
      return;
    }
    if (S_ISDIR(info.st_mode)) {
      emptyInto(path, abort, removed, result);
      // Ends this level too; rmdir needs the folder to be empty.
      if (!result.succeeded()) return;
      if (::rmdir(path.c_str()) != 0) {
        result.failure = describe(path, errno);
        return;
      }
    } else if (::unlink(path.c_str()) != 0) {
      result.failure = describe(path, errno);
      return;
    }
    // Counts folders as well as files, each once it is gone.
    ++removed;
  }
}

}  // namespace

CleaningResult emptyFolder(const std::string& root, const std::atomic<bool>& abort,
                           std::atomic<std::uint64_t>& removed) {
  CleaningResult result;
  // Trailing slashes are dropped because emptyInto() adds its own; a lone "/" is kept. The root
  // folder itself is not removed.
  std::string folder = root;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  emptyInto(folder, abort, removed, result);
  return result;
}

}  // namespace quor::app
