#include "host/host_options.h"

#include <cstdlib>

namespace quor::host {

std::optional<HostOptions> parseHostOptions(int argc, char** argv, std::string* error) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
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
      const long fd = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 == argc || end == argv[i + 1] || *end != '\0' || fd < 0 || fd > 65535) {
        *error = "--end-with-fd needs a file descriptor number";
        return std::nullopt;
      }
      options.endWithFd = static_cast<int>(fd);
      ++i;
    } else if (arg.rfind("--root=", 0) == 0 && arg.size() > 7) {
      options.root = arg.substr(7);
    } else {
      *error = (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace quor::host
