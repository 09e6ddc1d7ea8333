// Copies a file onto the drive of an opened storage and against a plain folder, in one run:
//   drive  - the real driver's encrypted disk, given a letter through the mount manager: the FAT
//            file system served by the manager over FUSE, every sector encrypted on its way to
//            the container; the time includes the file's fsync, which puts the bytes into the
//            container;
//   folder - the same bytes written to a plain folder and synced.
// Then the time the disk takes to close (lock, dismount, delete points). Prints the throughput
// of each, the ratio of the drive against the folder and the closing time.
// --quick copies 16 MiB instead of 128 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_entry.h"
#include "kernel/mount/fat_mount.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/mount/system_volumes.h"
#include "tests/driver/driver_test_support.h"

using namespace quor;
using namespace quor::kernel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool isMountPoint(const std::string& folder) {
  for (const mount::MountEntry& m : mount::readMountTable()) {
    if (m.mountPoint == folder) return true;
  }
  return false;
}

// Writes `data` to `path` in 1 MiB pieces and syncs it.
double timedWrite(const std::string& path, const std::vector<std::uint8_t>& data) {
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return -1;
    }
  }
  fsync(fd);
  ::close(fd);
  return seconds(start);
}

int run(bool quick) {
  const std::size_t size = quick ? 16u << 20 : 128u << 20;
  char pattern[] = "/tmp/quor-bench-drive-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  setenv("QUORVANE_ROOT", root.c_str(), 1);
  fs::create_directories(root / "run");
  fs::create_directories(root / "plain");

  Kernel kernel;
  mount::MountOptions options;
  options.runtimeDirectory = (root / "run").string();
  options.systemVolumes = false;
  options.blockDeviceInterfaces = false;
  std::unique_ptr<mount::MountManager> manager;
  if (!ntSuccess(mount::MountManager::load(kernel, options, &manager))) return 1;
  DriverObject* driver = nullptr;
  if (!ntSuccess(kernel.loadDriver("quorvane", driver::driverEntry, &driver))) return 1;

  std::vector<std::uint8_t> data(size);
  std::mt19937 random(11);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());

  double driveSeconds = -1, closeSeconds = -1;
  {
    driver::test::Client client(kernel, getpid(), UserIdentity::ofCurrentProcess());
    auto ctl = client.openControl();
    const std::int64_t volumeBytes = static_cast<std::int64_t>(size) + (32 << 20) + 4096;
    const fs::path container = root / "bench.vol";
    { std::ofstream(container, std::ios::binary).close(); }
    fs::resize_file(container, static_cast<std::uintmax_t>(volumeBytes));
    const std::uint64_t number = client.createDisk(ctl);
    auto disk = client.openDisk(number);
    if (!disk ||
        !ntSuccess(
            client.control(disk, driver::IOCTL_VD_ATTACH, driver::test::attachInfo(driver::test::nativePath(container)))
                .status) ||
        !ntSuccess(client.agreeKey(disk)) ||
        !ntSuccess(
            client.secure(disk, driver::IOCTL_VD_CREATE_PASSWORD, driver::test::createFileInfo("a1b2c3a4")).status)) {
      std::fprintf(stderr, "bench_drive: cannot create the storage\n");
      return 1;
    }
    // A FAT file system written through the disk, so that every sector is encrypted.
    const fs::path image = root / "fat.img";
    const std::string mkfs =
        "mkfs.fat -C " + image.string() + " " + std::to_string((volumeBytes - 4096) / 1024) + " >/dev/null";
    if (std::system(mkfs.c_str()) != 0) return 1;
    const driver::test::Bytes fat = driver::test::readFile(image);
    fs::remove(image);
    for (std::size_t at = 0; at < fat.size(); at += kChunk) {
      driver::test::Bytes piece(fat.begin() + static_cast<std::ptrdiff_t>(at),
                                fat.begin() + static_cast<std::ptrdiff_t>(std::min(fat.size(), at + kChunk)));
      if (!ntSuccess(client.write(disk, static_cast<std::int64_t>(at), piece).status)) return 1;
    }
    if (!ntSuccess(client.control(disk, driver::IOCTL_VD_ASSIGN_LETTER, {'Q', 0}).status)) {
      std::fprintf(stderr, "bench_drive: no drive letter\n");
      return 1;
    }
    const std::string drive = manager->driveFolder('Q');
    for (int i = 0; i < 200 && !isMountPoint(drive); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!isMountPoint(drive)) {
      std::fprintf(stderr, "bench_drive: the drive was not mounted (FUSE is needed)\n");
      return 1;
    }
    driveSeconds = timedWrite(drive + "/copy.bin", data);
    const auto closing = Clock::now();
    client.control(disk, driver::IOCTL_VD_CLOSE);
    closeSeconds = seconds(closing);
  }
  const double folderSeconds = timedWrite((root / "plain" / "copy.bin").string(), data);
  kernel.unloadDriver(*driver);
  manager.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (driveSeconds <= 0 || folderSeconds <= 0) {
    std::fprintf(stderr, "bench_drive: a copy failed\n");
    return 1;
  }

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("copy of %.0f MiB, written and synced\n", mib);
  std::printf("  drive (encrypted disk, FAT served over FUSE): %8.3f s %8.1f MiB/s\n", driveSeconds,
              mib / driveSeconds);
  std::printf("  plain folder (reference):                     %8.3f s %8.1f MiB/s\n", folderSeconds,
              mib / folderSeconds);
  std::printf("ratio drive/folder time: %.2f\n", driveSeconds / folderSeconds);
  std::printf("closing the disk (lock, dismount, delete points): %.3f s\n", closeSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("bench_drive: /dev/fuse is missing; nothing measured\n");
    return 0;
  }
  return run(quick);
}
