// Creating a volume-file storage end to end with quorctl against writing the same amount with dd:
//   quorctl - `quorctl create --pin-stdin` against a real driver host in a temporary root: the file
//             filled with pseudo-random bytes and synced, the volume header written by the driver,
//             FAT formatted through the new disk, the drive letter mounted;
//   dd      - `dd of=FILE bs=1M count=N iflag=fullblock conv=fdatasync` reading pseudo-random
//             bytes from a pipe that this program fills with xorshift output; dd runs before and
//             after each quorctl run, and the ratio is of the means.
// The pipe's own rate is measured too, to show it is not what limits dd.
// 1 GiB; --quick 128 MiB.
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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs argv with stdin from `in` (-1: /dev/null) and stdout and stderr to `log`; its exit status,
// or -1.
int runProgram(const std::vector<std::string>& args, int in, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills a pipe with `bytes` of xorshift64* output; the read end goes to a child.
class RandomPipe {
 public:
  explicit RandomPipe(std::uint64_t bytes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd_ = fds[0];
    const int writeEnd = fds[1];
    fcntl(writeEnd, F_SETPIPE_SZ, 1 << 20);
    writer_ = std::thread([writeEnd, bytes] {
      std::vector<std::uint64_t> block(kMiB / 8);
      std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(getpid());
      for (std::uint64_t left = bytes; left > 0;) {
        for (auto& word : block) {
          state ^= state >> 12;
          state ^= state << 25;
          state ^= state >> 27;
          word = state * 0x2545F4914F6CDD1DULL;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
        const char* p = reinterpret_cast<const char*>(block.data());
        for (std::size_t done = 0; done < n;) {
          const ssize_t w = ::write(writeEnd, p + done, n - done);
          if (w <= 0) {
            ::close(writeEnd);
            return;
          }
          done += static_cast<std::size_t>(w);
        }
        left -= n;
      }
      ::close(writeEnd);
    });
  }
  ~RandomPipe() {
    closeRead();
    if (writer_.joinable()) writer_.join();
  }
  int readEnd() const { return readEnd_; }
  void closeRead() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

 private:
  int readEnd_ = -1;
  std::thread writer_;
};

// The pipe drained here: what the source can give dd at most.
double pipeRate(std::uint64_t bytes) {
  RandomPipe source(bytes);
  std::vector<char> sink(kMiB);
  const auto start = Clock::now();
  std::uint64_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::read(source.readEnd(), sink.data(), sink.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return static_cast<double>(got) / kMiB / seconds(start);
}

double timeDd(const fs::path& target, std::uint64_t mib, const std::string& log) {
  RandomPipe source(mib * kMiB);
  const auto start = Clock::now();
  const int status = runProgram({"/bin/dd", "if=/dev/stdin", "of=" + target.string(), "bs=1M",
                                 "count=" + std::to_string(mib), "iflag=fullblock", "conv=fdatasync"},
                                source.readEnd(), log);
  const double elapsed = seconds(start);
  source.closeRead();
  std::error_code ignored;
  fs::remove(target, ignored);
  return status == 0 ? elapsed : -1;
}

class Host {
 public:
  explicit Host(const fs::path& root) : root_(root) {
    const std::string program = QUORVANE_PATH;
    std::vector<std::string> args{program, "--root", root.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root / "host.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until quorctl reaches the host.
  bool ready(const std::string& log) const {
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      if (runProgram({QUORCTL_PATH, "list"}, -1, log) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

double timeQuorctl(const fs::path& target, std::uint64_t mib, const std::string& log) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (::write(fds[1], "2468\n", 5) != 5) return -1;
  ::close(fds[1]);
  const auto start = Clock::now();
  const int status = runProgram(
      {QUORCTL_PATH, "create", "--name", "Bench", "--size", std::to_string(mib) + "M", "--pin-stdin", target.string()},
      fds[0], log);
  const double elapsed = seconds(start);
  ::close(fds[0]);
  std::error_code missing;
  const bool whole = fs::file_size(target, missing) == mib * kMiB && !missing;
  runProgram({QUORCTL_PATH, "remove", "--all"}, -1, log);
  std::error_code ignored;
  fs::remove(target, ignored);
  return status == 0 && whole ? elapsed : -1;
}

int run(bool quick) {
  const std::uint64_t mib = quick ? 128 : 1024;
  char pattern[] = "/var/tmp/quor-bench-quorctl-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  chmod(pattern, 0755);
  setenv("QUORVANE_ROOT", root.c_str(), 1);
  const std::string log = (root / "bench.log").string();

  // dd and quorctl take turns, dd first and last, so that a disk busy with other work for a while
  // weighs on both.
  const int rounds = quick ? 1 : 2;
  std::vector<double> dd, quorctl;
  double source = -1;
  {
    Host host(root);
    if (!host.ready(log)) {
      std::fprintf(stderr, "bench_quorctl_create: the driver host did not start (see %s)\n", log.c_str());
      return 1;
    }
    source = pipeRate(mib * kMiB);
    dd.push_back(timeDd(root / "dd.bin", mib, log));
    for (int i = 0; i < rounds; ++i) {
      quorctl.push_back(timeQuorctl(root / "bench.vol", mib, log));
      dd.push_back(timeDd(root / "dd.bin", mib, log));
    }
  }
  double ddMean = 0, quorctlMean = 0;
  for (double t : dd) ddMean += t / static_cast<double>(dd.size());
  for (double t : quorctl) quorctlMean += t / static_cast<double>(quorctl.size());
  for (double t : dd) {
    if (t <= 0) ddMean = -1;
  }
  for (double t : quorctl) {
    if (t <= 0) quorctlMean = -1;
  }
  if (ddMean <= 0 || quorctlMean <= 0) {
    std::fprintf(stderr, "bench_quorctl_create: a run failed (see %s)\n", log.c_str());
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);

  const double m = static_cast<double>(mib);
  std::printf("storage of %llu MiB in /var/tmp\n", static_cast<unsigned long long>(mib));
  std::printf("  pseudo-random pipe alone (dd's source):        %8.1f MiB/s\n", source);
  for (std::size_t i = 0; i < dd.size(); ++i) {
    std::printf("  dd conv=fdatasync, run %zu:                    %8.3f s %8.1f MiB/s\n", i + 1, dd[i], m / dd[i]);
    if (i < quorctl.size()) {
      std::printf("  quorctl create, run %zu (fill, create, format, letter): %8.3f s %8.1f MiB/s\n", i + 1, quorctl[i],
                  m / quorctl[i]);
    }
  }
  std::printf("mean: dd %.3f s, quorctl create %.3f s\n", ddMean, quorctlMean);
  std::printf("ratio quorctl/dd time: %.2f (target <= 1.5)\n", quorctlMean / ddMean);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  }
  return run(quick);
}
