// The travel medium of the program's path and the check of its Autorun.inf.
#include "travel/travel_medium.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quor/platform/utf.h"

namespace quor::travel {
namespace {

// mountinfo writes space, tab, newline and backslash in a path as a backslash and three octal
// digits.
std::string unescapeMountPath(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at, char highest) { return field[at] >= '0' && field[at] <= highest; };
    // A first digit of at most 3 keeps the value within a byte: \377 is 255, and \040 gives 0 * 64
    // + 4 * 8 + 0 = 32, a space. Anything else, such as a backslash too near the end, is copied as
    // it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the digits, so a decoded backslash is never taken as the start of another escape.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool liesWithin(const std::string& path, const std::string& folder) {
  // The root already ends in its slash, so the test below, which looks for one after the folder's
  // name, would fail for "/usr".
  if (folder == "/") {
    return !path.empty() && path[0] == '/';
  }
  // The slash after the prefix is required: "/media/stick" holds "/media/stick/a" but neither
  // "/media/stick2/a" nor itself.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool equalIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return lowerAscii(x) == lowerAscii(y); });
}

// Whether the "open" line of the folder's Autorun.inf starts this program: its first token ends in
// the program's file name (a disc shows names in whatever case its file system maps them to).
bool namesProgram(const std::string& folder, const std::u16string& programName) {
  imaging::DosDevicesFolders unused("/nonexistent");
  imaging::AutorunFile autorun(unused);
  if (!autorun.readFolder(folder)) return false;
  for (const auto& [key, value] : autorun.entries()) {
    // The first "open" entry decides alone; a later one is not looked at, even when this one has
    // no token or names another program.
    if (!equalIgnoringAsciiCase(key, u"open")) continue;
    std::size_t pos = 0;
    const std::optional<std::u16string> first = app::nextToken(value, pos);
    if (!first) return false;
    // Either kind of slash ends the folder part: a token bin\Travel is compared as "Travel" and
    // matches a program named "travel".
    const std::size_t cut = first->find_last_of(u"\\/");
    return equalIgnoringAsciiCase(cut == std::u16string::npos ? *first : first->substr(cut + 1), programName);
  }
  return false;
}

}  // namespace

// Splitting at white space works because spaces within a path are still escaped; decoding comes
// after the split. The line "41 22 8:17 / /media/my\040stick rw" gives "/media/my stick", and a
// line of fewer than five fields gives nothing.
std::vector<std::string> mountPoints(const std::string& mountinfo) {
  std::vector<std::string> points;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && (fields >> field); ++i) {
      if (i == 4) {
        points.push_back(unescapeMountPath(field));
      }
    }
  }
  return points;
}

std::vector<std::string> foldersAbove(const std::string& programPath, const std::vector<std::string>& candidates) {
  std::vector<std::string> found;
  for (std::string folder : candidates) {
    // Trailing slashes go, so that duplicates compare equal and liesWithin() finds its slash; the
    // size test keeps "/" whole.
    while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
    }
    if (folder.empty() || folder[0] != '/' || !liesWithin(programPath, folder) ||
        std::find(found.begin(), found.end(), folder) != found.end()) {
      continue;
    }
    found.push_back(folder);
  }
  // All the folders found contain the same path, so the longest is the innermost. For
  // "/media/stick/bin/travel", the candidates "/", "/home" and "/media/stick/" give
  // "/media/stick", then "/".
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return found;
}

// An empty result means that the folder may be used; otherwise the text is the reason, which
// findTravelMedium() puts into its message. Ownership is judged for the effective user, and root's
// files are accepted as well.
std::optional<std::string> untrustedBecause(const std::string& folder) {
  const auto othersMayChange = [](const struct stat& info, const std::string& what) -> std::optional<std::string> {
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      return what + " belongs to another user (" + std::to_string(info.st_uid) + ")";
    }
    if ((info.st_mode & S_IWOTH) != 0) {
      return what + " is writable by every user";
    }
    return std::nullopt;
  };
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return folder + " is not a folder";
  }
  // Tested before ownership and write bits, so a root-owned folder of mode 1777 gets this reason
  // rather than the one about being writable.
  if ((info.st_mode & S_ISVTX) != 0) {
    return folder + " is shared by several users";
  }
  if (auto reason = othersMayChange(info, folder)) {
    return reason;
  }
  const std::string autorun = folder == "/" ? "/Autorun.inf" : folder + "/Autorun.inf";
  // A missing Autorun.inf is no reason here; findTravelMedium() finds that out when it reads the
  // folder and has its own message for it.
  if (::stat(autorun.c_str(), &info) == 0) {
    return othersMayChange(info, autorun);
  }
  return std::nullopt;
}

