/*
 * Answers Windows-style questions from Linux sources: the volume behind a path, random bytes, a
 * millisecond counter and the local form of a drive path. The volume lookup resolves the path to
 * something that exists, picks its mount from /proc/self/mountinfo and then asks statvfs for the
 * sizes. Failures come back as Win32 codes, and the functions share no state.
 */
#include "quor/platform/files.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

// Mount points in /proc/self/mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash needs three more characters to be an escape: "\040" gives 4 * 8 + 0 = 32, a
    // blank. Anything else is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool isUnder(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") {
    return true;
  }
  // The character after the prefix must be a slash, so "/data" covers "/data/x" but not
  // "/database".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The nearest existing directory of path, resolved.
std::string existingAncestor(const std::string& path) {
  std::string current = path;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved) != nullptr) {
      return resolved;
    }
    auto slash = current.find_last_of('/');
    if (slash == std::string::npos) {
      current = ".";
    } else if (slash == 0) {
      current = "/";
    } else {
      current.resize(slash);
    }
  }
}

}  // namespace

std::int32_t volumeInformation(const std::string& path, VolumeInfo& info) {
  info = VolumeInfo{};
  if (path.empty()) {
    return ERROR_PATH_NOT_FOUND;
  }
  // Mount points are listed as resolved paths, so symbolic links must be gone before the prefixes
  // are compared.
  const std::string resolved = existingAncestor(path);
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) {
    return ERROR_NOT_READY;
  }
  std::string line;
  bool found = false;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    std::string word;
    // A varying number of optional fields ends at "-", and the file system type follows it.
    while (fields >> word && word != "-") {
    }
    std::string fsType;
    fields >> fsType;
    mountPoint = unescapeMountField(mountPoint);
    // A later entry for the same or a deeper mount point covers the earlier ones.
    if (isUnder(resolved, mountPoint) && mountPoint.size() >= info.mountPoint.size()) {
      info.mountPoint = mountPoint;
      info.fsType = fsType;
      // The added commas make "ro" match as a whole option, so "rw,relatime" does not count.
      info.readOnly = ("," + options + ",").find(",ro,") != std::string::npos;
      found = true;
    }
  }
  if (!found) {
    return ERROR_PATH_NOT_FOUND;
  }
  struct statvfs fs {};
  if (::statvfs(resolved.c_str(), &fs) != 0) {
    return lastErrorFromErrno();
  }
  if ((fs.f_flag & ST_RDONLY) != 0) {
    info.readOnly = true;
  }
  // f_blocks and f_bavail count units of f_frsize; f_bsize stands in when that is zero.
  info.blockSize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  info.totalBlocks = fs.f_blocks;
  info.totalFiles = fs.f_files;
  info.freeForCaller = static_cast<std::uint64_t>(fs.f_bavail) * info.blockSize;
  return ERROR_SUCCESS;
}

std::int32_t systemRandom(void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what arrived. A length
    // of 0 succeeds at once.
    ssize_t n = ::getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastErrorFromErrno();
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

std::uint32_t tickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; intervals need unsigned
  // subtraction.
  return static_cast<std::uint32_t>(ms);
}

// "c:\Data\x" becomes "/dosdevices/C:/Data/x" below the runtime directory. Paths without a drive
// letter are just converted to UTF-8 and keep their backslashes.
std::string localPath(std::u16string_view path) {
  const bool drivePath = path.size() >= 2 && path[1] == u':' &&
                         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  if (!drivePath) return utf16ToUtf8(path);
  const char letter = static_cast<char>(path[0] >= u'a' ? path[0] - u'a' + u'A' : path[0]);
  std::string rest = utf16ToUtf8(path.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // "C:" and "C:x" have no slash after the colon, so one is added: "C:/" and "C:/x".
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  return runtimeDirectory() + "/dosdevices/" + letter + ":" + rest;
}

}  // namespace quor::platform
