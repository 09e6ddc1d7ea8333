// Who may use a driver host: a host of an ordinary user serves that user alone, and under the
// machine's root host one user cannot reach another user's disks or drives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../client/real_host.h"
#include "../host/raw_client.h"
#include "protocol/driver_requests.h"
#include "protocol/ntstatus.h"
#include "base/byte_order.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/win_error.h"

namespace {

namespace fs = std::filesystem;
using quor::client::test::RealHost;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  // Runs a shell command line's program as this account.
  std::string runAs() const {
    return "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --init-groups ";
  }
};

// A plain account, made with useradd the first time and reused after.
std::optional<Account> account(const std::string& name) {
  if (getpwnam(name.c_str()) == nullptr) {
    std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str());
  }
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs quorctl with `input` on its standard input; `prefix` goes before the program on the shell's
// command line. The shell (root) makes the files of the standard streams in `io`.
Outcome quorctl(const fs::path& io, const std::string& arguments, const std::string& input, const std::string& prefix) {
  std::ofstream(io / "stdin") << input;
  const std::string command = prefix + QUORCTL_PATH + " " + arguments + " <'" + (io / "stdin").string() + "' >'" +
                              (io / "stdout").string() + "' 2>'" + (io / "stderr").string() + "'";
  const int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(io / "stdout"), slurp(io / "stderr")};
}

