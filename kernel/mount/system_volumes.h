// What the machine has: the mount table, block devices in sysfs, and the identity of a file
// system read from its first blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::mount {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;  // the part of the file system that is mounted
  std::string mountPoint;
  std::string fileSystem;  // "ext4", "vfat", "fuse.quorfat"
  std::string source;      // "/dev/vda", "tmpfs"
};

// Parses /proc/self/mountinfo text (octal escapes of spaces and the like undone).
std::vector<MountEntry> parseMountInfo(std::string_view text);
std::vector<MountEntry> readMountTable();

struct FileSystemIdentity {
  std::string type;   // "FAT12", "FAT16", "FAT32", "ext4", "ISO9660"; empty when unknown
  std::string uuid;   // "1234-ABCD" for FAT, the usual text form for ext; empty when unknown
  std::string label;  // trailing spaces removed
};

// Reads the first 64 KiB of a block device or image file and recognises FAT, ext2/3/4 and
// ISO 9660. False when the data cannot be read.
bool probeFileSystem(const std::string& posixPath, FileSystemIdentity* identity);
// The same on bytes already read (starting at offset 0 of the volume).
FileSystemIdentity identifyFileSystem(std::span<const std::uint8_t> head);

struct BlockDevice {
  std::string kernelName;  // "sdb", "loop0", "sdb1"
  std::string node;        // "/dev/sdb"
  bool isDisk = false;     // DEVTYPE=disk (a partition otherwise)
  bool removable = false;  // the disk's (or its parent disk's) removable flag
  std::int64_t size = 0;   // bytes
};

// The block device with that major:minor, from /sys/dev/block.
bool blockDeviceByNumber(unsigned major, unsigned minor, BlockDevice* device);
// Every disk (not partition) in /sys/class/block with a nonzero size.
std::vector<BlockDevice> listBlockDisks();

}  // namespace quor::mount
