/*
 * File helpers that present local files and volumes in Windows terms: error codes, file system
 * names, size limits and file times. Paths arrive as UTF-16 and are converted by native() just
 * before a system call, and failures there become QuorError or, in maxVidavezSize, an error code
 * for the caller. That function chains the volume query, fileSystemName and fileSizeLimit to find
 * how large a file may become. The rest splits and joins paths and formats sizes, durations and
 * dates. The functions share no mutable state.
 */
#include "quor/client/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "descriptor.h"
#include "quor/client/quor_error.h"
#include "quor/platform/files.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
// The largest 64-bit value, so std::min with it changes nothing. formatSize also uses it as the
// bound of its last unit.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
// A FAT volume with fewer clusters than this is FAT12 or FAT16 by definition.
constexpr std::uint64_t kFat32MinimumClusters = 65525;

std::string native(const std::u16string& path) { return platform::localPath(path); }

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds only A to Z, so the result does not depend on the locale.
bool equalsIgnoringAsciiCase(const std::u16string& a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Widens byte by byte, which is correct only for 7-bit text such as the numbers and unit names
// built here.
std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of its counting year.
  // For day 0 of 1970 this gives 719468, era 4, day 135080 of the era, year 369 and day 306 of
  // that year, which comes out as 1 January 1970.
  days += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative days makes the division round
  // down, which keeps dayOfEra between 0 and 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365; otherwise the last days of some years would be
  // counted in the next.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. From there, five months in a row span 153 days, which gives the
  // month and day without a table.
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the counting year, so they belong to the next civil year.
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Sunday must stay first, because formatFileDate computes a weekday index with Sunday as 0.
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

std::string twoDigits(std::int64_t value) {
  std::string text = std::to_string(value % 100);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace

std::uint64_t getFileSize(const std::u16string& path) {
  struct stat info {};
  if (::stat(native(path).c_str(), &info) != 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  // Directories, pipes and other kinds give 0 rather than an error.
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Reads until end of file instead of asking for the size first, so a file that grows or reports no
// size is still read to its end. The descriptor is closed on return and on throw.
std::vector<std::uint8_t> readWholeFile(const std::u16string& path) {
  Descriptor fd(::open(native(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  std::vector<std::uint8_t> bytes;
  while (true) {
    const std::size_t used = bytes.size();
    bytes.resize(used + kReadBlock);
    ssize_t n = ::read(fd.get(), bytes.data() + used, kReadBlock);
    if (n < 0) {
      if (errno == EINTR) {
        // Takes back the block added for the interrupted read, so the retry starts at the same
        // offset.
        bytes.resize(used);
        continue;
      }
      throw QuorError(platform::lastErrorFromErrno());
    }
    bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) {
      return bytes;
    }
  }
}

std::pair<std::u16string, std::u16string> splitPath(const std::u16string& path) {
  const auto last = path.find_last_of(u"\\/");
  if (last == std::u16string::npos) {
    return {std::u16string(), path};
  }
  return {path.substr(0, last + 1), path.substr(last + 1)};
}

std::u16string joinPath(const std::u16string& base, const std::u16string& path) {
  // A path with a drive letter or a leading slash stands on its own, and base is ignored.
  if ((path.size() >= 2 && path[1] == u':') || (!path.empty() && path[0] == u'/')) {
    return path;
  }
  if (!base.empty() && isSeparator(base.back())) {
    return base + path;
  }
  // A backslash is added only when base uses backslashes alone; mixed separators, or none, get a
  // slash.
  const bool windowsStyle = base.find(u'\\') != std::u16string::npos && base.find(u'/') == std::u16string::npos;
  return base + (windowsStyle ? u"\\" : u"/") + path;
}

// The cluster count matters only for the FAT family: 65524 clusters give FAT, 65525 give FAT32.
// Types not listed keep their kernel name.
std::u16string fileSystemName(const std::string& kernelType, std::uint64_t clusters) {
  if (kernelType == "vfat" || kernelType == "msdos" || kernelType == "fuse.quorfat") {
    return clusters >= kFat32MinimumClusters ? u"FAT32" : u"FAT";
  }
  if (kernelType == "ntfs" || kernelType == "ntfs3") {
    return u"NTFS";
  }
  if (kernelType == "iso9660") {
    return u"CDFS";
  }
  if (kernelType == "udf") {
    return u"UDF";
  }
  if (kernelType == "exfat") {
    return u"exFAT";
  }
  return platform::utf8ToUtf16(kernelType);
}

// Takes the block count as the cluster count, whatever the file system type.
std::uint64_t clusterCount(const std::string&, std::uint64_t blocks, std::uint64_t) { return blocks; }

// Largest file in bytes: 4294967295 on FAT32 and CDFS, 2147483647 on FAT. Names not listed, exFAT
// and UDF among them, count as unlimited.
std::uint64_t fileSizeLimit(const std::u16string& fileSystem) {
  if (equalsIgnoringAsciiCase(fileSystem, u"NTFS")) {
    return kNoLimit;
  }
  if (equalsIgnoringAsciiCase(fileSystem, u"FAT32") || equalsIgnoringAsciiCase(fileSystem, u"CDFS")) {
    return (std::uint64_t{1} << 32) - 1;
  }
  if (equalsIgnoringAsciiCase(fileSystem, u"FAT")) {
    return (std::uint64_t{1} << 31) - 1;
  }
  return kNoLimit;
}

// Returns 0 on failure and puts the reason in lastError, which may be null. A full volume can also
// give 0, but then with ERROR_SUCCESS, so the code is what tells them apart.
std::uint64_t maxVidavezSize(const std::u16string& path, std::int32_t* lastError) {
  auto fail = [lastError](std::int32_t code) {
    if (lastError != nullptr) {
      *lastError = code;
    }
    return std::uint64_t{0};
  };
  const std::string file = native(path);
  platform::VolumeInfo volume;
  if (std::int32_t status = platform::volumeInformation(file, volume)) {
    return fail(status);
  }
  if (volume.readOnly) {
    return fail(platform::ERROR_WRITE_PROTECT);
  }
  const std::uint64_t limit =
      fileSizeLimit(fileSystemName(volume.fsType, clusterCount(volume.fsType, volume.totalBlocks, volume.totalFiles)));
  std::uint64_t space = volume.freeForCaller;
  struct stat info {};
  // Space held by an existing file counts as available, since the new file would replace it, but
  // only if it opens for writing. The open does not truncate, so the contents stay. With 3 GiB
  // free and a 2 GiB file on FAT32, the sum of 5 GiB is cut to 4 GiB - 1.
  if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    Descriptor existing(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (existing.get() >= 0) {
      space += static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (lastError != nullptr) {
    *lastError = platform::ERROR_SUCCESS;
  }
  return std::min(space, limit);
}

std::u16string formatSize(std::uint64_t bytes, bool withUnit) {
  struct Unit {
    std::uint64_t below;
    std::uint64_t divisor;
    const char* name;
  };
  constexpr Unit kUnits[] = {
      {1024, 1, "bytes"},
      {1024 * 1024, 1024, "kb"},
      {1024 * 1024 * 1024, 1024 * 1024, "Mb"},
      {kNoLimit, 1024 * 1024 * 1024, "Gb"},
  };
  // Preset to Gb because the largest 64-bit value is below none of the bounds.
  const Unit* unit = &kUnits[3];
  for (const auto& candidate : kUnits) {
    if (bytes < candidate.below) {
      unit = &candidate;
      break;
    }
  }
  // Hundredths counted in integers, so that the cut is exact where a double product would not be.
  const std::uint64_t whole = bytes / unit->divisor;
  const std::uint64_t rest = bytes % unit->divisor;
  // Cuts instead of rounding: 1600 bytes are 1 kb and 576 over, 57600 / 1024 gives 56, and the
  // text is 1.56 kb. The remainder is below 2^30, so multiplying it by 100 cannot overflow.
  const std::uint64_t hundredths = whole * 100 + rest * 100 / unit->divisor;
  std::ostringstream out;
  // Default stream formatting drops trailing zeros, so 1536 bytes print as 1.5.
  out << static_cast<double>(hundredths) / 100.0;
  if (withUnit) {
    out << ' ' << unit->name;
  }
  return ascii(out.str());
}

// Minutes appear only above 60 seconds: 60 gives "60 sec" and 61 gives "1 min 1 sec".
std::u16string formatDuration(std::int64_t seconds) {
  if (seconds > 60) {
    return ascii(std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " sec");
  }
  return ascii(std::to_string(seconds) + " sec");
}

// Counts 100-nanosecond ticks since 1601; Unix time 0 gives 116444736000000000. Nanoseconds short
// of a full tick are dropped. The seconds must not lie before 1601, or the unsigned conversion
// wraps.
std::uint64_t fileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
  return static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000u + nanoseconds / 100;
}

// Formats the date part of a file time by a Windows-style date picture, with English names and no
// time zone shift. The length of a run of the same letter picks the form.
std::u16string formatFileDate(const std::u16string& format, std::uint64_t fileTime) {
  constexpr std::uint64_t kTicksPerDay = 864000000000;
  constexpr std::int64_t kDaysFrom1601To1970 = 134774;
  // Negative for dates before 1970, which civilFromDays accepts.
  const auto days = static_cast<std::int64_t>(fileTime / kTicksPerDay) - kDaysFrom1601To1970;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  // Adding 7 after the first remainder keeps the index positive for earlier dates: day -1 gives
  // (-1 + 7 + 4) % 7 = 3, Wednesday.
  const auto weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);  // 1970-01-01: Thursday

  const std::u16string picture = format.empty() ? u"M/d/yyyy" : format;
  std::string out;
  std::size_t i = 0;
  while (i < picture.size()) {
    const char16_t c = picture[i];
    // Quoted text is copied as it stands, so letters such as d and M lose their meaning there. A
    // doubled quote inside it yields one quote, and a missing closing quote takes in the rest of
    // the picture.
    if (c == u'\'') {
      ++i;
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += platform::utf16ToUtf8(picture.substr(i, 1));
        ++i;
      }
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) {
      ++run;
    }
    if (c == u'd') {
      if (run == 1)
        out += std::to_string(day);
      else if (run == 2)
        out += twoDigits(day);
      else if (run == 3)
        out += std::string(kDayNames[weekday]).substr(0, 3);
      else
        out += kDayNames[weekday];
    } else if (c == u'M') {
      if (run == 1)
        out += std::to_string(month);
      else if (run == 2)
        out += twoDigits(month);
      else if (run == 3)
        out += std::string(kMonthNames[month - 1]).substr(0, 3);
      else
        out += kMonthNames[month - 1];
    } else if (c == u'y') {
      // For 2005, y gives 5, yy gives 05 and longer runs give 2005.
      if (run == 1)
        out += std::to_string(year % 100);
      else if (run == 2)
        out += twoDigits(year);
      else
        out += std::to_string(year);
    } else if (c == u'g') {
      out += "A.D.";
    } else {
      // Other characters, such as slashes and spaces, pass through with their full run.
      out += platform::utf16ToUtf8(picture.substr(i, run));
    }
    i += run;
  }
  std::u16string result = platform::utf8ToUtf16(out);
  // The result is held to 254 UTF-16 units, and anything beyond that is cut off.
  if (result.size() > 254) {
    result.resize(254);
  }
  return result;
}

}  // namespace quor::client
