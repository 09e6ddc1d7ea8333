// The mount manager's shared helpers.
#include "kernel/mount/manager_support.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf16.h"
#include "kernel/file.h"
#include "kernel/mount/letter_link.h"
#include "kernel/strings.h"

namespace quor::mount {

using namespace quor::kernel;

namespace {
constexpr NtStatus STATUS_NOT_LOCKED = 0xC000002A;
}  // namespace

// The old link is removed first because symlink fails when the name is already taken; the result
// of unlink is ignored, so a missing link does not matter. Between the two calls the letter has no
// link at all.
void RuntimeFolders::setPeopleLink(char letter, const std::string& target) const {
  std::string link = peopleLink(letter);
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) {
    // The folder is still reachable through drives/; the convenience link is all that is missing.
  }
}

void RuntimeFolders::removePeopleLink(char letter) const { unlink(peopleLink(letter).c_str()); }

bool linkTargets(Kernel& kernel, char letter, const std::string& deviceName) {
  std::string target;
  return ntSuccess(kernel.objects().querySymbolicLink(letterLink(letter), &target)) &&
         equalsIgnoreCase(target, deviceName);
}

// Both lookups must answer exactly STATUS_OBJECT_NAME_NOT_FOUND. Another kind of failure counts as
// taken, so an unclear answer never gives the letter away.
bool letterFree(Kernel& kernel, char letter) {
  std::string target;
  std::shared_ptr<DeviceObject> dev;
  return kernel.objects().querySymbolicLink(letterLink(letter), &target) == STATUS_OBJECT_NAME_NOT_FOUND &&
         kernel.objects().lookupDevice(letterLink(letter), &dev) == STATUS_OBJECT_NAME_NOT_FOUND;
}

NtStatus VolumeLocks::lock(const FileObject& file) {
  std::lock_guard guard(lock_);
  auto it = holders_.find(&file.device());
  std::shared_ptr<const FileObject> holder = it != holders_.end() ? it->second.lock() : nullptr;
  if (holder && holder.get() != &file) return STATUS_ACCESS_DENIED;
  // The pointer is weak, so the lock does not keep its handle alive, and an entry left by a
  // vanished handle is overwritten here. Locking again through the same handle also succeeds.
  holders_[&file.device()] = file.weak_from_this();
  return STATUS_SUCCESS;
}

NtStatus VolumeLocks::unlock(const FileObject& file) {
  std::lock_guard guard(lock_);
  auto it = holders_.find(&file.device());
  std::shared_ptr<const FileObject> holder = it != holders_.end() ? it->second.lock() : nullptr;
  if (!holder || holder.get() != &file) return STATUS_NOT_LOCKED;
  holders_.erase(it);
  return STATUS_SUCCESS;
}

bool VolumeLocks::isLocked(const DeviceObject* device) {
  std::lock_guard guard(lock_);
  auto it = holders_.find(device);
  return it != holders_.end() && !it->second.expired();
}

void VolumeLocks::forget(const DeviceObject* device) {
  std::lock_guard guard(lock_);
  // Entries are keyed by address: without this, a later device at the same address would meet the
  // old entry.
  holders_.erase(device);
}

std::optional<std::string> fromUtf16Bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string text(bytes.size() / 2, u'\0');
  // Low byte first: 0x41 0x00 becomes U+0041. The even-size check keeps 2 * i + 1 in range.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return base::utf16ToUtf8Strict(text);
}

std::vector<std::uint8_t> toUtf16Bytes(std::string_view text) {
  // Ill-formed UTF-8 gives an empty result, which a caller cannot tell from empty text.
  std::u16string t = base::utf8ToUtf16Strict(text).value_or(u"");
  std::vector<std::uint8_t> out(t.size() * 2);
  for (std::size_t i = 0; i < t.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(t[i] >> 8);
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", where npos ends
    // the loop.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST passed above even when the name belonged to a plain file, so the full path is checked
  // once more.
  return isDirectory(path) ? 0 : ENOTDIR;
}

std::string joinBelowRoot(const std::string& root, std::string_view rest) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // A ".." with nothing left to drop is ignored: root "/m" with "a\..\..\b" gives "/m/b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (c == '\\' || c == '/')
      flush();
    else
      part.push_back(c);
  }
  flush();
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // A root of "/" already ends in the separator, so the first part is added without another one.
  for (auto& p : parts) out += (out == "/" ? "" : "/") + p;
  return out;
}

gid_t primaryGroup(uid_t uid) {
  struct passwd pw {
  }, *found = nullptr;
  char buffer[4096];
  // A failed lookup, an unknown user or an entry too big for the buffer falls through to the group
  // numbered like the user.
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) return pw.pw_gid;
  return static_cast<gid_t>(uid);
}

}  // namespace quor::mount
