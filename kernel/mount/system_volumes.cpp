/*
 * Finds out what the machine has mounted and attached by parsing text from /proc and sysfs, and
 * recognises file systems by fixed offsets in their first blocks. Reading and interpreting are
 * kept apart: readMountTable feeds parseMountInfo and probeFileSystem feeds identifyFileSystem, so
 * both parsers also work on plain memory. The two block-device queries share fillBlockDevice.
 * Nothing is cached; each call looks at the system again.
 */
#include "kernel/mount/system_volumes.h"
#include "base/byte_order.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quor::mount {

namespace {

std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a space. A
    // first digit above 3 would not fit a byte, so such text, like a cut-off escape, is copied as
    // it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// A file that cannot be opened gives an empty string, which fillBlockDevice takes as no such
// device.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0' || text[end - 1] == '\n')) --end;
  return std::string(text.substr(0, end));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

bool fillBlockDevice(const std::string& sysDir, BlockDevice* device) {
  std::string uevent = readText(sysDir + "/uevent");
  if (uevent.empty()) return false;
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) device->kernelName = line.substr(8);
    if (line.rfind("DEVTYPE=", 0) == 0) device->isDisk = line.substr(8) == "disk";
  }
  if (device->kernelName.empty()) return false;
  device->node = "/dev/" + device->kernelName;
  std::int64_t sectors = 0;
  std::istringstream(readText(sysDir + "/size")) >> sectors;
  // sysfs gives the size in 512-byte units even for disks with larger sectors. A missing size file
  // leaves 0.
  device->size = sectors * 512;
  // A partition has no such flag of its own, so its parent directory, the disk's, is read; the
  // sysfs link is followed before the two dots apply.
  std::string removable = readText(sysDir + (device->isDisk ? "/removable" : "/../removable"));
  device->removable = !removable.empty() && removable[0] == '1';
  return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> fields;
    std::size_t f = 0;
    while (f < line.size()) {
      std::size_t next = line.find(' ', f);
      if (next == std::string_view::npos) next = line.size();
      fields.push_back(line.substr(f, next - f));
      f = next + 1;
    }
    std::size_t dash = 0;
    // A varying number of optional fields sits before a lone dash, so type and source can be found
    // only relative to it. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sdb rw", counting from 0,
    // the dash is field 7, the type 8 and the source 9.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= fields.size()) continue;
    MountEntry entry;
    if (std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
    entry.root = unescapeMountField(fields[3]);
    entry.mountPoint = unescapeMountField(fields[4]);
    entry.fileSystem = std::string(fields[dash + 1]);
    entry.source = unescapeMountField(fields[dash + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> readMountTable() { return parseMountInfo(readText("/proc/self/mountinfo")); }

FileSystemIdentity identifyFileSystem(std::span<const std::uint8_t> head) {
  FileSystemIdentity id;
  // The boot signature also ends partition tables, so a plausible sector size and a FAT type
  // string are required too; without them the later checks still run.
  if (head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA &&
      base::loadLe<std::uint16_t>(head.data() + 11) >= 512) {
    bool fat32 = std::memcmp(head.data() + 0x52, "FAT32", 5) == 0;
    bool fat1x = std::memcmp(head.data() + 0x36, "FAT1", 4) == 0;
    if (fat32 || fat1x) {
      std::size_t serial = fat32 ? 0x43 : 0x27;
      std::size_t label = fat32 ? 0x47 : 0x2B;
      id.type = fat32 ? "FAT32" : trimmed(std::string_view(reinterpret_cast<const char*>(head.data()) + 0x36, 5));
      char buf[16];
      std::uint32_t s = base::loadLe<std::uint32_t>(head.data() + serial);
      // Stored bytes CD AB 34 12 load as 0x1234ABCD and print as 1234-ABCD.
      std::snprintf(buf, sizeof buf, "%04X-%04X", s >> 16, s & 0xFFFF);
      id.uuid = buf;
      id.label = trimmed(std::string_view(reinterpret_cast<const char*>(head.data()) + label, 11));
      if (id.label == "NO NAME") id.label.clear();
      return id;
    }
  }
  // The ext superblock begins 1024 bytes in. The length check reaches the end of the label, 0x78 +
  // 16 = 0x88, the furthest field read here.
  if (head.size() >= 1024 + 0x88 && base::loadLe<std::uint16_t>(head.data() + 1024 + 0x38) == 0xEF53) {
    std::uint32_t compat = base::loadLe<std::uint32_t>(head.data() + 1024 + 0x5C),
                  incompat = base::loadLe<std::uint32_t>(head.data() + 1024 + 0x60);
    // Extents mean ext4; failing that, a journal means ext3. Extents are tested first because ext4
    // volumes usually have a journal as well.
    id.type = (incompat & 0x40) ? "ext4" : (compat & 0x4) ? "ext3" : "ext2";
    std::string u = hex(head.subspan(1024 + 0x68, 16));
    id.uuid =
        u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" + u.substr(20);
    id.label = trimmed(std::string_view(reinterpret_cast<const char*>(head.data()) + 1024 + 0x78, 16));
    return id;
  }
  // The volume descriptor sits in sector 16 of 2048 bytes, at 0x8000. ISO 9660 has no UUID, so the
  // 16 digits of the creation time serve as one.
  if (head.size() >= 0x8000 + 0x400 && std::memcmp(head.data() + 0x8001, "CD001", 5) == 0) {
    id.type = "ISO9660";
    id.label = trimmed(std::string_view(reinterpret_cast<const char*>(head.data()) + 0x8028, 32));
    id.uuid = trimmed(std::string_view(reinterpret_cast<const char*>(head.data()) + 0x832D, 16));
    return id;
  }
  return id;
}

bool probeFileSystem(const std::string& posixPath, FileSystemIdentity* identity) {
  int fd = ::open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> head(65536);
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (n <= 0) return false;
  // A small image gives fewer than 64 KiB; cutting the buffer to what was read keeps the length
  // checks in identifyFileSystem meaningful.
  head.resize(static_cast<std::size_t>(n));
  *identity = identifyFileSystem(head);
  return true;
}

bool blockDeviceByNumber(unsigned major, unsigned minor, BlockDevice* device) {
  return fillBlockDevice("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), device);
}

std::vector<BlockDevice> listBlockDisks() {
  std::vector<BlockDevice> disks;
  DIR* dir = opendir("/sys/class/block");
  if (dir == nullptr) return disks;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    BlockDevice device;
    if (fillBlockDevice(std::string("/sys/class/block/") + e->d_name, &device) && device.isDisk && device.size > 0) {
      disks.push_back(std::move(device));
    }
  }
  closedir(dir);
  // readdir promises no order; sorting by name makes the list repeatable.
  std::sort(disks.begin(), disks.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.kernelName < b.kernelName; });
  return disks;
}

}  // namespace quor::mount
