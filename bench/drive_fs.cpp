// A drive of an opened storage against gocryptfs (an encrypted FUSE file system) and a plain
// folder, in one run on the same disk:
//   drive     - a real driver host and quorctl: `quorctl create` makes the storage and its drive;
//               a cold start is `quorctl remove --all` then `quorctl open` with the PIN;
//   gocryptfs - `gocryptfs -init`, mounted; a cold start is an unmount and a mount again;
//   folder    - a plain folder beside them.
// Each gets: 256 MiB written in 1 MiB pieces and fsynced; the same read back cold (after the cold
// start and, where permitted, the kernel's caches dropped); a tree of 10 000 files of 0-64 KiB in
// nested folders created (each file written and closed, then one syncfs) and read back cold.
// Then a real tree of the machine (/usr/include; --quick: /usr/include/c++) copied in as cp -r
// does it (each file read and written in 128 KiB pieces, then one syncfs), every file of it read
// back cold, and its metadata walked cold as find or ls -lR do (readdir and lstat of every entry).
// Prints MiB/s and files/s for each and the ratios of the drive against gocryptfs and against the
// plain folder (higher is faster).
// --quick: 32 MiB and 1 000 files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Puts up to three file systems through one fixed sequence of timed steps and prints the times as
// rates and ratios. benchmark() builds the test data once in memory, sets up a Target for each
// file system and hands them one after another to measure(), which returns Figures in seconds,
// with -1 for a step that failed or was not reached. Between writing and reading, measure() calls
// the target's restart and then dropCaches(), in that order. Outside programs are started through
// run() and their printed values picked out by valueOf(). Printing starts only after the mounts,
// the host and the working folder have been cleaned up.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Serves both as the unit of the printed figures and as the piece size of the large file's reads
// and writes.
constexpr std::size_t kMiB = 1 << 20;
// Goes to quorctl on standard input both when the storage is created and at each later open, so
// the two uses must agree.
constexpr char kPin[] = "1234";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs argv with `input` on its standard input and its output into `output` (when given).
int run(const std::vector<std::string>& args, const std::string& input = "", std::string* output = nullptr) {
  // Numbers the temporary files. Only the second name increments it, so the input and output file
  // of one call share a number, and the process id keeps two running benchmarks apart.
  static int serial = 0;
  const fs::path in =
      fs::temp_directory_path() / ("quor-bench-fs-in-" + std::to_string(getpid()) + "-" + std::to_string(serial));
  const fs::path out =
      fs::temp_directory_path() / ("quor-bench-fs-out-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in) << input;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the action that opens descriptor 1: standard error then lands in the same file,
  // so error messages reach the caller's output as well.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number instead of setting errno. On an error
  // there is no child, so the wait below is skipped. As the output goes to a file and not a pipe,
  // run() waits only for the child itself, not for background processes that inherited its output.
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
  // -1 stands for a program that did not start or was ended by a signal; otherwise this is its
  // exit code.
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the rest of the first line that starts with the key and a space, or an empty string.
// With key "folder", the line "folder /mnt/q" gives "/mnt/q"; further spaces in the value are
// kept.
std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The mount point is the fifth field of a mountinfo line: "36 35 98:0 / /mnt rw" gives "/mnt". The
// comparison is exact, so a folder passed with a trailing slash does not match.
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

// Looks every 25 ms, up to 400 times, so it gives up after about 10 seconds.
bool waitForMount(const std::string& folder) {
  for (int i = 0; i < 400; ++i) {
    if (isMountPoint(folder)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The sync comes first because the kernel drops only clean pages; data not yet written back would
// stay cached. Writing "3" drops file pages as well as cached directory entries and inodes.
// Returns false without the permission to do so.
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
  // measure() reads this afresh for each step, because restart may have replaced it.
  std::string folder;
  std::function<bool()> restart;  // unmounts and mounts again (the folder may change)
};

// The same seed gives the same bytes, so the buffer that was written also serves as the reference
// when reading back. Only whole groups of 8 bytes are filled: a size of 20 would leave the last 4
// bytes zero.
std::vector<std::uint8_t> pseudoRandom(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> data(size);
  // This xorshift generator never leaves a state of zero; the + 1 makes seed 0 start from 1
  // instead.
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
    // A short write counts as a failure, not as something to continue from.
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) return -1;
  }
  // Both calls lie inside the measured time, and an error reported only at this point turns the
  // result into -1 instead of a misleadingly short time.
  if (fsync(fd) != 0 || ::close(fd) != 0) return -1;
  return seconds(start);
}

double readLarge(const std::string& path, const std::vector<std::uint8_t>& expected) {
  // Allocated before the clock starts, so that only file work and the comparison are timed.
  std::vector<std::uint8_t> buffer(kMiB);
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t at = 0;
  ssize_t n;
  bool same = true;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    // The length is tested before memcmp, so a file longer than expected is never compared past
    // the end of the reference. After the first difference the file is still read to its end, but
    // no longer compared.
    same = same && at + static_cast<std::size_t>(n) <= expected.size() &&
           std::memcmp(buffer.data(), expected.data() + at, static_cast<std::size_t>(n)) == 0;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The length test catches a file that ended early although all the bytes it did return were
  // right.
  return same && at == expected.size() ? seconds(start) : -1;
}

// files[i] and sizes[i] belong together, and the index also fixes the content: file i holds the
// bytes of the pool starting at offset i.
struct Tree {
  std::vector<std::string> files;  // relative paths
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;
};

Tree makeTree(std::size_t count) {
  Tree tree;
  // The fixed seed gives the same sizes in each run with the same count.
  std::mt19937 random(3);
  for (std::size_t i = 0; i < count; ++i) {
    // Folders of 10 files, ten to a parent, three levels: a/b/c/file.
    const std::size_t folder = i / 10;
    // File 1234 is in folder 123 and so becomes "t1/s2/d3/file 1234.dat".
    std::string path = "t" + std::to_string(folder / 100) + "/s" + std::to_string(folder / 10 % 10) + "/d" +
                       std::to_string(folder % 10) + "/file " + std::to_string(i) + ".dat";
    tree.files.push_back(path);
    // Sizes run from 0 to 65536 inclusive, so empty files are possible.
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
    // Ten consecutive files share a folder, so it is created only before the first of them. An
    // error here is ignored because the open below then fails.
    if (i % 10 == 0) fs::create_directories(path.parent_path(), ignored);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Starting each file one byte further into the pool gives neighbouring files different content
    // without a buffer for each. The pool must therefore hold the file count plus the largest file
    // size.
    if (::write(fd, pool.data() + i, tree.sizes[i]) != static_cast<ssize_t>(tree.sizes[i])) return -1;
    if (::close(fd) != 0) return -1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushes the whole file system that holds root, so the time includes writing back data that the
  // closes above left in the cache.
  if (fd < 0 || syncfs(fd) != 0) return -1;
  ::close(fd);
  return seconds(start);
}

double readTree(const std::string& root, const Tree& tree, const std::vector<std::uint8_t>& pool) {
  // One byte more than the largest file, so that a single read also exposes a file that has grown:
  // 65536 expected bytes plus one extra return 65537.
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

// A tree of the machine, as the drive can hold it: symbolic links and names that differ from an
// earlier one of the same folder only in case (FAT holds one of them) are left out, for every target.
struct SourceTree {
  fs::path root;
  std::vector<fs::path> folders;  // relative, parents first
  std::vector<fs::path> files;    // relative
  // Parallel to files. readSource() checks the copies against these sizes.
  std::vector<std::uintmax_t> sizes;
  std::uintmax_t bytes = 0;
};

std::string lowered(std::string text) {
  // The cast matters because std::tolower is undefined for negative values, which bytes above 127
  // have where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Walks depth first and adds to the tree's lists. The set of taken names is local to each call, so
// names collide only within one folder.
void listSource(SourceTree& tree, const fs::path& relative) {
  std::set<std::string> taken;
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  // A folder that cannot be opened yields no entries and is treated as empty.
  for (const auto& entry : fs::directory_iterator(tree.root / relative, error)) entries.push_back(entry);
  // Makes the choice between colliding names independent of the directory's own order: of "Foo.h"
  // and "foo.h", the first sorts earlier and is kept.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // Does not follow links, so a symbolic link is neither a folder nor a regular file here,
    // matches neither branch below and cannot lead the recursion in circles.
    const fs::file_status status = entry.symlink_status();
    if (!taken.insert(lowered(entry.path().filename().string())).second) continue;
    const fs::path child = relative / entry.path().filename();
    if (fs::is_directory(status)) {
      // Added before descending, which puts parents ahead of their children; copySource() relies
      // on that for its plain mkdir calls.
      tree.folders.push_back(child);
      listSource(tree, child);
    } else if (fs::is_regular_file(status) && ::access(entry.path().c_str(), R_OK) == 0) {
      // Files this user cannot read are left out, since a single failed open would make
      // copySource() give up the whole copy.
      tree.files.push_back(child);
      tree.sizes.push_back(entry.file_size());
      tree.bytes += tree.sizes.back();
    }
  }
}

SourceTree sourceTree(const fs::path& root) {
  SourceTree tree;
  tree.root = root;
  // The empty relative path stands for the root itself, which is not entered in the folder list.
  listSource(tree, {});
  return tree;
}

bool copyFile(const fs::path& from, const fs::path& to, std::vector<char>& buffer) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the target could not be created, the loop is skipped but the source is still closed.
  bool ok = out >= 0;
  while (ok) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      // Zero is the end of the file and a success; a negative count is a read error.
      ok = n == 0;
      break;
    }
    ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

double copySource(const SourceTree& tree, const fs::path& to) {
  std::vector<char> buffer(128 * 1024);
  const auto start = Clock::now();
  // Fails if the folder already exists, so a copy needs a target where none has been made before.
  if (::mkdir(to.c_str(), 0700) != 0) return -1;
  for (const auto& folder : tree.folders) {
    if (::mkdir((to / folder).c_str(), 0700) != 0) return -1;
  }
  for (const auto& file : tree.files) {
    if (!copyFile(tree.root / file, to / file, buffer)) return -1;
  }
  // As in writeTree(), the flush of the whole file system belongs to the measured time.
  int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) return -1;
  ::close(fd);
  return seconds(start);
}

double readSource(const SourceTree& tree, const fs::path& at) {
  std::vector<char> buffer(128 * 1024);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    int fd = ::open((at / tree.files[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::uintmax_t total = 0;
    // Declared outside the loop so that the check after it can tell a read error (-1) from the end
    // of the file (0).
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::uintmax_t>(n);
    ::close(fd);
    // Only the length is compared with the source, not the content.
    if (n < 0 || total != tree.sizes[i]) return -1;
  }
  return seconds(start);
}

// Every entry listed and its status taken without following links, as `ls -lR` and `find -ls` do.
double walkSource(const SourceTree& tree, const fs::path& at) {
  const auto start = Clock::now();
  std::size_t folders = 0, files = 0;
  std::error_code error;
  // The iterator does not descend through symbolic links and does not return the starting folder,
  // which the source's folder list omits too, so the counts below are comparable. A failed
  // increment sets error and ends the loop.
  for (auto it = fs::recursive_directory_iterator(at, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return -1;
    (S_ISDIR(st.st_mode) ? folders : files) += 1;
  }
  // A missing or additional entry makes the walk count as failed, so a listing that ended early
  // cannot pass for a fast one.
  if (error || folders != tree.folders.size() || files != tree.files.size()) return -1;
  return seconds(start);
}

// All values are seconds. The initial -1 remains for steps that were not run, and the output code
// takes negative values as failures.
struct Figures {
  double write = -1, read = -1, treeWrite = -1, treeRead = -1;
  double copy = -1, copyRead = -1, walk = -1;
};

// Runs the steps in a fixed order, as each read needs what an earlier step wrote. If a restart
// fails, it returns at once and the remaining figures stay at -1.
Figures measure(Target& target, const std::vector<std::uint8_t>& large, const Tree& tree,
                const std::vector<std::uint8_t>& pool, const SourceTree& source, bool* dropped) {
  Figures f;
  f.write = writeLarge(target.folder + "/large.bin", large);
  f.treeWrite = writeTree(target.folder + "/tree", tree, pool);
  // Remounting alone can leave the underlying files in the kernel's cache, so the caches are
  // dropped after it. In the line that does so, dropCaches() stands on the left of the && so that
  // it runs even when an earlier drop has failed.
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.read = readLarge(target.folder + "/large.bin", large);
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.treeRead = readTree(target.folder + "/tree", tree, pool);
  // Timed with the reading of the source files included. The cache drop before the tree read,
  // where permitted, makes those reads start cold for each target.
  f.copy = copySource(source, target.folder + "/copy");
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.copyRead = readSource(source, target.folder + "/copy");
  // The reads just made have filled the caches with the names and attributes that the walk asks
  // for, so it needs a cold start of its own.
  if (!target.restart()) return f;
  *dropped = dropCaches() && *dropped;
  f.walk = walkSource(source, target.folder + "/copy");
  return f;
}

int benchmark(bool quick) {
  const std::size_t largeBytes = (quick ? 32 : 256) * kMiB;
  const std::size_t fileCount = quick ? 1000 : 10000;
  char pattern[] = "/var/tmp/quor-bench-fs-XXXXXX";
  // Replaces the X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const Tree tree = makeTree(fileCount);
  const SourceTree source = sourceTree(quick ? "/usr/include/c++" : "/usr/include");
  const std::vector<std::uint8_t> large = pseudoRandom(largeBytes, 1);
  // The last file starts at offset fileCount - 1 and takes at most 65536 bytes: with 1000 files
  // that ends at 66535, within the 66544 bytes allocated.
  const std::vector<std::uint8_t> pool = pseudoRandom(fileCount + 64 * 1024 + 8, 2);
  // Adds 8 KiB for each file and folder to the data itself, then a fifth on top and 64 MiB. The
  // division comes first and drops fractions: a sum of 100 MiB gives 100 * 12 / 10 + 64 = 184.
  const std::size_t storageMiB = (largeBytes + tree.bytes + tree.files.size() * 8192 + source.bytes +
                                  (source.files.size() + source.folders.size()) * 8192) /
                                     kMiB * 12 / 10 +
                                 64;
  int failures = 0;
  // Stays true only if each drop for each target worked; it selects the wording of the printed
  // heading.
  bool dropped = true;

  // The plain folder.
  fs::create_directories(root / "plain");
  // There is nothing to remount here, so only dropping the caches can make its reads cold.
  Target folder{"plain folder", (root / "plain").string(), [] { return true; }};

  // gocryptfs, its password from a file.
  const fs::path cipher = root / "gocryptfs.cipher", plainView = root / "gocryptfs.plain";
  fs::create_directories(cipher);
  fs::create_directories(plainView);
  std::ofstream(root / "gocryptfs.pass") << "bench password\n";
  const std::string passfile = "-passfile=" + (root / "gocryptfs.pass").string();
  // The encrypted folder must be initialised before it can be mounted. If either step fails, or
  // the program is not found, gocryptfs is left out of the measurements.
  bool haveGocryptfs = run({"gocryptfs", "-init", "-q", passfile, cipher.string()}) == 0 &&
                       run({"gocryptfs", "-q", passfile, cipher.string(), plainView.string()}) == 0;
  // Mounts the same encrypted folder at the same place again, so the target's folder does not
  // change.
  Target gocrypt{"gocryptfs", plainView.string(), [&] {
                   return run({"fusermount3", "-u", plainView.string()}) == 0 &&
                          run({"gocryptfs", "-q", passfile, cipher.string(), plainView.string()}) == 0;
                 }};

  // The drive: a host of its own and quorctl.
  const fs::path hostRoot = root / "host";
  fs::create_directories(hostRoot);
  // Set before the host and quorctl are started, because both receive this process's environment.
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
    // Waits up to 10 seconds for the host's socket to appear. Running out of time is not handled
    // here; the create command below then decides whether there is a drive.
    for (int i = 0; i < 200 && !fs::exists(hostRoot / "run" / "quorvane.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const fs::path container = root / "storage.vol";
  std::string output;
  // The && also fixes the order: the folder is taken from output only after run() has filled it.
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
        // The new folder is stored before waiting, since the drive may come back under another
        // path and the next step reads it from the target.
        drive.folder = valueOf(opened, "folder");
        return waitForMount(drive.folder);
      }};

  // The targets are measured one at a time, so they do not compete for the disk. One that is
  // skipped keeps its -1 figures.
  Figures plainFigures = measure(folder, large, tree, pool, source, &dropped);
  Figures gocryptFigures, driveFigures;
  if (haveGocryptfs) gocryptFigures = measure(gocrypt, large, tree, pool, source, &dropped);
  if (haveDrive) driveFigures = measure(drive, large, tree, pool, source, &dropped);

  // Drives and mounts have to be gone before the working folder is deleted, and the drive is
  // removed while its host is still running.
  if (haveDrive) run({QUORCTL_PATH, "remove", "--all"});
  if (host > 0) {
    kill(host, SIGTERM);
    int status = 0;
    // Waits for the host to end, so that it no longer uses files in the folder about to be
    // removed.
    waitpid(host, &status, 0);
  }
  if (haveGocryptfs) run({"fusermount3", "-u", plainView.string()});
  std::error_code ignored;
  fs::remove_all(root, ignored);

  const double largeMiB = static_cast<double>(largeBytes) / kMiB, treeMiB = static_cast<double>(tree.bytes) / kMiB;
  // Passes a failed step on as -1 instead of dividing by a negative time.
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
    // Adds one failure per target however many of its steps failed; sourceLine() does the same for
    // the copied tree.
    if (f.write < 0 || f.read < 0 || f.treeWrite < 0 || f.treeRead < 0) {
      std::printf("  %s: a step failed or read back wrong bytes\n", name);
      ++failures;
    }
  };
  line("plain folder", plainFigures);
  if (haveGocryptfs) line("gocryptfs", gocryptFigures);
  if (haveDrive) line("drive", driveFigures);

  const double sourceMiB = static_cast<double>(source.bytes) / kMiB;
  std::printf("\n%s: %zu files and %zu folders (%.0f MiB) copied in (then syncfs), read back cold, walked cold\n",
              source.root.c_str(), source.files.size(), source.folders.size(), sourceMiB);
  std::printf("%-14s %12s %14s %14s\n", "", "copy s", "cold read s", "walk s");
  auto sourceLine = [&](const char* name, const Figures& f) {
    std::printf("%-14s %12.2f %14.2f %14.2f\n", name, f.copy, f.copyRead, f.walk);
    if (f.copy < 0 || f.copyRead < 0 || f.walk < 0) {
      std::printf("  %s: a step of the copied tree failed or read back wrong sizes\n", name);
      ++failures;
    }
  };
  sourceLine("plain folder", plainFigures);
  if (haveGocryptfs) sourceLine("gocryptfs", gocryptFigures);
  if (haveDrive) sourceLine("drive", driveFigures);

  // Throughput of the drive over the reference's (times: the reference's over the drive's).
  auto ratio = [](double referenceSeconds, double driveSeconds) {
    // Both sides did the same work, so the inverse ratio of the times is the ratio of the
    // throughputs: 4 s for the reference against 8 s for the drive gives 0.50. If either time is
    // missing, the result is 0.
    return driveSeconds > 0 && referenceSeconds > 0 ? referenceSeconds / driveSeconds : 0.0;
  };
  auto ratios = [&](const char* against, const Figures& r) {
    std::printf(
        "ratio drive/%s (throughput): large write %.2f, cold read %.2f, tree create %.2f, tree read %.2f, "
        "copy + sync %.2f, copy cold read %.2f, copy walk %.2f\n",
        against, ratio(r.write, driveFigures.write), ratio(r.read, driveFigures.read),
        ratio(r.treeWrite, driveFigures.treeWrite), ratio(r.treeRead, driveFigures.treeRead),
        ratio(r.copy, driveFigures.copy), ratio(r.copyRead, driveFigures.copyRead), ratio(r.walk, driveFigures.walk));
  };
  if (haveDrive) ratios("plain folder", plainFigures);
  if (haveGocryptfs && haveDrive) {
    ratios("gocryptfs", gocryptFigures);
  } else {
    // When both are missing, the message names gocryptfs.
    std::printf("no ratio against gocryptfs: %s\n",
                haveGocryptfs ? "the drive could not be made" : "gocryptfs is not installed or cannot mount");
  }
  // A missing gocryptfs is no failure, but without a drive the exit status is 1 even if the other
  // targets passed.
  return failures == 0 && haveDrive ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("bench_drive_fs: /dev/fuse is missing; nothing measured\n");
    // Exits with 0, so a machine without access to FUSE does not count as a failed run.
    return 0;
  }
  return benchmark(quick);
}
