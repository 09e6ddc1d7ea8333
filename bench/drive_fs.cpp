// A drive of an opened storage against gocryptfs (an encrypted FUSE file system) and a plain
// folder, in one run on the same disk:
//   drive     - a real driver host and quorctl: `quorctl create` makes the storage and its drive;
//               a cold start is `quorctl remove --all` then `quorctl open` with the PIN;
//   gocryptfs - `gocryptfs -init`, mounted; a cold start is an unmount and a mount again;
//   folder    - a plain folder beside them.
// Each gets: 256 MiB written in 1 MiB pieces and fsynced; the same read back cold (after the cold
// start and, where permitted, the kernel's caches dropped); a tree of 10 000 files of 0-64 KiB in
// nested folders created (each file written and closed, then one syncfs) and read back cold.
// Prints MiB/s for each and the ratio of the drive against gocryptfs (higher is faster).
// --quick: 32 MiB and 1 000 files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr char kPin[] = "1234";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs argv with `input` on its standard input and its output into `output` (when given).
int run(const std::vector<std::string>& args, const std::string& input = "", std::string* output = nullptr) {
  static int serial = 0;
  const fs::path in =
      fs::temp_directory_path() / ("quor-bench-fs-in-" + std::to_string(getpid()) + "-" + std::to_string(serial));
  const fs::path out =
      fs::temp_directory_path() / ("quor-bench-fs-out-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  std::ofstream(in) << input;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  std::ifstream text(out);
  std::stringstream all;
  all << text.rdbuf();
  if (output != nullptr) *output = all.str();
  fs::remove(in);
  fs::remove(out);
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

bool isMountPoint(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point == folder) return true;
  }
  return false;
}

bool waitForMount(const std::string& folder) {
  for (int i = 0; i < 400; ++i) {
    if (isMountPoint(folder)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool dropCaches() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return done;
}

// A file system under test: where it is, and how to make its next read cold.
struct Target {
  std::string name;
  std::string folder;
  std::function<bool()> restart;  // unmounts and mounts again (the folder may change)
};

std::vector<std::uint8_t> pseudoRandom(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> data(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

double writeLarge(const std::string& path, const std::vector<std::uint8_t>& data) {
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < data.size(); at += kMiB) {
    const std::size_t n = std::min(kMiB, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) return -1;
  }
  if (fsync(fd) != 0 || ::close(fd) != 0) return -1;
  return seconds(start);
}

double readLarge(const std::string& path, const std::vector<std::uint8_t>& expected) {
  std::vector<std::uint8_t> buffer(kMiB);
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t at = 0;
  ssize_t n;
  bool same = true;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    same = same && at + static_cast<std::size_t>(n) <= expected.size() &&
           std::memcmp(buffer.data(), expected.data() + at, static_cast<std::size_t>(n)) == 0;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && at == expected.size() ? seconds(start) : -1;
}

struct Tree {
  std::vector<std::string> files;  // relative paths
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;
};

Tree makeTree(std::size_t count) {
  Tree tree;
  std::mt19937 random(3);
  for (std::size_t i = 0; i < count; ++i) {
    // Folders of 10 files, ten to a parent, three levels: a/b/c/file.
    const std::size_t folder = i / 10;
    std::string path = "t" + std::to_string(folder / 100) + "/s" + std::to_string(folder / 10 % 10) + "/d" +
                       std::to_string(folder % 10) + "/file " + std::to_string(i) + ".dat";
    tree.files.push_back(path);
    tree.sizes.push_back(random() % (64 * 1024 + 1));
    tree.bytes += tree.sizes.back();
  }
  return tree;
}

double writeTree(const std::string& root, const Tree& tree, const std::vector<std::uint8_t>& pool) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    const fs::path path = fs::path(root) / tree.files[i];
    std::error_code ignored;
    if (i % 10 == 0) fs::create_directories(path.parent_path(), ignored);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::write(fd, pool.data() + i, tree.sizes[i]) != static_cast<ssize_t>(tree.sizes[i])) return -1;
    if (::close(fd) != 0) return -1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) return -1;
  ::close(fd);
  return seconds(start);
}

