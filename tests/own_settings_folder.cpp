// Every test program keeps the person's settings out of reach: before any test runs, HOME and the
// XDG folders point into a fresh folder of the program's own, removed when the program ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class OwnSettingsFolder {
 public:
  OwnSettingsFolder() {
    char pattern[] = "/tmp/quor-test-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp for the test's own settings folder");
      std::abort();
    }
    folder_ = pattern;
    // An X server of a real session still admits the test through the person's authority file.
    const char* home = std::getenv("HOME");
    if (std::getenv("XAUTHORITY") == nullptr && home != nullptr) {
      const std::string authority = std::string(home) + "/.Xauthority";
      if (::access(authority.c_str(), R_OK) == 0) ::setenv("XAUTHORITY", authority.c_str(), 1);
    }
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_ / ".local/state").c_str(), 1);
    // The machine-wide autostart folder is the first of these.
    ::setenv("XDG_CONFIG_DIRS", (folder_ / "xdg-machine").c_str(), 1);
  }
  ~OwnSettingsFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

const OwnSettingsFolder ownSettingsFolder;

}  // namespace
