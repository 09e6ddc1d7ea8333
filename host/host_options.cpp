/*
 * Turns the command line into a HostOptions in one pass from left to right. The names of the
 * numeric limits are looked up in a table whose entries point at the variables to fill; the other
 * options are matched one by one. The first argument that does not fit ends the pass with a
 * message in the caller's string and no options at all. An option given twice keeps its last
 * value.
 */
#include "host/host_options.h"

#include <charconv>
#include <cstdlib>

namespace quor::host {

namespace {

// A whole number of at least 1 and at most `most`; nothing for any other text.
std::optional<std::size_t> positiveNumber(const std::string& text, std::size_t most) {
  std::size_t value = 0;
  // from_chars takes no sign or leading space here and reports overflow, and the check of the end
  // pointer rejects a tail: "64k" stops at the k and yields nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > most) return std::nullopt;
  return value;
}

}  // namespace

std::optional<HostOptions> parseHostOptions(int argc, char** argv, std::string* error) {
  HostOptions options;
  HostLimits& limits = options.limits;
  // Zero stands for "not given", since positiveNumber never yields 0; the default timeout then
  // stays.
  std::size_t stallSeconds = 0;
  struct Limit {
    const char* name;
    std::size_t* value;
    std::size_t most;
  };
  const Limit numbers[] = {
      {"--connections-per-user", &limits.connectionsPerUser, 1u << 20},
      {"--disks-per-user", &limits.disksPerUser, 1u << 20},
      {"--pending-bytes-per-user", &limits.pendingBytesPerUser, std::size_t{1} << 40},
      {"--pending-bytes", &limits.pendingBytes, std::size_t{1} << 40},
      {"--stall-timeout", &stallSeconds, 24 * 3600},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Limit* limit = nullptr;
    for (const Limit& candidate : numbers) {
      if (arg == candidate.name) limit = &candidate;
    }
    if (limit != nullptr) {
      const std::optional<std::size_t> value = i + 1 < argc ? positiveNumber(argv[i + 1], limit->most) : std::nullopt;
      if (!value) {
        *error = arg + " needs a whole number from 1 to " + std::to_string(limit->most);
        return std::nullopt;
      }
      *limit->value = *value;
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--root") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        *error = "--root needs a folder";
        return std::nullopt;
      }
      options.root = argv[++i];
    } else if (arg == "--end-with-fd") {
      char* end = nullptr;
      // A number too large for long comes back as LONG_MAX, which the range check below rejects.
      const long fd = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 == argc || end == argv[i + 1] || *end != '\0' || fd < 0 || fd > 65535) {
        *error = "--end-with-fd needs a file descriptor number";
        return std::nullopt;
      }
      options.endWithFd = static_cast<int>(fd);
      ++i;
    } else if (arg.rfind("--root=", 0) == 0 && arg.size() > 7) {
      // The prefix has seven characters; a bare "--root=" fails the size test and is reported as
      // an unknown option.
      options.root = arg.substr(7);
    } else {
      *error = (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
      return std::nullopt;
    }
  }
  if (stallSeconds != 0) limits.stallTimeout = std::chrono::seconds(stallSeconds);
  return options;
}

}  // namespace quor::host