double readTree(const std::string& root, const Tree& tree, const std::vector<std::uint8_t>& pool) {
  std::vector<std::uint8_t> buffer(64 * 1024 + 1);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    int fd = ::open((fs::path(root) / tree.files[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(tree.sizes[i]) || std::memcmp(buffer.data(), pool.data() + i, tree.sizes[i]) != 0)
      return -1;
  }
  return seconds(start);
}

struct Figures {
  double write = -1, read = -1, treeWrite = -1, treeRead = -1;
};

Figures measure(Target& target, const std::vector<std::uint8_t>& large, const Tree& tree,
                const std::vector<std::uint8_t>& pool, bool* dropped) {
  Figures f;
  f.write = writeLarge(target.folder + "/large.bin", large);
  f.treeWrite = writeTree(target.folder + "/tree", tree, pool);
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.read = readLarge(target.folder + "/large.bin", large);
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.treeRead = readTree(target.folder + "/tree", tree, pool);
  return f;
}

int benchmark(bool quick) {
  const std::size_t largeBytes = (quick ? 32 : 256) * kMiB;
  const std::size_t fileCount = quick ? 1000 : 10000;
  char pattern[] = "/var/tmp/quor-bench-fs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const Tree tree = makeTree(fileCount);
  const std::vector<std::uint8_t> large = pseudoRandom(largeBytes, 1);
  const std::vector<std::uint8_t> pool = pseudoRandom(fileCount + 64 * 1024 + 8, 2);
  const std::size_t storageMiB = (largeBytes + tree.bytes + tree.files.size() * 8192) / kMiB * 12 / 10 + 64;
  int failures = 0;
  bool dropped = true;

  // The plain folder.
  fs::create_directories(root / "plain");
  Target folder{"plain folder", (root / "plain").string(), [] { return true; }};

  // gocryptfs, its password from a file.
  const fs::path cipher = root / "gocryptfs.cipher", plainView = root / "gocryptfs.plain";
  fs::create_directories(cipher);
  fs::create_directories(plainView);
  std::ofstream(root / "gocryptfs.pass") << "bench password\n";
  const std::string passfile = "-passfile=" + (root / "gocryptfs.pass").string();
  bool haveGocryptfs = run({"gocryptfs", "-init", "-q", passfile, cipher.string()}) == 0 &&
                       run({"gocryptfs", "-q", passfile, cipher.string(), plainView.string()}) == 0;
  Target gocrypt{"gocryptfs", plainView.string(), [&] {
                   return run({"fusermount3", "-u", plainView.string()}) == 0 &&
                          run({"gocryptfs", "-q", passfile, cipher.string(), plainView.string()}) == 0;
                 }};

  // The drive: a host of its own and quorctl.
  const fs::path hostRoot = root / "host";
  fs::create_directories(hostRoot);
  setenv("QUORVANE_ROOT", hostRoot.c_str(), 1);
  pid_t host = -1;
  {
    std::vector<char*> argv{const_cast<char*>(QUORVANE_PATH), const_cast<char*>("--root"),
                            const_cast<char*>(hostRoot.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn(&host, QUORVANE_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && !fs::exists(hostRoot / "run" / "quorvane.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const fs::path container = root / "storage.vol";
  std::string output;
  const bool haveDrive = run({QUORCTL_PATH, "create", "--name", "Bench", "--size", std::to_string(storageMiB) + "M",
                              "--pin-stdin", container.string()},
                             std::string(kPin) + "\n", &output) == 0 &&
                         waitForMount(valueOf(output, "folder"));
  if (!haveDrive) std::fprintf(stderr, "bench_drive_fs: no drive: %s\n", output.c_str());
  Target drive{
      "drive", valueOf(output, "folder"), [&] {
        std::string opened;
        if (run({QUORCTL_PATH, "remove", "--all"}) != 0) return false;
        if (run({QUORCTL_PATH, "open", "--pin-stdin", container.string()}, std::string(kPin) + "\n", &opened) != 0) {
          return false;
        }
        drive.folder = valueOf(opened, "folder");
        return waitForMount(drive.folder);
      }};

  Figures plainFigures = measure(folder, large, tree, pool, &dropped);
  Figures gocryptFigures, driveFigures;
  if (haveGocryptfs) gocryptFigures = measure(gocrypt, large, tree, pool, &dropped);
  if (haveDrive) driveFigures = measure(drive, large, tree, pool, &dropped);

  if (haveDrive) run({QUORCTL_PATH, "remove", "--all"});
  if (host > 0) {
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
  }
  if (haveGocryptfs) run({"fusermount3", "-u", plainView.string()});
  std::error_code ignored;
  fs::remove_all(root, ignored);

  const double largeMiB = static_cast<double>(largeBytes) / kMiB, treeMiB = static_cast<double>(tree.bytes) / kMiB;
  auto rate = [](double mib, double s) { return s > 0 ? mib / s : -1.0; };
  std::printf(
      "%zu MiB file written with fsync, read back cold; %zu files (%.0f MiB) in nested folders created\n"
      "(then syncfs) and read back cold%s\n",
      largeBytes / kMiB, tree.files.size(), treeMiB,
      dropped ? " (kernel caches dropped)" : " (caches NOT dropped: no permission)");
  std::printf("%-14s %12s %12s %14s %14s\n", "", "write MiB/s", "read MiB/s", "tree create/s", "tree read/s");
  auto line = [&](const char* name, const Figures& f) {
    std::printf("%-14s %12.1f %12.1f %14.0f %14.0f\n", name, rate(largeMiB, f.write), rate(largeMiB, f.read),
                rate(static_cast<double>(tree.files.size()), f.treeWrite),
                rate(static_cast<double>(tree.files.size()), f.treeRead));
    if (f.write < 0 || f.read < 0 || f.treeWrite < 0 || f.treeRead < 0) {
      std::printf("  %s: a step failed or read back wrong bytes\n", name);
      ++failures;
    }
  };
  line("plain folder", plainFigures);
  if (haveGocryptfs) line("gocryptfs", gocryptFigures);
  if (haveDrive) line("drive", driveFigures);
  if (haveGocryptfs && haveDrive) {
    auto ratio = [](double reference, double measured) {
      return measured > 0 && reference > 0 ? reference / measured : 0.0;
    };
    std::printf(
        "ratio drive/gocryptfs (throughput): large write %.2f, cold read %.2f, tree create %.2f, tree read %.2f\n",
        ratio(gocryptFigures.write, driveFigures.write), ratio(gocryptFigures.read, driveFigures.read),
        ratio(gocryptFigures.treeWrite, driveFigures.treeWrite), ratio(gocryptFigures.treeRead, driveFigures.treeRead));
  } else {
    std::printf("no ratio: %s\n",
                haveGocryptfs ? "the drive could not be made" : "gocryptfs is not installed or cannot mount");
  }
  return failures == 0 && haveDrive ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("bench_drive_fs: /dev/fuse is missing; nothing measured\n");
    return 0;
  }
  return benchmark(quick);
}
