// A fresh QUORVANE_ROOT for one test: every store, socket and service record of the test lives
// below it and goes with it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace quor::platform::test {

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/quor-root-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
    // Other users' processes (the tests that drop root) must be able to read the stores.
    ::chmod(path_.c_str(), 0755);
    ::setenv("QUORVANE_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("QUORVANE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quor::platform::test
