// Load on one real driver host: 16 storages open at once, 8 processes doing random reads and
// writes through drive files and disk exports, every byte checked against what each process
// wrote, while the host's resident size and descriptor count are sampled (printed every 10 s).
// QUOR_LOAD_SECONDS sets the duration (default 20), QUOR_LOAD_SEED the seed; both are printed with
// the figures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int sh(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

constexpr std::size_t kRegion = 512 * 1024;  // what each process owns on each storage
constexpr off_t kExportOffset = 1 << 20;     // past the FAT of a 4 MiB volume: free clusters
constexpr std::size_t kBlock = 4096;

// What one process works on: a drive file or a disk export at an offset, and where its copy of the
// bytes and its counts go at the end.
struct Target {
  std::string path;
  off_t offset;
  std::string model;
  std::string tally;
};

// One process's work on its targets: random writes of whole blocks and random reads checked
// against its own copy of each. The exit code is the number of mismatches seen (capped), 100 for
// an I/O failure.
int work(const std::vector<Target>& targets, unsigned seed, std::chrono::steady_clock::time_point until) {
  std::mt19937 random(seed);
  struct Open {
    int fd;
    std::vector<char> mine;
    long writes = 0, reads = 0, mismatches = 0;
  };
  std::vector<Open> open;
  for (const Target& t : targets) {
    Open o{::open(t.path.c_str(), O_RDWR | O_CLOEXEC), std::vector<char>(kRegion)};
    if (o.fd < 0) return 100;
    for (char& c : o.mine) c = static_cast<char>(random());
    if (pwrite(o.fd, o.mine.data(), kRegion, t.offset) != static_cast<ssize_t>(kRegion) || fsync(o.fd) != 0) return 100;
    open.push_back(std::move(o));
  }
  std::vector<char> buffer(kRegion);
  long mismatches = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t which = random() % open.size();
    Open& o = open[which];
    const off_t offset = targets[which].offset;
    const std::size_t first = random() % (kRegion / kBlock);
    const std::size_t count = 1 + random() % std::min<std::size_t>(16, kRegion / kBlock - first);
    const std::size_t at = first * kBlock, size = count * kBlock;
    if (random() % 2 == 0) {
      for (std::size_t i = 0; i < size; ++i) o.mine[at + i] = static_cast<char>(random());
      if (pwrite(o.fd, o.mine.data() + at, size, offset + static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
        return 100;
      }
      if (random() % 8 == 0 && fsync(o.fd) != 0) return 100;
      ++o.writes;
    } else {
      if (pread(o.fd, buffer.data(), size, offset + static_cast<off_t>(at)) != static_cast<ssize_t>(size)) return 100;
      if (std::memcmp(buffer.data(), o.mine.data() + at, size) != 0) ++o.mismatches;
      ++o.reads;
    }
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (fsync(open[i].fd) != 0) return 100;
    ::close(open[i].fd);
    std::ofstream(targets[i].model, std::ios::binary).write(open[i].mine.data(), static_cast<std::streamsize>(kRegion));
    std::ofstream(targets[i].tally) << open[i].writes << " " << open[i].reads << " " << open[i].mismatches << "\n";
    mismatches += open[i].mismatches;
  }
  return static_cast<int>(std::min<long>(mismatches, 99));
}

