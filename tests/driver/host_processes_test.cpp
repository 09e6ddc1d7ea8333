// The driver in the real `quorvane` host, reached by client processes over its socket: sessions
// per process, a client killed mid-request, another user's limits, and a container that outlives
// a restart of the host.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sector_cipher.h"
#include "driver/volume/header_ops.h"
#include "driver_test_support.h"
#include "protocol/ntstatus.h"
#include "socket_client.h"

extern char** environ;

namespace quor::driver::test {
namespace {

using namespace quor::kernel;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

pid_t spawnChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755);
    startHost();
  }
  void TearDown() override {
    if (host_ > 0) {
      EXPECT_EQ(stopHost(), 0);
    }
  }

  // aesPath, when given, goes to the host as QUOR_AES; otherwise the host chooses for itself.
  void startHost(const char* aesPath = nullptr) {
    std::string root = dir_.path().string();
    const char* argv[] = {QUORVANE_PATH, "--root", root.c_str(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QUOR_AES=", 9) != 0) env.emplace_back(*e);
    }
    if (aesPath != nullptr) env.push_back(std::string("QUOR_AES=") + aesPath);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&host_, QUORVANE_PATH, nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); })) << "the host did not come up";
  }
  std::string logText() const {
    const Bytes bytes = readFile(dir_.path() / "run" / "Quorvane.log");
    return std::string(bytes.begin(), bytes.end());
  }
  bool logEndsWith(const std::string& line) const {
    return eventually([&] {
      const std::string text = logText();
      return text.size() >= line.size() && text.compare(text.size() - line.size(), line.size(), line) == 0;
    });
  }
  int stopHost() {
    kill(host_, SIGTERM);
    int code = waitChild(host_);
    host_ = 0;
    return code;
  }
  std::string socket() const { return (dir_.path() / "run" / "quorvane.sock").string(); }

  TempDir dir_;
  pid_t host_ = 0;
};

// Each step of a child reports a distinct exit code, so a failure names its step.
#define CHILD_CHECK(condition, code) \
  do {                               \
    if (!(condition)) return (code); \
  } while (0)

TEST_F(HostProcessTest, TwoClientProcessesHaveSeparateSessions) {
  int keyPipe[2], donePipe[2];
  ASSERT_EQ(pipe(keyPipe), 0);
  ASSERT_EQ(pipe(donePipe), 0);
  const std::string path = socket();
  pid_t first = spawnChild([&] {
    SocketClient c(path);
    auto ctl = c.openControl();
    CHILD_CHECK(ctl, 10);
    CHILD_CHECK(c.agreeKey(*ctl) == STATUS_SUCCESS, 11);
    CHILD_CHECK(::write(keyPipe[1], c.rawKey, 16) == 16, 12);
    char byte;
    CHILD_CHECK(::read(donePipe[0], &byte, 1) == 1, 13);
    // The other process's agreement did not disturb this one's key.
    std::uint64_t n = c.createDisk(*ctl);
    CHILD_CHECK(c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status == STATUS_SUCCESS, 14);
    return 0;
  });
  pid_t second = spawnChild([&] {
    SocketClient c(path);
    std::uint8_t stolen[16];
    CHILD_CHECK(::read(keyPipe[0], stolen, 16) == 16, 20);
    auto ctl = c.openControl();
    CHILD_CHECK(ctl, 21);
    std::uint64_t n = c.createDisk(*ctl);
    crypto::setKey(c.key, stolen, 16);
    CHILD_CHECK(c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status == STATUS_INVALID_PARAMETER, 22);
    CHILD_CHECK(c.agreeKey(*ctl) == STATUS_SUCCESS, 23);
    CHILD_CHECK(c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status == STATUS_SUCCESS, 24);
    CHILD_CHECK(::write(donePipe[1], "x", 1) == 1, 25);
    return 0;
  });
  EXPECT_EQ(waitChild(second), 0);
  EXPECT_EQ(waitChild(first), 0);
  for (int fd : {keyPipe[0], keyPipe[1], donePipe[0], donePipe[1]}) close(fd);
}

