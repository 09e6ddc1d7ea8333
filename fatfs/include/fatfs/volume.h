// A mounted FAT12/16/32 volume: the file-system operations the FUSE adapter serves.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fatfs/sector_device.h"

namespace quor::fat {

// 1 is the root folder (FUSE_ROOT_ID). A number stays bound to its file while lookups hold it.
using Ino = std::uint64_t;
inline constexpr Ino kRootIno = 1;

// The directory entry keeps a file's size in 32 bits: 4 GiB - 1 is the largest file.
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

// FAT attribute bits (the directory entry's attribute byte).
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

struct Attr {
  Ino ino = 0;
  bool directory = false;
  std::uint64_t size = 0;
  std::uint8_t attributes = 0;  // FAT attribute byte
  timespec modified{};
  timespec accessed{};
  timespec created{};
  std::uint32_t links = 1;
  // Derived from the volume options and the read-only attribute, ready for struct stat.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct VolumeOptions {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t umask = 077;
  bool readOnly = false;
  // Times on the volume are the process's local time, as FAT defines them.
};

// Thread-safe: every call may come from any FUSE worker thread. Errors are negative errno values.
// Names are UTF-8; the volume stores long names as UTF-16 and short names as FAT defines them.
class Volume {
 public:
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Reads and validates the boot sector (FAT12/16/32 chosen from the cluster count); -EINVAL
  // (or another -errno) for anything that is not a sound FAT volume. Never reads or writes
  // outside the device.
  [[nodiscard]] static int open(SectorDevice& device, const VolumeOptions& options, std::unique_ptr<Volume>& out);

  std::string label() const;  // the volume's name; never listed as a file
  [[nodiscard]] int statfs(struct statvfs& out);

  [[nodiscard]] int lookup(Ino parent, std::string_view name, Attr& out);  // adds one lookup
  void forget(Ino ino, std::uint64_t lookups);
  [[nodiscard]] int getattr(Ino ino, Attr& out);

  // Entries after `offset` (0 = start, "." and ".." first); `emit` returns false when its buffer
  // is full. The Attr's ino is the file's number if a lookup holds it, else a stand-in that is
  // unique within the folder; readdirplus must call lookup for a number it hands out.
  using DirEmitter = std::function<bool(std::string_view name, const Attr& attr, std::uint64_t next)>;
  [[nodiscard]] int readdir(Ino dir, std::uint64_t offset, const DirEmitter& emit);

  // create and mkdir add one lookup to the new file, as FUSE expects.
  [[nodiscard]] int create(Ino parent, std::string_view name, mode_t mode, Attr& out);
  [[nodiscard]] int mkdir(Ino parent, std::string_view name, mode_t mode, Attr& out);
  [[nodiscard]] int unlink(Ino parent, std::string_view name);
  [[nodiscard]] int rmdir(Ino parent, std::string_view name);
  // RENAME_NOREPLACE is honoured; RENAME_EXCHANGE and other flags give -EINVAL.
  [[nodiscard]] int rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName, unsigned flags);

  [[nodiscard]] int read(Ino ino, std::uint64_t offset, std::span<std::byte> out, std::size_t& got);
  // Writes what fits below kMaxFileSize and in the volume's room, and says how much in `written`
  // (less than asked only at those limits); -EFBIG or -ENOSPC when nothing fits.
  [[nodiscard]] int write(Ino ino, std::uint64_t offset, std::span<const std::byte> in, std::size_t& written);
  // All of `in`, or the error that stopped it (what came before the error may be written).
  [[nodiscard]] int write(Ino ino, std::uint64_t offset, std::span<const std::byte> in);
  // Past kMaxFileSize: -EFBIG; no room: -ENOSPC; either way the file keeps its size and contents.
  [[nodiscard]] int truncate(Ino ino, std::uint64_t size);  // growth is zero-filled
  // Grows the file to `size` (zero-filled) unless it is larger already; the errors of truncate.
  [[nodiscard]] int extend(Ino ino, std::uint64_t size);
  // A null pointer leaves that time as it is.
  [[nodiscard]] int setTimes(Ino ino, const timespec* modified, const timespec* accessed);
  // FAT_IOCTL_SET_ATTRIBUTES semantics: read-only, hidden, system and archive are settable; the
  // directory and volume-label bits must match what the file is, else -EINVAL.
  [[nodiscard]] int setAttributes(Ino ino, std::uint8_t attributes);
  // Writes what this file needs (its data, then the FAT, then directory entries), then flushes
  // the device.
  [[nodiscard]] int fsync(Ino ino, bool dataOnly);
  // Every cached change out in order, the volume marked cleanly shut down, the device flushed.
  [[nodiscard]] int syncAll();
  // Paths ("/folder/file") of what changed since the last write-back that reached the device:
  // after a failed one, the files whose names, sizes or times the device does not hold yet.
  std::vector<std::string> unsavedPaths();

  struct Impl;  // the engine's state, opaque outside the engine

 private:
  explicit Volume(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::fat