TEST(LoadTest, SixteenStoragesUnderEightProcessesKeepEveryByteAndTheHostSteady) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: drives cannot be mounted here";
  const char* secondsText = std::getenv("QUOR_LOAD_SECONDS");
  const char* seedText = std::getenv("QUOR_LOAD_SEED");
  const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 20;
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                            : static_cast<unsigned>(std::random_device{}());
  std::printf("load test: %d s, QUOR_LOAD_SEED=%u\n", seconds, seed);
  char pattern[] = "/tmp/quor-load-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path base = pattern, root = base / "root";
  fs::create_directories(root);

  pid_t host = -1;
  {
    std::string program = QUORVANE_PATH, rootText = root.string();
    std::vector<char*> argv{program.data(), const_cast<char*>("--root"), rootText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (base / "host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  struct Cleanup {
    fs::path base;
    pid_t host;
    ~Cleanup() {
      sh("QUORVANE_ROOT='" + (base / "root").string() + "' " + QUORCTL_PATH + " remove --all --force >/dev/null 2>&1");
      kill(host, SIGTERM);
      waitpid(host, nullptr, 0);
      std::error_code ignored;
      fs::remove_all(base, ignored);
    }
  } cleanup{base, host};
  for (int i = 0; i < 200 && !fs::exists(root / "run" / "quorvane.sock"); ++i) std::this_thread::sleep_for(50ms);
  auto quorctl = [&](const std::string& arguments, int* code) {
    std::ofstream(base / "stdin") << "1234\n";
    *code = sh("QUORVANE_ROOT='" + root.string() + "' " + QUORCTL_PATH + " " + arguments + " <'" +
               (base / "stdin").string() + "' >'" + (base / "stdout").string() + "' 2>&1");
    return slurp(base / "stdout");
  };

  constexpr int kStorages = 16, kProcesses = 8;
  std::vector<std::string> targets;  // even: a drive file, odd: a disk export
  for (int s = 0; s < kStorages; ++s) {
    int code = 0;
    const std::string container = (base / ("load" + std::to_string(s) + ".vol")).string();
    const std::string output =
        quorctl("create --name Load" + std::to_string(s) + " --size 4M --pin-stdin '" + container + "'", &code);
    ASSERT_EQ(code, 0) << output;
    if (s % 2 == 0) {
      targets.push_back(valueOf(output, "folder") + "/load.bin");
      std::ofstream(targets.back());
    } else {
      targets.push_back((root / "run" / "disks" / ("QuorvaneDisk" + valueOf(output, "disk"))).string());
    }
  }
  const long rssStart = residentKiB(host), fdStart = descriptors(host);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> workers;
  for (int p = 0; p < kProcesses; ++p) {
    // Each process takes one drive file and one disk export.
    std::vector<Target> mine;
    for (int s : {2 * p, 2 * p + 1}) {
      mine.push_back({targets[s], s % 2 == 0 ? 0 : kExportOffset, (base / ("model" + std::to_string(s))).string(),
                      (base / ("tally" + std::to_string(s))).string()});
    }
    const pid_t child = fork();
    if (child == 0) _exit(work(mine, seed + static_cast<unsigned>(p), until));
    workers.push_back(child);
  }
  // The resident size every 10 s, so that a curve shows whether it levels off or keeps growing.
  const auto started = std::chrono::steady_clock::now();
  long rssMiddle = -1, fdMiddle = -1;
  for (int elapsed = 0; std::chrono::steady_clock::now() < until;) {
    const auto next = std::min(until, started + std::chrono::seconds(elapsed + 10));
    if (rssMiddle < 0 && next >= started + std::chrono::seconds(seconds) / 2) {
      std::this_thread::sleep_until(started + std::chrono::seconds(seconds) / 2);
      rssMiddle = residentKiB(host);
      fdMiddle = descriptors(host);
    }
    std::this_thread::sleep_until(next);
    elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(next - started).count());
    std::printf("load test: %4d s host VmRSS %ld KiB, descriptors %ld\n", elapsed, residentKiB(host),
                descriptors(host));
    std::fflush(stdout);
  }
  int failures = 0;
  for (pid_t worker : workers) {
    int status = 0;
    waitpid(worker, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  const long rssEnd = residentKiB(host), fdEnd = descriptors(host);
  long writes = 0, reads = 0, mismatches = 0;
  for (int s = 0; s < kStorages; ++s) {
    std::istringstream tally(slurp(base / ("tally" + std::to_string(s))));
    long w = 0, r = 0, m = 0;
    EXPECT_TRUE(tally >> w >> r >> m) << "process on storage " << s << " did not finish";
    writes += w;
    reads += r;
    mismatches += m;
  }
  EXPECT_EQ(failures, 0);

  // Every storage opened afresh: what each process last wrote is what the container holds.
  int code = 0;
  quorctl("remove --all", &code);
  ASSERT_EQ(code, 0);
  long afterReopen = 0;
  for (int s = 0; s < kStorages; ++s) {
    const std::string output =
        quorctl("open --readonly --pin-stdin '" + (base / ("load" + std::to_string(s) + ".vol")).string() + "'", &code);
    ASSERT_EQ(code, 0) << output;
    std::string now;
    if (s % 2 == 0) {
      now = slurp(valueOf(output, "folder") + "/load.bin");
    } else {
      now = slurp(root / "run" / "disks" / ("QuorvaneDisk" + valueOf(output, "disk"))).substr(kExportOffset, kRegion);
    }
    if (now != slurp(base / ("model" + std::to_string(s)))) ++afterReopen;
    quorctl("remove " + valueOf(output, "disk"), &code);
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(afterReopen, 0) << "storages whose contents differ from what was written";
  std::printf(
      "load test: %d storages, %d processes, %ld writes, %ld reads, %ld mismatches, %ld storages differing "
      "after reopening; host VmRSS %ld / %ld / %ld KiB and descriptors %ld / %ld / %ld at start / middle / end\n",
      kStorages, kProcesses, writes, reads, mismatches, afterReopen, rssStart, rssMiddle, rssEnd, fdStart, fdMiddle,
      fdEnd);
  // Descriptors: the same storages are open at start and end. A few come and go with the client
  // connections of the moment; a leak per operation would show in the thousands.
  EXPECT_LE(fdEnd, fdStart + 8);
}

}  // namespace
