// What quorctl reports about a storage: an open one as the driver describes it, and the header
// of one at a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor::cli {

// One open storage as quorctl reports it.
struct StorageReport {
  std::uint64_t disk = 0;
  char letter = 0;     // 0 without a drive letter
  std::string folder;  // where the drive's files are; empty when its file system is not mounted
  std::string path;    // the container
  std::string name;
  std::uint64_t size = 0;  // bytes of the drive
  bool readOnly = false;
};

// What info tells about the storage at a path.
struct StorageInfo {
  std::string path;
  bool inImage = false;      // a volume inside an ISO image rather than a volume file
  std::uint64_t offset = 0;  // of the volume in its image
  std::string name;
  std::string creator;
  std::string created;                // "YYYY-MM-DDTHH:MM:SSZ"; empty for none
  std::optional<std::uint64_t> disk;  // when it is open
};

// "X:"; empty for no letter.
inline std::string driveText(char letter) { return letter == 0 ? std::string() : std::string(1, letter) + ":"; }

}  // namespace quor::cli
