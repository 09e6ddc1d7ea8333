/*
 * Reads and writes the key=value lines of an autorun file, with the entries held in one sorted
 * map. A drive letter is first turned into a folder and the folder calls do the rest, so both
 * routes share one parser and one composer. Reading adds to the map and never empties it, so a
 * caller can read, change entries and write the result back. Writing replaces the whole text from
 * the map, so lines without "=" do not survive such a round trip.
 */
#include "quor/imaging/autorun_file.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <iostream>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/client/quor_error.h"

namespace quor::imaging {
namespace {

constexpr char kFileName[] = "Autorun.inf";
constexpr char kSection[] = "[AutoRun]";

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Drives are case-insensitive namespaces (an ISO 9660 disc mounted on Linux shows
// "autorun.inf"), so an existing file is found whatever the case of its name.
std::string autorunPath(const std::string& folder) {
  // A folder that cannot be opened falls through to the standard name; the caller's own open then
  // meets the failure.
  if (DIR* dir = ::opendir(folder.c_str())) {
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
      if (equalsIgnoringAsciiCase(entry->d_name, kFileName)) {
        found = entry->d_name;
        // On a case-sensitive file system several spellings may exist side by side; the exact one
        // wins, so the search ends there.
        if (found == kFileName) break;
      }
    }
    ::closedir(dir);
    if (!found.empty()) return folder + "/" + found;
  }
  return folder + "/" + kFileName;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the call before anything is written, and a call may take only part of
    // the text; neither is a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> DosDevicesFolders::rootFolder(char16_t letter) const {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return std::nullopt;
  const std::string link = dir_ + "/" + static_cast<char>(letter) + ":";
  struct stat st {};
  // stat follows the link, so a letter whose link dangles or leads to something other than a
  // folder has no volume.
  if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return link;
}

bool AutorunFile::read(char16_t driveLetter) {
  const auto folder = drives_.rootFolder(driveLetter);
  return folder && readFolder(*folder);
}

bool AutorunFile::write(char16_t driveLetter, std::uint32_t attributes) {
  const auto folder = drives_.rootFolder(driveLetter);
  return folder && writeFolder(*folder, attributes);
}

bool AutorunFile::readFolder(const std::string& folder) {
  std::ifstream in(autorunPath(folder), std::ios::binary);
  if (!in) return false;
  return readFrom(in);
}

bool AutorunFile::readFrom(std::istream& in) {
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inSection) {
      inSection = equalsIgnoringAsciiCase(line, kSection);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so "open=a=b" gives the key "open" and the value "a=b".
    // emplace leaves an existing key alone: the first of two equal keys wins, and so does an entry
    // set before the read.
    entries_.emplace(client::toWide(line.substr(0, eq)), client::toWide(line.substr(eq + 1)));
  }
  return inSection;
}

std::u16string AutorunFile::compose() const {
  std::u16string text = u"[AutoRun]\n";
  for (const auto& [key, value] : entries_) {
    text += key + u"=" + value + u"\n";
  }
  return text;
}

bool AutorunFile::writeFolder(const std::string& folder, std::uint32_t attributes) {
  std::string text;
  for (char c : client::toNarrow(compose())) {
    if (c == '\n') text += '\r';
    text += c;
  }
  const int fd = ::open(autorunPath(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  attributeWarning_.clear();
  if (ok && attributes != 0) {
    // The file is useful without its attributes (it is merely not hidden), so a file system that
    // keeps none does not fail the write; but people see the file then, which the log must tell.
    std::uint32_t fatAttributes = attributes;
    if (::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) != 0) {
      // Saved at once, because building the message makes calls that may change errno.
      const int err = errno;
      attributeWarning_ = "warning: the attributes of " + autorunPath(folder) + " could not be set (" +
                          std::strerror(err) + "): the file is not hidden";
      std::cerr << attributeWarning_ << std::endl;
    }
  }
  // close can report a write error that was held back until now, so it counts against the result.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace quor::imaging
