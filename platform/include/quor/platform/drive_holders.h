// The processes that keep a drive's folder busy, found through /proc, so that quorctl and the package removal can say
// who holds a drive it is asked to take down.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quor::platform {

struct Holder {
  pid_t pid = 0;
  std::string command;
};

// Processes whose working or root directory, an open file or a mapped file lies inside folder
// (or is folder itself), in pid order; the calling process itself is left out. Processes of other users are
// seen only by root, as /proc shows them.
std::vector<Holder> folderHolders(const std::string& folder, const std::string& proc = "/proc");

// "bash (pid 1234), less (pid 1240)".
std::string holdersText(const std::vector<Holder>& holders);

}  // namespace quor::platform
