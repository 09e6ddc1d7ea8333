#include "cli/path_messages.h"

#include <sys/stat.h>

#include <cctype>

namespace quor::cli {

namespace {

bool exists(const std::string& path, struct stat* info = nullptr) {
  struct stat ignored {};
  return ::stat(path.c_str(), info != nullptr ? info : &ignored) == 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The outermost folder on the way to path that does not exist; empty when all of them do.
std::string firstMissingFolder(const std::string& path) {
  std::string missing;
  for (std::string folder = parentOf(path); folder != "/" && folder != "." && !exists(folder);
       folder = parentOf(folder)) {
    missing = folder;
  }
  return missing;
}

std::string why(const std::string& shown, const std::string& local, const std::string& drivesFolder) {
  struct stat info {};
  if (exists(local, &info)) return S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "";
  const bool drivePath = shown.size() >= 2 && shown[1] == ':' && std::isalpha(static_cast<unsigned char>(shown[0]));
  if (drivePath) {
    const std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0]))));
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

}  // namespace quor::cli