TEST_F(HostProcessTest, ClientKilledInTheMiddleOfARequest) {
  const fs::path container = dir_.path() / "c.qvz";
  writeFile(container, Bytes(64 * 1024, 0));
  int goPipe[2];
  ASSERT_EQ(pipe(goPipe), 0);
  const std::string path = socket();
  pid_t victim = spawnChild([&] {
    SocketClient c(path);
    auto ctl = c.openControl();
    CHILD_CHECK(ctl, 10);
    std::uint64_t n = c.createDisk(*ctl);
    auto disk = c.openDisk(n);
    CHILD_CHECK(disk, 11);
    CHILD_CHECK(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded(), 12);
    CHILD_CHECK(c.agreeKey(*disk) == STATUS_SUCCESS, 13);
    CHILD_CHECK(c.secure(*disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).succeeded(), 14);
    CHILD_CHECK(c.control(*disk, IOCTL_VD_CLOSE, {}).succeeded(), 15);
    std::uint64_t m = c.createDisk(*ctl);
    auto guessed = c.openDisk(m);
    CHILD_CHECK(guessed, 16);
    CHILD_CHECK(c.control(*guessed, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded(), 17);
    // Wrong PINs until the next attempt waits about half a second.
    for (int i = 0; i < 8; ++i) {
      CHILD_CHECK(
          c.secure(*guessed, IOCTL_VD_OPEN_PIN, openFileInfo("2", kIdentityLayout)).status == STATUS_WRONG_PASSWORD,
          18);
    }
    CHILD_CHECK(::write(goPipe[1], "g", 1) == 1, 19);
    c.secure(*guessed, IOCTL_VD_OPEN_PIN, openFileInfo("2", kIdentityLayout));
    return 30;  // not reached: killed while the driver serves the request
  });
  char byte = 0;
  ASSERT_EQ(::read(goPipe[0], &byte, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(victim, SIGKILL);
  EXPECT_EQ(waitChild(victim), 128 + SIGKILL);
  close(goPipe[0]);
  close(goPipe[1]);

  // The host goes on serving others, and the disks the victim left without a storage go with its
  // control handle.
  SocketClient c(socket());
  auto ctl = c.openControl();
  ASSERT_TRUE(ctl);
  std::vector<std::uint8_t> version(8);
  EXPECT_TRUE(c.control(*ctl, IOCTL_CTL_GET_VERSION, {}, &version).succeeded());
  EXPECT_TRUE(eventually([&] {
    std::vector<std::uint8_t> list(32);
    return c.control(*ctl, IOCTL_CTL_LIST_DISKS, {}, &list).succeeded() && readLe32(list) == 0;
  }));
  // The dead client's handles close once the request it was waiting for has finished; until
  // then its disk counts as deleted but held open.
  EXPECT_TRUE(eventually([&] {
    std::vector<std::uint8_t> deleted(4);
    return c.control(*ctl, IOCTL_CTL_COUNT_DELETED_DISKS, {}, &deleted).succeeded() && readLe32(deleted) == 0;
  }));
}

TEST_F(HostProcessTest, AnotherUserCannotOpenSomeoneElsesDiskNorProbeAnUnreadableFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create and become another user";
  const char* name = "quordrvtest";
  if (getpwnam(name) == nullptr) {
    ASSERT_EQ(std::system("useradd --no-create-home --shell /usr/sbin/nologin quordrvtest"), 0);
  }
  const passwd* user = getpwnam(name);
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;

  const fs::path secret = dir_.path() / "secret.qvz";
  writeFile(secret, Bytes(64 * 1024, 0));
  chmod(secret.c_str(), 0600);
  SocketClient owner(socket());
  auto ctl = owner.openControl();
  ASSERT_TRUE(ctl);
  std::uint64_t n = owner.createDisk(*ctl);

  const std::string path = socket();
  pid_t stranger = spawnChild([&] {
    CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0, 10);
    SocketClient c(path);
    std::int32_t error = 0;
    CHILD_CHECK(!c.openDisk(n, &error) && error == 5, 11);
    auto myCtl = c.openControl();
    CHILD_CHECK(myCtl, 12);
    std::vector<std::uint8_t> answer(1);
    platform::IoResult probe = c.control(*myCtl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(secret)), &answer);
    CHILD_CHECK(probe.status == STATUS_ACCESS_DENIED, 13);
    // Nor through a disk of its own.
    std::uint64_t mine = c.createDisk(*myCtl);
    auto disk = c.openDisk(mine);
    CHILD_CHECK(disk, 14);
    CHILD_CHECK(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(secret))).status == STATUS_ACCESS_DENIED, 15);
    CHILD_CHECK(c.agreeKey(*myCtl) == STATUS_SUCCESS, 16);
    CHILD_CHECK(c.secure(*myCtl, IOCTL_CTL_REMOVE_DISK, le64(n)).status == STATUS_ACCESS_DENIED, 17);
    return 0;
  });
  EXPECT_EQ(waitChild(stranger), 0);
  // The owner's disk stays; the stranger's empty one went with the stranger's control handle.
  EXPECT_TRUE(eventually([&] {
    std::vector<std::uint8_t> list(32);
    return owner.control(*ctl, IOCTL_CTL_LIST_DISKS, {}, &list).succeeded() && readLe32(list) == 1 &&
           readLe64(list, 8) == n;
  }));
}

