// The travel medium of the program's path and the check of its Autorun.inf.
#include "travel/travel_medium.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quor::travel {
namespace {

// mountinfo writes space, tab, newline and backslash in a path as a backslash and three octal
// digits.
std::string unescapeMountPath(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at, char highest) { return field[at] >= '0' && field[at] <= highest; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool liesWithin(const std::string& path, const std::string& folder) {
  if (folder == "/") {
    return !path.empty() && path[0] == '/';
  }
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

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

std::optional<std::string> mediumRoot(const std::string& programPath, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  for (std::string folder : candidates) {
    while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
    }
    if (folder.empty() || folder[0] != '/' || !liesWithin(programPath, folder)) {
      continue;
    }
    if (!best || folder.size() > best->size()) {
      best = folder;
    }
  }
  return best;
}

std::optional<std::string> mediumRootOf(const std::string& programPath, const imaging::DriveFolders& drives) {
  std::vector<std::string> candidates;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (const auto folder = drives.rootFolder(letter)) {
      char resolved[PATH_MAX];
      if (::realpath(folder->c_str(), resolved) != nullptr) {
        candidates.emplace_back(resolved);
      }
    }
  }
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  for (auto& point : mountPoints(text.str())) {
    candidates.push_back(std::move(point));
  }
  return mediumRoot(programPath, candidates);
}

bool isTravelLabel(const std::u16string& label) {
  const std::u16string_view wanted = kTravelLabel;
  if (label.size() != wanted.size()) {
    return false;
  }
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (lowerAscii(label[i]) != lowerAscii(wanted[i])) {
      return false;
    }
  }
  return true;
}

std::optional<app::CommandLine> travelCommandLine(const imaging::AutorunFile::Entries& entries) {
  // Keys of an ini file ignore case, as Windows reads them.
  const auto value = [&](std::u16string_view key) -> const std::u16string* {
    for (const auto& [name, text] : entries) {
      if (name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(),
                                                  [](char16_t a, char16_t b) { return lowerAscii(a) == b; })) {
        return &text;
      }
    }
    return nullptr;
  };
  const std::u16string* label = value(u"label");
  const std::u16string* open = value(u"open");
  if (label == nullptr || open == nullptr || !isTravelLabel(*label)) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  if (!app::nextToken(*open, pos)) {
    return std::nullopt;
  }
  app::CommandLine line = app::CommandLine::parse(std::u16string_view(*open).substr(pos));
  if (!line.has(u"travelmode") || line.positional().empty()) {
    return std::nullopt;
  }
  return line;
}

std::optional<app::CommandLine> readTravelMedium(const std::string& mediumRoot) {
  imaging::DosDevicesFolders unused("/nonexistent");
  imaging::AutorunFile autorun(unused);
  if (!autorun.readFolder(mediumRoot)) {
    return std::nullopt;
  }
  return travelCommandLine(autorun.entries());
}

}  // namespace quor::travel
