// What quorctl prints about storages as JSON (--json): one object per answer, on one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/storage_report.h"

namespace quor::cli {

std::string jsonString(std::string_view text);
// After create and open: the storage, with "already_open" telling whether this run opened it.
std::string openedJson(const StorageReport& storage, bool alreadyOpen);
std::string listJson(const std::vector<StorageReport>& storages);
// info: path, kind ("volume" or "iso"), offset, name, creator, created and disk (null when closed).
std::string infoJson(const StorageInfo& info);

}  // namespace quor::cli