TravelMedium findTravelMedium(const std::string& programPath, const std::vector<std::string>& candidates) {
  // Expects an absolute path. For "/travel" the slash is at 0 and the part before it is empty,
  // hence the explicit "/".
  const std::size_t slash = programPath.rfind('/');
  const std::string programFolder = slash == 0 ? "/" : programPath.substr(0, slash);
  const std::u16string programName = platform::utf8ToUtf16(programPath.substr(slash + 1));

  for (const std::string& folder : foldersAbove(programPath, candidates)) {
    // Enclosing folders are tried from the innermost outwards and passed over silently. The
    // program's own folder is left to the code below, which explains a refusal and does not ask
    // for the program's name in the "open" line.
    if (folder == programFolder || untrustedBecause(folder)) continue;
    std::optional<app::CommandLine> line = readTravelMedium(folder);
    if (line && namesProgram(folder, programName)) {
      return {folder, std::move(line), {}};
    }
  }

  TravelMedium medium{programFolder, std::nullopt, {}};
  const std::u16string where = platform::utf8ToUtf16(programFolder);
  // Checked before the Autorun.inf is read, so nothing in a refused folder's file reaches the
  // command line.
  if (const std::optional<std::string> reason = untrustedBecause(programFolder)) {
    medium.whyNot = u"The Autorun.inf of " + where + u" is not used: " + platform::utf8ToUtf16(*reason) +
                    u". Copy the storage, Autorun.inf and the program into a folder of your own.";
    return medium;
  }
  imaging::DosDevicesFolders unused("/nonexistent");
  imaging::AutorunFile autorun(unused);
  if (!autorun.readFolder(programFolder)) {
    medium.whyNot = u"No Quorvane storage to open: " + where +
                    u" holds no Autorun.inf. Run the program from the folder, stick or disc that holds it "
                    u"together with its storage and Autorun.inf.";
    return medium;
  }
  medium.commandLine = app::travelerCommandLine(autorun.entries());
  if (!medium.commandLine) {
    medium.whyNot = u"No Quorvane storage to open: the Autorun.inf of " + where +
                    u" names none (it needs the label \"Quorvane Box\" and an open line with -travelmode "
                    u"and the storage's file name).";
  }
  return medium;
}

TravelMedium travelMediumOf(const std::string& programPath, const imaging::DriveFolders& drives) {
  std::vector<std::string> candidates;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (const auto folder = drives.rootFolder(letter)) {
      char resolved[PATH_MAX];
      // foldersAbove() compares paths as text, so links in a drive's folder are resolved first. A
      // letter whose folder cannot be resolved is left out.
      if (::realpath(folder->c_str(), resolved) != nullptr) {
        candidates.emplace_back(resolved);
      }
    }
  }
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  // A drive may come both by its letter and from the mount table; foldersAbove() drops the second
  // copy.
  for (auto& point : mountPoints(text.str())) {
    candidates.push_back(std::move(point));
  }
  return findTravelMedium(programPath, candidates);
}

// Gives the same empty result for a missing Autorun.inf and for one without a usable command line,
// which is why findTravelMedium() reads the program's own folder itself to tell the two apart. It
// does not check who may change the folder; the caller does that first.
std::optional<app::CommandLine> readTravelMedium(const std::string& mediumRoot) {
  imaging::DosDevicesFolders unused("/nonexistent");
  imaging::AutorunFile autorun(unused);
  if (!autorun.readFolder(mediumRoot)) {
    return std::nullopt;
  }
  return app::travelerCommandLine(autorun.entries());
}

}  // namespace quor::travel
