// The drive description that user mode asks the host for (GetDriveType, GetVolumeInformation,
// free space), as bytes. Header-only, so that the platform library can read it without linking
// the mount manager.
//
// Layout, little-endian: letter u8, reserved u8, drive type u32, total bytes u64, free bytes u64,
// then five strings, each a u16 byte length and UTF-8 bytes: label, file system, root folder,
// device name, mount failure. A list of drives is the records back to back.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quor::mount {

// GetDriveType values; an inline namespace, so user-mode code can take them whole.
inline namespace drive_types {
inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;
inline constexpr std::uint32_t DRIVE_FIXED = 3;
inline constexpr std::uint32_t DRIVE_REMOTE = 4;
inline constexpr std::uint32_t DRIVE_CDROM = 5;
inline constexpr std::uint32_t DRIVE_RAMDISK = 6;
}  // namespace drive_types

struct DriveRecord {
  char letter = 0;
  std::uint32_t driveType = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  std::string label;
  std::string fileSystem;
  std::string rootPath;
  std::string deviceName;
  // Why the drive's file system could not be mounted (so that it has no root folder), in the
  // host's words; empty when it is mounted or was never tried.
  std::string mountFailure;
  bool operator==(const DriveRecord&) const = default;
};

inline void appendDriveRecord(const DriveRecord& d, std::vector<std::uint8_t>* out) {
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out->insert(out->end(), b, b + n);
  };
  auto putString = [&](const std::string& s) {
    std::uint16_t n = static_cast<std::uint16_t>(std::min<std::size_t>(s.size(), 0xFFFF));
    put(&n, 2);
    put(s.data(), n);
  };
  std::uint8_t head[2] = {static_cast<std::uint8_t>(d.letter), 0};
  put(head, 2);
  put(&d.driveType, 4);
  put(&d.totalBytes, 8);
  put(&d.freeBytes, 8);
  putString(d.label);
  putString(d.fileSystem);
  putString(d.rootPath);
  putString(d.deviceName);
  putString(d.mountFailure);
}

// Reads the records of a list; nullopt when the bytes end inside a record.
inline std::optional<std::vector<DriveRecord>> parseDriveRecords(std::span<const std::uint8_t> bytes) {
  std::vector<DriveRecord> drives;
  std::size_t at = 0;
  auto take = [&](void* p, std::size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(p, bytes.data() + at, n);
    at += n;
    return true;
  };
  auto takeString = [&](std::string* s) {
    std::uint16_t n = 0;
    if (!take(&n, 2) || bytes.size() - at < n) return false;
    s->assign(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return true;
  };
  while (at < bytes.size()) {
    DriveRecord d;
    std::uint8_t head[2];
    if (!take(head, 2) || !take(&d.driveType, 4) || !take(&d.totalBytes, 8) || !take(&d.freeBytes, 8) ||
        !takeString(&d.label) || !takeString(&d.fileSystem) || !takeString(&d.rootPath) || !takeString(&d.deviceName) ||
        !takeString(&d.mountFailure)) {
      return std::nullopt;
    }
    d.letter = static_cast<char>(head[0]);
    drives.push_back(std::move(d));
  }
  return drives;
}

}  // namespace quor::mount