// The first host is forced to the table cipher, the second chooses for itself (AES instructions
// where the processor has them), so the container crosses from one path to the other.
TEST_F(HostProcessTest, ContainerWrittenThroughADiskOpensByPinAfterARestart) {
  ASSERT_EQ(stopHost(), 0);
  startHost("table");
  EXPECT_TRUE(logEndsWith("Sector cipher: table-driven AES\n")) << logText();
  crypto::AesPath best = crypto::AesPath::table;
  if (crypto::aesPathAvailable(crypto::AesPath::aesNi)) best = crypto::AesPath::aesNi;
  if (crypto::aesPathAvailable(crypto::AesPath::vaes512)) best = crypto::AesPath::vaes512;
  const fs::path container = dir_.path() / "vol.qvz";
  writeFile(container, Bytes(512 * 1024, 0));
  const Bytes data = randomBytes(128 * 1024, 11);
  {
    SocketClient c(socket());
    auto ctl = c.openControl();
    std::uint64_t n = c.createDisk(*ctl);
    auto disk = c.openDisk(n);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded());
    ASSERT_EQ(c.agreeKey(*disk), STATUS_SUCCESS);
    ASSERT_TRUE(c.secure(*disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("c4a0b9")).succeeded());
    ASSERT_TRUE(disk->write(8192, data).succeeded());
    ASSERT_TRUE(disk->flush().succeeded());
    // The key was agreed through the disk's handle; the session is the process's, so the control
    // handle uses it too. Removing the disk closes it before the host stops.
    EXPECT_EQ(c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_SUCCESS);
  }
  ASSERT_EQ(stopHost(), 0);
  const Bytes stored = readFile(container);
  EXPECT_EQ(std::search(stored.begin(), stored.end(), data.begin(), data.begin() + 512), stored.end());
  startHost();
  EXPECT_TRUE(logEndsWith(std::string("Sector cipher: ") + crypto::describe(best) + "\n")) << logText();

  SocketClient c(socket());
  auto ctl = c.openControl();
  auto disk = c.openDisk(c.createDisk(*ctl));
  ASSERT_TRUE(disk);
  ASSERT_TRUE(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded());
  ASSERT_EQ(c.agreeKey(*disk), STATUS_SUCCESS);
  // Pairs c4 a0 b9: the key showing 4 on layer c, the key 0, the key showing 9 on layer b. With
  // layer b shuffled so that key 7 shows 9, that is 4 0 7 — which the plain layout refuses.
  const std::string shuffled = "01234569780123456789";
  EXPECT_EQ(c.secure(*disk, IOCTL_VD_OPEN_PIN, openFileInfo("407", kIdentityLayout)).status, STATUS_WRONG_PASSWORD);
  ASSERT_EQ(c.secure(*disk, IOCTL_VD_OPEN_PIN, openFileInfo("407", shuffled)).status, STATUS_SUCCESS);
  Bytes back(data.size());
  platform::IoResult r = disk->read(8192, back);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.bytesReturned, data.size());
  EXPECT_EQ(back, data);
}

