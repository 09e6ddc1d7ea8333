// A driver host inside the benchmark process: the kernel layer with the storage driver loaded and
// the host's socket server in front of it, so that requests travel exactly as a program's do.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "host/server.h"
#include "kernel/kernel.h"
#include "tests/driver/socket_client.h"

namespace quor::bench {

// Gives the driver benchmarks a stopwatch, an attach request and a complete host that lives as
// long as one object. The host's constructor makes a temporary folder, loads the driver and starts
// the server; clients then connect to the path from socket(). A failure in any of these steps
// aborts the process.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes 24 and 25 hold the path's length in bytes, low byte first, and the text starts at 26 with
// two bytes per character. "/tmp/a" becomes 10 characters with the prefix, so the length is 20 and
// the record 52 bytes.
inline std::vector<std::uint8_t> attachRecord(const std::string& posixPath) {
  const std::string path = "\\??\\" + posixPath;
  std::vector<std::uint8_t> out(32 + path.size() * 2, 0);
  out[24] = static_cast<std::uint8_t>(path.size() * 2);
  out[25] = static_cast<std::uint8_t>((path.size() * 2) >> 8);
  for (std::size_t i = 0; i < path.size(); ++i) out[26 + 2 * i] = static_cast<std::uint8_t>(path[i]);
  return out;
}

class InProcessHost {
 public:
  InProcessHost() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorbench.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    setenv("QUORVANE_ROOT", dir_.c_str(), 1);
    if (kernel_.loadDriver("quorvane", driver::driverEntry, &driver_) != kernel::STATUS_SUCCESS) std::abort();
    server_ = std::make_unique<host::Server>(kernel_, socket());
    std::string error;
    if (!server_->start(&error)) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      std::abort();
    }
  }
  ~InProcessHost() {
    // The server stops before the driver is unloaded, and the folder with the socket goes last.
    server_->stop();
    kernel_.unloadDriver(*driver_);
    std::filesystem::remove_all(dir_);
  }
  std::string socket() const { return (dir_ / "run" / "quorvane.sock").string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  kernel::Kernel kernel_;
  kernel::DriverObject* driver_ = nullptr;
  // Declared after kernel_, so it is destroyed before the kernel it was built on.
  std::unique_ptr<host::Server> server_;
};

}  // namespace quor::bench
