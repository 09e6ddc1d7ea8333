// What the mount manager keeps beyond its own lifetime: the machine's static letters and the
// letters it remembers for the machine's volumes. The host fills it from the registry; the
// manager itself never reads the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/drive_record.h"

namespace quor::mount {

// A letter the administrator gave to a folder, optionally with a device or image file that
// stands for its raw device.
struct StaticDrive {
  char letter = 0;  // 'A'..'Z'
  std::uint32_t type = DRIVE_FIXED;
  std::string root;
  std::string device;
  std::string label;
};

// A letter given once to a volume, kept so that the volume gets it again when it comes back.
// `identity` is the volume's file-system identity ("uuid:..." or "dev:...").
struct RememberedLetter {
  char letter = 0;
  std::string identity;
};

class DriveStore {
 public:
  virtual ~DriveStore() = default;
  // Both are read again on every rescan; an unreadable store has no entries.
  virtual std::vector<StaticDrive> staticDrives() = 0;
  virtual std::vector<RememberedLetter> rememberedLetters() = 0;
  // Failing to remember costs only the letter's stability across restarts.
  virtual void rememberLetter(char letter, const std::string& identity) = 0;
};

}  // namespace quor::mount
