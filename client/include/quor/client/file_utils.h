// Helpers for files, paths, sizes and dates.
//
// Paths are UTF-16 as everywhere in the programs and become UTF-8 file names on Linux.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quor::client {

// The size of a file; raises QuorError (code 2 when it is not found).
std::uint64_t getFileSize(const std::u16string& path);
// The whole file, read in 64 KiB blocks; raises QuorError.
std::vector<std::uint8_t> readWholeFile(const std::u16string& path);

// (directory, name), split after the last '\' or '/'; the directory keeps the separator. Without
// a separator the directory is empty and the name is the whole path.
std::pair<std::u16string, std::u16string> splitPath(const std::u16string& path);

// path itself when it is absolute (a drive form "X:..." or a POSIX path "/..."); base + path when
// base ends in a separator; else base, a separator, path. The separator added is '\' when base
// is written with '\' only (a drive form), else '/'.
std::u16string joinPath(const std::u16string& base, const std::u16string& path);

// The file system names the size limits are known by: "FAT" and "FAT32" (the kernel's vfat and
// msdos, and the drives' own FAT file system "fuse.quorfat", told apart by their cluster count:
// 65525 clusters or more is FAT32), "NTFS" (ntfs, ntfs3), "CDFS" (iso9660), "UDF", "exFAT";
// other types keep the kernel's name. All of these report clusters as their blocks.
std::u16string fileSystemName(const std::string& kernelType, std::uint64_t clusters);
// The cluster count of a volume as its file system type reports it (see fileSystemName).
std::uint64_t clusterCount(const std::string& kernelType, std::uint64_t blocks, std::uint64_t files);
// The largest file a file system of that name can hold: FAT32 and CDFS 4 GiB - 1, FAT 2 GiB - 1,
// the others no limit (all ones). Names compare ignoring ASCII case.
std::uint64_t fileSizeLimit(const std::u16string& fileSystem);

// The largest volume file that can be created at path: the free space of its file system plus
// the size of a file already there (it would be replaced), limited by the file system's largest
// file. 0 when the volume cannot be examined or is read-only; lastError, when given, is then set
// to the reason (19 for a read-only volume).
std::uint64_t maxVidavezSize(const std::u16string& path, std::int32_t* lastError = nullptr);

// "1023 bytes", "1.5 kb", "2.99 Gb": cut (not rounded) to two decimals.
std::u16string formatSize(std::uint64_t bytes, bool withUnit);
// "2 min 5 sec" above 60 seconds, else "60 sec".
std::u16string formatDuration(std::int64_t seconds);

// A FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
std::uint64_t fileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds = 0);
// The date of a FILETIME (UTC) written with a date picture of the English (United States)
// locale: d dd ddd dddd, M MM MMM MMMM, y yy yyyy, gg, 'quoted text'; an empty picture gives the
// short date "M/d/yyyy". At most 254 characters.
std::u16string formatFileDate(const std::u16string& format, std::uint64_t fileTime);

}  // namespace quor::client