// A new PIN is written over the header of an existing storage again and again while the host is
// killed at random moments. Whatever the moment, the header left behind opens with the old PIN or
// the new one and gives the same volume key. QUOR_CRASH_ROUNDS sets the number of kills (default
// 5), QUOR_CRASH_SEED the seed, which is printed.
TEST_F(HostProcessTest, HeaderRewriteKilledAtAnyMomentOpensWithTheOldOrTheNewPin) {
  const char* roundsText = std::getenv("QUOR_CRASH_ROUNDS");
  const char* seedText = std::getenv("QUOR_CRASH_SEED");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 5;
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                            : static_cast<unsigned>(std::random_device{}());
  std::printf("header rewrite crash test: %d rounds, QUOR_CRASH_SEED=%u\n", rounds, seed);
  std::mt19937 random(seed);
  const fs::path container = dir_.path() / "rewritten.qvz";
  writeFile(container, Bytes(256 * 1024, 0));
  const std::string pins[2] = {"1234", "5678"};
  const std::string passwords[2] = {"a1a2a3a4", "a5a6a7a8"};
  {
    SocketClient c(socket());
    auto ctl = c.openControl();
    const std::uint64_t n = c.createDisk(*ctl);
    auto disk = c.openDisk(n);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded());
    ASSERT_EQ(c.agreeKey(*disk), STATUS_SUCCESS);
    ASSERT_TRUE(c.secure(*disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo(passwords[0])).succeeded());
    ASSERT_EQ(c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_SUCCESS);
  }
  // Which PIN opens the header on disk now (-1: neither), and its key and id.
  auto opening = [&](volume::VolumeKey& key, volume::VolumeId& id) {
    Bytes header = readFile(container);
    header.resize(4096);
    for (int i = 0; i < 2; ++i) {
      if (volume::openWithPin(std::span<const std::uint8_t, 4096>(header.data(), 4096), pins[i], kIdentityLayout, key,
                              id) == STATUS_SUCCESS) {
        return i;
      }
    }
    return -1;
  };
  volume::VolumeKey original;
  volume::VolumeId id{};
  ASSERT_EQ(opening(original, id), 0);
  const Bytes keyBytes(original.data(), original.data() + 16);

  std::uint64_t rewrites = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", QUOR_CRASH_SEED=" + std::to_string(seed));
    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
      SocketClient c(socket());
      for (int next = 1; !stop; next = 1 - next) {
        auto ctl = c.openControl();
        if (!ctl) return;
        const std::uint64_t n = c.createDisk(*ctl);
        auto disk = c.openDisk(n);
        if (!disk || !c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).succeeded() ||
            c.agreeKey(*disk) != STATUS_SUCCESS) {
          return;
        }
        Bytes record(99, 0);
        record[0] = static_cast<std::uint8_t>(passwords[next].size());
        std::copy(passwords[next].begin(), passwords[next].end(), record.begin() + 1);
        std::copy(id.begin(), id.end(), record.begin() + 64);
        record[80] = 16;
        std::copy(keyBytes.begin(), keyBytes.end(), record.begin() + 81);
        if (!c.secure(*disk, IOCTL_VD_CREATE_KEY, record).succeeded()) return;
        ++rewrites;
        if (c.secure(*ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status != STATUS_SUCCESS) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    kill(host_, SIGKILL);
    waitChild(host_);
    host_ = 0;
    // The dead host's socket stays; the next host replaces it, and only then is it served.
    fs::remove(socket());
    stop = true;
    rewriter.join();
    volume::VolumeKey key;
    volume::VolumeId openedId{};
    EXPECT_NE(opening(key, openedId), -1) << "neither PIN opens the header";
    EXPECT_TRUE(Bytes(key.data(), key.data() + 16) == keyBytes);
    startHost();
  }
  std::printf("header rewrite crash test: %d kills, %llu rewrites completed\n", rounds,
              static_cast<unsigned long long>(rewrites));
  EXPECT_GT(rewrites, 0u);
}

}  // namespace
}  // namespace quor::driver::test
