/*
 * Explains failures about a path by looking at the file system with stat calls, never by opening
 * the file. unusablePath runs before the driver is asked and names what rules the path out;
 * pathFailure runs after a failure and adds the first cause that why finds. In both, local goes to
 * the system calls and shown into the message, so the two must name the same file.
 */
#include "cli/path_messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace quor::cli {

namespace {

// stat follows links, so a link to nothing counts as absent. info is filled only when the result
// is true.
bool exists(const std::string& path, struct stat* info = nullptr) {
  struct stat ignored {};
  return ::stat(path.c_str(), info != nullptr ? info : &ignored) == 0;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/". Repeated calls end at "." or "/", which
// firstMissingFolder needs to stop.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The outermost folder on the way to path that does not exist; empty when all of them do.
std::string firstMissingFolder(const std::string& path) {
  std::string missing;
  // Climbs until a folder exists. With only /a present, /a/b/c/f tries /a/b/c, then /a/b, and
  // stops at /a, leaving /a/b as the one to name.
  for (std::string folder = parentOf(path); folder != "/" && folder != "." && !exists(folder);
       folder = parentOf(folder)) {
    missing = folder;
  }
  return missing;
}

std::string why(const std::string& shown, const std::string& local, const std::string& drivesFolder) {
  struct stat info {};
  // An existing file gets no reason: the system's text has to do.
  if (exists(local, &info)) return S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "";
  const bool drivePath = shown.size() >= 2 && shown[1] == ':' && std::isalpha(static_cast<unsigned char>(shown[0]));
  if (drivePath) {
    const std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0]))));
    // Checked before the folders, since without the drive every folder on it would be missing too.
    if (!exists(drivesFolder + "/" + drive + ":")) return "there is no drive " + drive + ":";
  }
  const std::string missing = firstMissingFolder(local);
  return missing.empty() ? "" : "the folder " + missing + " does not exist";
}

}  // namespace

std::string pathFailure(const std::string& shown, const std::string& local, const std::string& text,
                        const std::string& drivesFolder) {
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  const std::string reason = why(shown, local, drivesFolder);
  return shown + ": " + message + (reason.empty() ? "" : " (" + reason + ")");
}

std::string unusablePath(const std::string& shown, const std::string& local, bool forCreate) {
  struct stat link {};
  // Nothing at the path is no obstacle here: create makes the file, and for open the driver
  // reports it.
  if (::lstat(local.c_str(), &link) != 0) return {};
  struct stat target {};
  if (::stat(local.c_str(), &target) != 0) {
    if (!S_ISLNK(link.st_mode)) return {};
    // Some file systems give a link's size as 0, hence the 255. readlink adds no terminator, so
    // the text is cut at n.
    std::vector<char> to(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
    const ssize_t n = ::readlink(local.c_str(), to.data(), to.size());
    const std::string where = n > 0 ? std::string(to.data(), static_cast<std::size_t>(n)) : std::string("?");
    return shown + ": is a symbolic link to " + where + ", which does not exist" +
           (forCreate ? "; remove the link, or name the file it should point to" : "");
  }
  const std::string unfit = forCreate ? ", which cannot hold a storage" : ", not a storage";
  if (S_ISFIFO(target.st_mode)) return shown + ": is a FIFO (named pipe)" + unfit;
  if (S_ISSOCK(target.st_mode)) return shown + ": is a socket" + unfit;
  // Only for regular files, as a device can also show size 0; create may write over an empty file.
  if (!forCreate && S_ISREG(target.st_mode) && target.st_size == 0)
    return shown + ": is an empty file (0 bytes)" + unfit;
  return {};
}

}  // namespace quor::cli
