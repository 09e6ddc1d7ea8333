// Copies a file onto a mounted drive and reads it back, three ways in one run:
//   drive       - a disk device in the kernel layer, announced to the mount manager: FUSE export
//                 served by read/write requests to the disk, FAT mounted on it with fusefat;
//   passthrough - the same FAT image behind a minimal FUSE file that reads and writes the image
//                 directly (no requests, no encryption), FAT mounted on it the same way;
//   directory   - a plain folder on the machine's file system.
// Prints the times and throughput of each and the ratios of the drive against the other two.
// --quick copies 16 MiB instead of 256 MiB.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mount/fat_mount.h"
#include "kernel/mount/mount_manager.h"
#include "tests/kernel/mount/test_disk.h"

using namespace quor;
using namespace quor::kernel;
using namespace quor::mount;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Timing {
  double write = 0, read = 0;
};

// cp-like copy with fsync, then a full read of the copy compared with the source. fusefat does
// not pass an fsync on to its image, so for the two FAT drives the image file under it (the
// export) is synced too, which is what puts the bytes into the container.
bool copyAndReadBack(const std::string& source, const std::string& target, const std::string& image, Timing* t) {
  std::vector<char> buffer(kChunk), check(kChunk);
  auto start = Clock::now();
  int in = open(source.c_str(), O_RDONLY);
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return false;
  ssize_t n;
  while ((n = read(in, buffer.data(), buffer.size())) > 0) {
    if (write(out, buffer.data(), static_cast<std::size_t>(n)) != n) return false;
  }
  if (fsync(out) != 0 || close(out) != 0) return false;
  if (!image.empty()) {
    int lower = open(image.c_str(), O_RDONLY);
    if (lower < 0 || fsync(lower) != 0) return false;
    close(lower);
  }
  t->write = seconds(start);

  start = Clock::now();
  int copy = open(target.c_str(), O_RDONLY);
  if (copy < 0 || lseek(in, 0, SEEK_SET) != 0) return false;
  bool same = true;
  while ((n = read(copy, buffer.data(), buffer.size())) > 0) {
    if (read(in, check.data(), static_cast<std::size_t>(n)) != n || std::memcmp(buffer.data(), check.data(), static_cast<std::size_t>(n)) != 0) {
      same = false;
    }
  }
  t->read = seconds(start);
  close(copy);
  close(in);
  return same && n == 0;
}

// The reference: a FUSE file that passes reads and writes straight to an image file, with the
// same caching the disk export uses.
struct Passthrough {
  int fd = -1;
  off_t size = 0;
  fuse_session* session = nullptr;
  std::thread loop;

  static Passthrough* of(fuse_req_t req) { return static_cast<Passthrough*>(fuse_req_userdata(req)); }
  static void init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  }
  static void getattr(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    struct stat st {};
    st.st_ino = 1;
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = of(req)->size;
    fuse_reply_attr(req, &st, 1.0);
  }
  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { getattr(req, ino, fi); }
  static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  }
  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    std::vector<char> data(size);
    ssize_t n = pread(of(req)->fd, data.data(), size, off);
    if (n < 0) fuse_reply_err(req, errno);
    else fuse_reply_buf(req, data.data(), static_cast<size_t>(n));
  }
  static void write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info*) {
    ssize_t n = pwrite(of(req)->fd, buf, size, off);
    if (n < 0) fuse_reply_err(req, errno);
    else fuse_reply_write(req, static_cast<size_t>(n));
  }
  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, fdatasync(of(req)->fd) == 0 ? 0 : errno); }
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, fdatasync(of(req)->fd) == 0 ? 0 : errno); }

  bool start(const std::string& image, const std::string& mountPoint) {
    fd = ::open(image.c_str(), O_RDWR);
    size = lseek(fd, 0, SEEK_END);
    close(::open(mountPoint.c_str(), O_WRONLY | O_CREAT, 0600));
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.init = init;
      o.getattr = getattr;
      o.setattr = setattr;
      o.open = open;
      o.read = read;
      o.write = write;
      o.fsync = fsync;
      o.flush = flush;
      return o;
    }();
    std::vector<std::string> argv = {"bench", "-o", "allow_other,fsname=passthrough"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    session = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (session == nullptr || fuse_session_mount(session, mountPoint.c_str()) != 0) return false;
    loop = std::thread([this] {
      fuse_loop_config config{};
      config.max_idle_threads = 8;
      fuse_session_loop_mt(session, &config);
    });
    return truncate(mountPoint.c_str(), size) == 0;
  }
  ~Passthrough() {
    if (session != nullptr) {
      fuse_session_exit(session);
      fuse_session_unmount(session);
      if (loop.joinable()) loop.join();
      fuse_session_destroy(session);
    }
    if (fd >= 0) close(fd);
  }
};

