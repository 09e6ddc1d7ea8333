// What quorctl prints about storages: the lines scripts read, the table a person reads on a
// terminal, and JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// "512 B", "2.0 KiB", "31.9 MiB", "1.5 GiB": one decimal from KiB on, rounded down so that a size
// never looks larger than it is.
std::string humanSize(std::uint64_t bytes);

std::string jsonString(std::string_view text);

// After create and open: "disk N", then "drive X:" and "folder F" when there are such.
std::string openedText(const StorageReport& storage);
// The same as one JSON object, with "already_open" telling whether this run opened it.
std::string openedJson(const StorageReport& storage, bool alreadyOpen);

// The open storages for a person: a header line, columns lined up, human sizes; a sentence when
// there are none.
std::string listTable(const std::vector<StorageReport>& storages);
// For scripts: one tab-separated line per storage without header: disk, drive ("-" for none),
// ro or rw, size in bytes, name, path.
std::string listTabSeparated(const std::vector<StorageReport>& storages);
std::string listJson(const std::vector<StorageReport>& storages);

}  // namespace quor::cli