// Runs `body` in a child process that has become `user`; its result is the child's exit code, so
// each step of the body reports a code of its own.
int asUser(const Account& user, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The errno of connecting to the socket at `path`, 0 when the connection was made.
int connectError(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int error = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// The errno of opening `path` for reading (a folder as a folder), 0 when it opened.
int openError(const std::string& path, int flags = O_RDONLY) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

std::size_t procEntries(pid_t pid, const char* what) {
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / what;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

constexpr char kControlPath[] = "\\\\.\\QuorvaneCtl";

// The number of disks the driver at `socket` has, as its list tells it; -1 when it cannot be asked.
long diskCount(const std::string& socket) {
  std::unique_ptr<quor::platform::DeviceHandle> control;
  if (quor::platform::DeviceHandle::open(kControlPath, socket, &control) != 0) return -1;
  std::uint8_t list[16] = {};
  const auto result = control->deviceIoControl(quor::driver::IOCTL_CTL_LIST_DISKS, {}, list);
  if (!result.succeeded() && result.error != quor::platform::ERROR_MORE_DATA) return -1;
  return quor::base::loadLe<std::uint32_t>(list);
}

// A driver host run by an ordinary user with --root, as that user would start it.
class UserHost {
 public:
  UserHost(const Account& owner, const fs::path& base, const std::vector<std::string>& options = {})
      : root_(base / "root"), log_(base / "host.log") {
    fs::create_directories(root_ / "files");
    for (const fs::path& p : {root_, root_ / "files"}) {
      chown(p.c_str(), owner.uid, owner.gid);
      chmod(p.c_str(), 0755);
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> words{"setpriv",
                                     "--reuid=" + std::to_string(owner.uid),
                                     "--regid=" + std::to_string(owner.gid),
                                     "--init-groups",
                                     QUORVANE_PATH,
                                     "--root",
                                     root_.string()};
      words.insert(words.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv("/usr/bin/setpriv", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 400 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~UserHost() { stop(SIGTERM); }
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string socket() const { return (root_ / "run" / "quorvane.sock").string(); }
  std::string environment() const { return "QUORVANE_ROOT='" + root_.string() + "' "; }
  const fs::path& root() const { return root_; }
  std::string log() const { return slurp(log_); }
  pid_t pid() const { return pid_; }

 private:
  fs::path root_;
  fs::path log_;
  pid_t pid_ = -1;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create and become other users";
    auto a = account("quoraccessa");
    auto b = account("quoraccessb");
    ASSERT_TRUE(a && b) << "useradd failed";
    owner = *a;
    stranger = *b;
    char pattern[] = "/tmp/quor-access-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    chmod(pattern, 0755);
    fs::create_directories(base / "io");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  Account owner, stranger;
  fs::path base;
};

TEST_F(AccessTest, AHostOfOneUserRefusesEveryoneElseAndTheirRequestsChangeNothing) {
  const fs::path io = base / "io";
  UserHost host(owner, base);
  ASSERT_TRUE(fs::exists(host.socket())) << "the user's host did not start\n" << host.log();
  const std::string asOwner = host.environment() + owner.runAs();
  const std::string asStranger = host.environment() + stranger.runAs();

  const std::string box = (host.root() / "files" / "box.vol").string();
  const Outcome created = quorctl(io, "create --name Secret --size 2M --pin-stdin '" + box + "'", "2468\n", asOwner);
  ASSERT_EQ(created.status, 0) << created.err << host.log();
  ASSERT_EQ(quorctl(io, "remove --all", "", asOwner).status, 0);
  ASSERT_EQ(chmod(box.c_str(), 0600), 0);
  const std::string before = slurp(box);

  struct stat info {};
  ASSERT_EQ(stat((host.root() / "run").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, owner.uid);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(host.socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The stranger through quorctl, and root, whom the folder does not stop but the host does.
  for (const std::string& who : {asStranger, host.environment()}) {
    for (const auto& [arguments, input] : {std::pair<std::string, std::string>{"info '" + box + "'", ""},
                                           {"open --pin-stdin '" + box + "'", "2468\n"}}) {
      const Outcome run = quorctl(io, arguments, input, who);
      EXPECT_EQ(run.status, 1) << who << arguments << "\n" << run.out << run.err;
      EXPECT_NE(run.err.find("Access is denied. The Quorvane driver at " + host.socket() + " does not serve this user"),
                std::string::npos)
          << who << arguments << "\n"
          << run.err;
      EXPECT_EQ(run.out.find("Secret"), std::string::npos) << run.out;
    }
  }

  // The stranger can neither connect nor look into the runtime folder.
  const std::string socket = host.socket(), runtime = (host.root() / "run").string();
  EXPECT_EQ(asUser(stranger, [&] { return connectError(socket) == EACCES ? 0 : 1; }), 0);
  EXPECT_EQ(asUser(stranger, [&] { return openError(runtime, O_DIRECTORY) == EACCES ? 0 : 1; }), 0);

  // A peer of another user gets the refusal and then the end of the connection, whatever it sends.
  quor::host::test::RawClient raw(host.socket());
  ASSERT_TRUE(raw.connected());
  raw.send(quor::wire::Type::Open, 1, {'\\', '\\', '.', '\\', 'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 'C', 't', 'l'});
  const auto refusal = raw.receive();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, quor::wire::Type::Refused);
  ASSERT_EQ(refusal->payload.size(), 4u);
  EXPECT_EQ(quor::base::loadLe<std::uint32_t>(refusal->payload.data()), quor::kernel::STATUS_ACCESS_DENIED);
  EXPECT_TRUE(raw.closedByHost());
  EXPECT_NE(host.log().find("quorvane: refused process"), std::string::npos) << host.log();

  EXPECT_TRUE(slurp(box) == before) << "the container changed";

  // The host's own user is served.
  const Outcome described = quorctl(io, "info '" + box + "'", "", asOwner);
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_NE(described.out.find("name\tSecret"), std::string::npos) << described.out;
  const Outcome opened = quorctl(io, "open --pin-stdin '" + box + "'", "2468\n", asOwner);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(quorctl(io, "remove --all", "", asOwner).status, 0);
}

// The root host serves every user, each with their own rights: another user's disk export, drive
// folder, drive paths and disk stay out of reach.
TEST_F(AccessTest, UnderTheRootHostOneUserCannotReachAnotherUsersDiskOrDrive) {
  RealHost& host = RealHost::instance();
  const fs::path io = base / "io";
  const fs::path home = base / "owner";
  fs::create_directories(home);
  chown(home.c_str(), owner.uid, owner.gid);
  chmod(home.c_str(), 0700);
  const std::string box = (home / "box.vol").string();

  const Outcome created =
      quorctl(io, "create --name Private --size 2M --pin-stdin '" + box + "'", "1357\n", owner.runAs());
  ASSERT_EQ(created.status, 0) << created.err;
  const auto at = created.out.find("disk ");
  ASSERT_NE(at, std::string::npos) << created.out;
  const std::string number = std::to_string(std::stoull(created.out.substr(at + 5)));
  const auto letterAt = created.out.find("drive ");
  ASSERT_NE(letterAt, std::string::npos) << created.out;
  const char letter = created.out[letterAt + 6];

  const fs::path runtime = host.root() / "run";
  const std::string exported = (runtime / "disks" / ("QuorvaneDisk" + number)).string();
  const std::string folder = (runtime / "drives" / std::string(1, letter)).string();
  struct stat info {
  }, parent{};
  ASSERT_EQ(stat(exported.c_str(), &info), 0) << exported;
  EXPECT_EQ(info.st_uid, owner.uid);
  // The drive's file system itself answers for the folder, not the folder it covers.
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  ASSERT_EQ(stat((runtime / "drives").c_str(), &parent), 0);
  ASSERT_NE(info.st_dev, parent.st_dev) << "the drive is not mounted";
  EXPECT_EQ(info.st_uid, owner.uid);

  // The owner reaches their own export; the stranger reaches neither it nor the drive.
  EXPECT_EQ(asUser(owner, [&] { return openError(exported); }), 0);
  EXPECT_EQ(asUser(stranger, [&] { return openError(exported) == EACCES ? 0 : 1; }), 0);
  EXPECT_EQ(asUser(stranger, [&] { return openError(folder, O_DIRECTORY) == EACCES ? 0 : 1; }), 0);

  const Outcome removal = quorctl(io, "remove " + number, "", stranger.runAs());
  EXPECT_EQ(removal.status, 1) << removal.out << removal.err;
  EXPECT_NE(removal.err.find("Access is denied."), std::string::npos) << removal.err;
  const Outcome described = quorctl(io, "info '" + box + "'", "", stranger.runAs());
  EXPECT_EQ(described.status, 1) << described.out;
  EXPECT_EQ(described.out.find("Private"), std::string::npos) << described.out;
  // Nor through the owner's drive by its letter: the host opens the path with the stranger's rights.
  ASSERT_EQ(std::system((owner.runAs() + "/bin/sh -c 'echo note > " + folder + "/note.txt'").c_str()), 0);
  const Outcome throughDrive = quorctl(io, std::string("info '") + letter + ":\\note.txt'", "", stranger.runAs());
  EXPECT_EQ(throughDrive.status, 1) << throughDrive.out;
  EXPECT_NE(throughDrive.err.find("Access is denied."), std::string::npos) << throughDrive.err;

  EXPECT_EQ(quorctl(io, "remove " + number, "", owner.runAs()).status, 0);
}

// A host that dies leaves its drives' FUSE mounts dead; once they are detached, the folder
// underneath must not take the user's writes, which would land unencrypted in the runtime folder.
TEST_F(AccessTest, AFolderUncoveredByAKilledHostTakesNoPlainFiles) {
  const fs::path io = base / "io";
  // A root host of the test's own, which it may kill, serving the owner.
  UserHost host(Account{0, 0}, base);
  ASSERT_TRUE(fs::exists(host.socket())) << "the host did not start\n" << host.log();
  chmod((host.root() / "files").c_str(), 0777);
  const std::string box = (host.root() / "files" / "box.vol").string();
  const Outcome created = quorctl(io, "create --name Crashed --size 2M --pin-stdin '" + box + "'", "2468\n",
                                  host.environment() + owner.runAs());
  ASSERT_EQ(created.status, 0) << created.err << host.log();
  const auto at = created.out.find("folder ");
  ASSERT_NE(at, std::string::npos) << created.out;
  const std::string folder = created.out.substr(at + 7, created.out.find('\n', at) - at - 7);
  ASSERT_EQ(asUser(owner, [&] { return openError(folder + "/saved.txt", O_WRONLY | O_CREAT); }), 0);

  host.stop(SIGKILL);
  std::system(("umount -l '" + folder + "' >/dev/null 2>&1; umount -l '" + (host.root() / "run" / "disks").string() +
               "'/* >/dev/null 2>&1")
                  .c_str());
  struct stat uncovered {
  }, parent{};
  ASSERT_EQ(stat(folder.c_str(), &uncovered), 0);
  ASSERT_EQ(stat((host.root() / "run" / "drives").c_str(), &parent), 0);
  ASSERT_EQ(uncovered.st_dev, parent.st_dev) << "the dead drive is still mounted";
  EXPECT_EQ(asUser(owner, [&] { return openError(folder + "/after.txt", O_WRONLY | O_CREAT) == EACCES ? 0 : 1; }), 0);
  EXPECT_EQ(asUser(owner, [&] { return mkdir((folder + "/sub").c_str(), 0700) == -1 && errno == EACCES ? 0 : 1; }), 0);
  EXPECT_FALSE(fs::exists(folder + "/after.txt"));
  std::system(("umount -l '" + (host.root() / "run" / "drives").string() + "'/* >/dev/null 2>&1").c_str());
}

// Everything a second account can try against the first user's storage under the root host, one
// attempt per row: each must be refused, and the tally (attempts, refusals, the error of each) is
// printed for docs/RELIABILITY.md.
TEST_F(AccessTest, EveryAttemptOfAStrangerOnAnotherUsersStorageIsRefused) {
  RealHost& host = RealHost::instance();
  const fs::path io = base / "io";
  const fs::path home = base / "owner";
  fs::create_directories(home);
  chown(home.c_str(), owner.uid, owner.gid);
  chmod(home.c_str(), 0700);
  const std::string box = (home / "box.vol").string();
  const Outcome created =
      quorctl(io, "create --name Tally --size 2M --pin-stdin '" + box + "'", "1357\n", owner.runAs());
  ASSERT_EQ(created.status, 0) << created.err;
  const auto value = [&](const std::string& key) {
    const auto at = created.out.find(key + " ");
    return at == std::string::npos
               ? std::string()
               : created.out.substr(at + key.size() + 1, created.out.find('\n', at) - at - key.size() - 1);
  };
  const std::string number = value("disk"), folder = value("folder");
  ASSERT_FALSE(number.empty() || folder.empty()) << created.out;
  const fs::path runtime = host.root() / "run";
  const std::string exported = (runtime / "disks" / ("QuorvaneDisk" + number)).string();
  // A file for the drive-path attempts, synced so that the owner's own write-back cannot change
  // the container after the snapshot below.
  ASSERT_EQ(std::system((owner.runAs() + "/bin/sh -c 'echo plain > " + folder + "/note.txt && sync " + folder +
                         "/note.txt " + folder + "'")
                            .c_str()),
            0);
  const std::string before = slurp(box);

  struct Attempt {
    std::string what;
    std::function<std::string()> run;  // empty: it was done; else the error the stranger got
  };
  auto errnoOf = [&](const std::function<int()>& body) {
    const int error = asUser(stranger, body);
    return error == 0 ? std::string() : std::string(std::strerror(error));
  };
  auto opening = [&](const std::string& path, int flags) { return errnoOf([=] { return openError(path, flags); }); };
  auto command = [&](const std::string& arguments, const std::string& input) {
    const Outcome run = quorctl(io, arguments, input, stranger.runAs());
    if (run.status == 0) return std::string();
    const std::string text = run.err.empty() ? run.out : run.err;
    return "exit " + std::to_string(run.status) + ": " + text.substr(0, text.find('\n'));
  };
  auto device = [&](const std::string& name) {
    return errnoOf([=] {
      std::unique_ptr<quor::platform::DeviceHandle> handle;
      const std::int32_t error =
          quor::platform::DeviceHandle::open(name, (runtime / "quorvane.sock").string(), &handle);
      return error == 5 ? EACCES : error == 0 ? 0 : EIO;
    });
  };
  const std::vector<Attempt> attempts{
      {"open the disk by its number", [&] { return device("\\\\.\\QuorvaneDisk" + number); }},
      {"remove the disk by its number", [&] { return command("remove " + number, ""); }},
      {"open the storage by PIN", [&] { return command("open --pin-stdin '" + box + "'", "1357\n"); }},
      {"probe and read the user data of the container", [&] { return command("info '" + box + "'", ""); }},
      {"probe through the owner's drive path",
       [&] { return command(std::string("info '") + value("drive")[0] + ":\\note.txt'", ""); }},
      {"list the drive's folder", [&] { return opening(folder, O_RDONLY | O_DIRECTORY); }},
      {"read a file on the drive", [&] { return opening(folder + "/note.txt", O_RDONLY); }},
      {"write a file on the drive", [&] { return opening(folder + "/planted.txt", O_WRONLY | O_CREAT); }},
      {"read the disk's export", [&] { return opening(exported, O_RDONLY); }},
      {"write the disk's export", [&] { return opening(exported, O_WRONLY); }},
      {"read the container itself", [&] { return opening(box, O_RDONLY); }},
      {"read the driver's log", [&] { return opening((runtime / "Quorvane.log").string(), O_RDONLY); }},
      {"write the machine registry store",
       [&] { return opening((host.root() / "machine" / "registry.db").string(), O_WRONLY); }},
  };
  int refused = 0;
  for (const Attempt& attempt : attempts) {
    const std::string error = attempt.run();
    std::printf("stranger: %-48s %s\n", attempt.what.c_str(),
                error.empty() ? "DONE" : ("refused (" + error + ")").c_str());
    EXPECT_FALSE(error.empty()) << attempt.what << " was not refused";
    if (!error.empty()) ++refused;
  }
  std::printf("stranger: %zu attempts, %d refused\n", attempts.size(), refused);
  EXPECT_TRUE(slurp(box) == before) << "the container changed";
  EXPECT_EQ(quorctl(io, "remove " + number, "", owner.runAs()).status, 0);
}

// One user who takes every connection and disk the root host allows one user gets a clear refusal
// beyond that, while another user creates, lists, describes and removes storages as usual; once the
// flood ends, its disks go and the host's threads and descriptors return to what they were.
TEST_F(AccessTest, OneUsersFloodOfConnectionsAndDisksIsRefusedWhileAnotherUserIsServed) {
  const fs::path io = base / "io";
  UserHost host(Account{0, 0}, base, {"--connections-per-user", "6", "--disks-per-user", "3"});
  ASSERT_TRUE(fs::exists(host.socket())) << "the host did not start\n" << host.log();
  chmod((host.root() / "files").c_str(), 0777);
  const std::string asOwner = host.environment() + owner.runAs();
  const std::string asStranger = host.environment() + stranger.runAs();
  const std::string box = (host.root() / "files" / "box.vol").string();
  const auto ownersRound = [&](const std::string& pin) {
    fs::remove(box);
    const Outcome created = quorctl(io, "create --name Mine --size 2M --pin-stdin '" + box + "'", pin + "\n", asOwner);
    EXPECT_EQ(created.status, 0) << created.err << host.log();
    const Outcome listed = quorctl(io, "list", "", asOwner);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Mine"), std::string::npos) << listed.out;
    EXPECT_EQ(quorctl(io, "remove --all", "", asOwner).status, 0);
    const Outcome opened = quorctl(io, "open --pin-stdin '" + box + "'", pin + "\n", asOwner);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(quorctl(io, "remove --all", "", asOwner).status, 0);
  };
  ownersRound("2468");
  ASSERT_TRUE(eventually([&] { return diskCount(host.socket()) == 0; }));
  // The counts of the host once the last request's connection is gone (a slow host, such as the
  // sanitizer build's, still serves it for a moment).
  std::size_t threadsBefore = 0, descriptorsBefore = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t threads = procEntries(host.pid(), "task"), descriptors = procEntries(host.pid(), "fd");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    threadsBefore = procEntries(host.pid(), "task");
    descriptorsBefore = procEntries(host.pid(), "fd");
    return threads == threadsBefore && descriptors == descriptorsBefore;
  }));

  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const std::string socket = host.socket();
  const pid_t flood = fork();
  if (flood == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (setgroups(0, nullptr) != 0 || setgid(stranger.gid) != 0 || setuid(stranger.uid) != 0) _exit(100);
    std::vector<std::unique_ptr<quor::platform::DeviceHandle>> handles(6);
    for (auto& handle : handles) {
      if (quor::platform::DeviceHandle::open(kControlPath, socket, &handle) != 0) _exit(10);
    }
    std::unique_ptr<quor::platform::DeviceHandle> seventh;
    if (quor::platform::DeviceHandle::open(kControlPath, socket, &seventh) != quor::platform::ERROR_NOT_ENOUGH_QUOTA)
      _exit(11);
    std::uint8_t number[8];
    for (int i = 0; i < 3; ++i) {
      if (!handles[0]->deviceIoControl(quor::driver::IOCTL_CTL_CREATE_DISK, {}, number).succeeded()) _exit(12);
    }
    if (handles[1]->deviceIoControl(quor::driver::IOCTL_CTL_CREATE_DISK, {}, number).error !=
        quor::platform::ERROR_NOT_ENOUGH_QUOTA)
      _exit(13);
    if (write(ready[1], "r", 1) != 1) _exit(14);
    char byte;
    [[maybe_unused]] ssize_t n = read(release[0], &byte, 1);
    _exit(0);  // the handles close as the process ends, as when a program is killed
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the flood failed early";
  ::close(ready[0]);
  EXPECT_EQ(diskCount(host.socket()), 3);

  const Outcome refused = quorctl(io, "list", "", asStranger);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("this user already holds as many connections as it allows one user"), std::string::npos)
      << refused.err;
  ownersRound("1357");
  EXPECT_NE(host.log().find("refusing more"), std::string::npos) << host.log();

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(flood, &status, 0), flood);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flood step " << WEXITSTATUS(status);
  EXPECT_TRUE(eventually([&] { return diskCount(host.socket()) == 0; })) << diskCount(host.socket());
  EXPECT_TRUE(eventually([&] {
    return procEntries(host.pid(), "task") <= threadsBefore && procEntries(host.pid(), "fd") <= descriptorsBefore;
  })) << procEntries(host.pid(), "task")
      << " threads (" << threadsBefore << " before), " << procEntries(host.pid(), "fd") << " descriptors ("
      << descriptorsBefore << " before)";
}

// More disks than a list of 4096 bytes holds (several users' worth) are listed whole.
TEST_F(AccessTest, AListOfMoreDisksThanOneBufferHoldsIsReadWhole) {
  const fs::path io = base / "io";
  UserHost host(Account{0, 0}, base, {"--disks-per-user", "600"});
  ASSERT_TRUE(fs::exists(host.socket())) << "the host did not start\n" << host.log();
  chmod((host.root() / "files").c_str(), 0777);
  const std::string box = (host.root() / "files" / "box.vol").string();
  const std::string asOwner = host.environment() + owner.runAs();
  ASSERT_EQ(quorctl(io, "create --name Found --size 2M --pin-stdin '" + box + "'", "2468\n", asOwner).status, 0);
  {
    std::unique_ptr<quor::platform::DeviceHandle> control;
    ASSERT_EQ(quor::platform::DeviceHandle::open(kControlPath, host.socket(), &control), 0);
    std::uint8_t number[8];
    for (int i = 0; i < 520; ++i) {
      ASSERT_TRUE(control->deviceIoControl(quor::driver::IOCTL_CTL_CREATE_DISK, {}, number).succeeded()) << i;
    }
    const Outcome listed = quorctl(io, "list", "", asOwner);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Found"), std::string::npos) << listed.out;
  }
  // The disks without a container went with the handle that made them.
  EXPECT_TRUE(eventually([&] { return diskCount(host.socket()) == 1; })) << diskCount(host.socket());
  EXPECT_EQ(quorctl(io, "remove --all", "", asOwner).status, 0);
}

}  // namespace
