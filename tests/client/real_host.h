// A real driver host (`quorvane`) for the tests of the driver clients, in a fresh temporary root.
//
// One host serves the whole test process: the secure channel agrees its key once per process, so
// a second host would not know the session. QUORVANE_ROOT is set for the process, so every device
// handle and every child process finds this host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quor/platform/device_handle.h"
#include "quor/platform/registry.h"
#include "quor/platform/utf.h"

extern char** environ;

namespace quor::client::test {

class RealHost {
 public:
  static RealHost& instance() {
    static RealHost host;
    return host;
  }

  const std::filesystem::path& root() const { return root_; }
  // A scratch folder for containers; removed with the host.
  std::filesystem::path scratch() const { return root_ / "files"; }

  // A new file of `size` bytes with some content, ready to become a container.
  std::filesystem::path makeFile(const std::string& name, std::uintmax_t size) const {
    std::filesystem::path path = scratch() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(65536);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uintmax_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  // A removable drive letter backed by an image file, as the host's mount manager defines static
  // drives; false when it did not appear within a few seconds.
  bool defineRemovableDrive(char letter, const std::filesystem::path& image) const {
    const std::filesystem::path folder = scratch() / (std::string("drive-") + letter);
    std::filesystem::create_directories(folder);
    platform::RegistryHandle key;
    std::u16string subkey = u"System\\StaticDrives\\";
    subkey.push_back(static_cast<char16_t>(letter));
    if (platform::registryCreateKey(platform::RegistryRoot::LocalMachine, subkey, key) != 0) return false;
    const std::uint32_t removable = 2;
    const auto setText = [&](const char16_t* name, const std::string& value) {
      const std::u16string text = platform::utf8ToUtf16(value);
      return platform::registrySetValue(key, name, platform::REG_SZ, text.c_str(),
                                        static_cast<std::uint32_t>((text.size() + 1) * 2)) == 0;
    };
    if (platform::registrySetValue(key, u"Type", platform::REG_DWORD, &removable, 4) != 0 ||
        !setText(u"Root", folder.string()) || !setText(u"Device", image.string())) {
      return false;
    }
    const std::string link = std::string("\\??\\") + letter + ":";
    for (int i = 0; i < 200; ++i) {
      std::string target;
      if (platform::DeviceHandle::querySymbolicLink(link, &target) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  ~RealHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  RealHost() {
    char pattern[] = "/tmp/quor-devclient-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    chmod(pattern, 0755);
    std::filesystem::create_directories(scratch());
    setenv("QUORVANE_ROOT", root_.c_str(), 1);

    std::string program = QUORVANE_PATH;
    std::string rootText = root_.string();
    std::vector<char*> argv{program.data(), const_cast<char*>("--root"), rootText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root_ / "host.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    // The socket file appears a moment before the host listens on it: wait for a real open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!controlDeviceOpens()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the driver host ended at start");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the driver host did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static bool controlDeviceOpens() {
    std::unique_ptr<platform::DeviceHandle> handle;
    return platform::DeviceHandle::open("\\\\.\\QuorvaneCtl", &handle) == 0;
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
};

}  // namespace quor::client::test
