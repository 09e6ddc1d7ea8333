// Files, volumes and the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::platform {

// What GetVolumePathNameW, GetVolumeInformationW and GetDiskFreeSpaceExW tell about the file
// system that holds a path.
struct VolumeInfo {
  std::string mountPoint;       // the mount point that holds the path
  std::string fsType;           // the kernel's type name: "ext4", "vfat", "iso9660", "tmpfs", ...
  bool readOnly = false;        // mounted read-only
  std::uint64_t blockSize = 0;  // the file system's allocation unit (a cluster on FAT)
  std::uint64_t totalBlocks = 0;
  std::uint64_t totalFiles = 0;     // the file system's inode count (statvfs f_files)
  std::uint64_t freeForCaller = 0;  // bytes this process may still allocate
};

// The volume of path; path need not exist yet (its nearest existing parent is asked). Status 0 or
// a Windows error code.
[[nodiscard]] std::int32_t volumeInformation(const std::string& path, VolumeInfo& info);

// The local file name for a path as the system's programs write it: a drive path "X:\dir\file"
// (either slash, either case of letter) names the file below that letter's folder,
// <runtime>/dosdevices/X:/dir/file, so a letter that does not exist gives a path that does not
// exist; any other path is taken as it stands.
std::string localPath(std::u16string_view path);

// Fills the buffer from the kernel's random source (getrandom). Status 0 or a Windows error.
[[nodiscard]] std::int32_t systemRandom(void* data, std::size_t length);

// Milliseconds since boot, modulo 2^32 (GetTickCount).
std::uint32_t tickCount();

}  // namespace quor::platform