std::string makeFatImage(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return {};
  close(fd);
  return runProgram({"mkfs.fat", "-F", "32", path}) == 0 ? path : std::string();
}

void report(const char* name, const Timing& t, std::size_t bytes) {
  double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-12s write %7.2f s (%7.1f MiB/s)   read %7.2f s (%7.1f MiB/s)\n", name, t.write, mib / t.write, t.read,
              mib / t.read);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::size_t bytes = quick ? (16u << 20) : (256u << 20);
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("bench_mount: /dev/fuse is missing; nothing measured\n");
    return 0;
  }
  char pattern[] = "/tmp/quor-bench-mount-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  setenv("QUORVANE_ROOT", dir.c_str(), 1);
  std::size_t imageBytes = bytes + bytes / 4 + (64u << 20);

  std::string source = dir + "/source.bin";
  {
    std::vector<char> chunk(kChunk);
    std::mt19937_64 gen(42);
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < bytes; done += kChunk) {
      for (std::size_t i = 0; i < kChunk; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) return 1;
    }
    close(fd);
  }

  Timing drive, passthrough, directory;
  bool ok = true;
  {
    Kernel kernel;
    DriverObject* diskDriver = nullptr;
    std::unique_ptr<MountManager> manager;
    MountOptions options;
    options.runtimeDirectory = dir + "/run";
    options.systemVolumes = false;
    options.blockDeviceInterfaces = false;
    std::string image = makeFatImage(dir + "/drive.img", imageBytes);
    std::shared_ptr<DeviceObject> disk;
    ok = !image.empty() && ntSuccess(MountManager::load(kernel, options, &manager)) &&
         ntSuccess(testing::loadTestDiskDriver(kernel, &diskDriver)) &&
         ntSuccess(testing::addTestDisk(kernel, *diskDriver, "\\Device\\QuorvaneDisk0", image, 'Q', &disk)) &&
         ntSuccess(testing::announceVolume(kernel, "\\Device\\QuorvaneDisk0"));
    ok = ok && copyAndReadBack(source, manager->driveFolder('Q') + "/copy.bin", dir + "/run/disks/QuorvaneDisk0", &drive);
    manager.reset();
  }
  {
    std::string image = makeFatImage(dir + "/pass.img", imageBytes);
    fs::create_directories(dir + "/passdrive");
    Passthrough pass;
    std::unique_ptr<FatMount> fat;
    ok = ok && !image.empty() && pass.start(image, dir + "/pass.export") &&
         ntSuccess(FatMount::mount({dir + "/pass.export", dir + "/passdrive", 0, 0, FatMount::Method::Auto}, &fat));
    ok = ok && copyAndReadBack(source, dir + "/passdrive/copy.bin", dir + "/pass.export", &passthrough);
    fat.reset();
  }
  fs::create_directories(dir + "/plain");
  ok = ok && copyAndReadBack(source, dir + "/plain/copy.bin", "", &directory);

  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::printf("bench_mount: a copy failed or read back different bytes\n");
    return 1;
  }
  std::printf("copy of %zu MiB onto a FAT drive and back (write time includes fsync of the file and of the drive's image)\n",
              bytes >> 20);
  report("drive", drive, bytes);
  report("passthrough", passthrough, bytes);
  report("directory", directory, bytes);
  std::printf("drive / passthrough time: write %.2f, read %.2f\n", drive.write / passthrough.write, drive.read / passthrough.read);
  std::printf("drive / directory time:   write %.2f, read %.2f\n", drive.write / directory.write, drive.read / directory.read);
  return 0;
}
