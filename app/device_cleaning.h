// Emptying the folder of a whole removable device before a storage takes the device over: entry
// by entry, stoppable between entries, counting what went and naming the first entry that stayed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quor::app {

inline constexpr const char16_t* kCleaningTitle = u"Please wait until entire device cleaning";
inline constexpr const char16_t* kCleaningAborted = u"Entire device cleaning was aborted by user";
inline constexpr const char16_t* kCleaningFailed = u"Entire device cannot be cleaned. Check device status.";

struct CleaningResult {
  bool aborted = false;
  // The first entry that could not be removed and the system's reason; empty when all went.
  std::string failure;
  bool succeeded() const { return !aborted && failure.empty(); }
};

// Removes everything inside root (root itself stays). Stops at the first failure, or before the
// next entry once `abort` is set; `removed` counts the entries gone so far, for a progress view.
CleaningResult emptyFolder(const std::string& root, const std::atomic<bool>& abort,
                           std::atomic<std::uint64_t>& removed);

}  // namespace quor::app
