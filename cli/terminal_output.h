// What quorctl prints about storages as text: the lines scripts read and the table a person reads
// on a terminal. JSON is in json_output.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/storage_report.h"

namespace quor::cli {

// "512 B", "2.0 KiB", "31.9 MiB", "1.5 GiB": one decimal from KiB on, rounded down so that a size
// never looks larger than it is.
std::string humanSize(std::uint64_t bytes);

// After create and open: "disk N", then "drive X:" and "folder F" when there are such.
std::string openedText(const StorageReport& storage);

// The open storages for a person: a header line, columns lined up, human sizes; a sentence when
// there are none.
std::string listTable(const std::vector<StorageReport>& storages);
// For scripts: one tab-separated line per storage without header: disk, drive ("-" for none),
// ro or rw, size in bytes, name, path.
std::string listTabSeparated(const std::vector<StorageReport>& storages);
// info: "key<TAB>value" lines for path, kind, name, creator and created, then offset for a
// volume in an image and disk for an open storage.
std::string infoText(const StorageInfo& info);
// A system text as one line of UTF-8: its line breaks at the end removed.
std::string narrow(const std::u16string& text);

}  // namespace quor::cli
