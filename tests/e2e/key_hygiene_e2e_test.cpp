// Key material in a core dump of the real driver host: the volume key and its AES schedules must
// not appear in a gcore image while the storage is open, nor after it has been removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aes.h"
#include "driver/volume/header_ops.h"

// Starts a driver host in a temporary root, creates a storage through quorctl and searches gcore
// images of the host for key bytes. The test works out the same key on its own side, from the
// container's header and the PIN, and expands it into the byte patterns to look for. One image is
// taken while the storage is open and one after its removal. The fixture owns the host process and
// the folder, so the client calls and the dumps depend on SetUp having brought the host up.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string text(const fs::path& path) {
  const Bytes bytes = slurp(path);
  return std::string(bytes.begin(), bytes.end());
}

int sh(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Overlapping matches count too, because the search resumes one byte after each hit: "aa" is found
// twice in "aaa".
std::size_t occurrences(const Bytes& haystack, const std::uint8_t* needle, std::size_t size) {
  std::size_t count = 0;
  for (auto at = haystack.begin(); (at = std::search(at, haystack.end(), needle, needle + size)) != haystack.end();
       ++at) {
    ++count;
  }
  return count;
}

// What a dump must not hold: the key, and every round key past the first (which is the key) of
// both schedules in both of their forms.
struct Secret {
  std::string what;
  Bytes bytes;
};

std::vector<Secret> secretsOf(const quor::volume::VolumeKey& key) {
  quor::crypto::AesKeyPair pair;
  quor::crypto::setKey(pair, key.data(), 16);
  std::vector<Secret> secrets{{"volume key", Bytes(key.data(), key.data() + 16)}};
  auto add = [&](const std::string& what, const void* start, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(start);
    secrets.push_back({what, Bytes(p, p + size)});
  };
  add("encryption schedule (words)", pair.encrypt.roundKeys + 4, sizeof pair.encrypt.roundKeys - 16);
  add("encryption schedule (bytes)", pair.encrypt.roundKeyBytes + 16, sizeof pair.encrypt.roundKeyBytes - 16);
  // The start moves 16 bytes in and the size shrinks by 32, so 16 bytes are left out at each end
  // of the decryption schedule, where the encryption schedule loses them at its start alone.
  add("decryption schedule (words)", pair.decrypt.roundKeys + 4, sizeof pair.decrypt.roundKeys - 32);
  add("decryption schedule (bytes)", pair.decrypt.roundKeyBytes + 16, sizeof pair.decrypt.roundKeyBytes - 32);
  // A single round key left in a register or a stack slot is a find too.
  for (int round = 1; round <= 10; ++round) {
    // Round 1 begins at byte 16 and round 10 covers bytes 160 to 175, the last of the eleven
    // 16-byte round keys of AES with a 128-bit key.
    add("encryption round key " + std::to_string(round), pair.encrypt.roundKeyBytes + 16 * round, 16);
  }
  return secrets;
}

class KeyHygieneTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer build's host maps terabytes of shadow memory, which gcore would write out";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "gcore of the host needs ptrace rights over it";
    if (access("/usr/bin/gcore", X_OK) != 0) GTEST_SKIP() << "gcore (gdb) is not installed";
    char pattern[] = "/tmp/quor-keys-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    std::string program = QUORVANE_PATH, root = (base_ / "root").string();
    // The argument vector points into program and root, so both strings must outlive the spawn
    // call.
    std::vector<char*> argv{program.data(), const_cast<char*>("--root"), root.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (base_ / "host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawn(&host_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // 200 polls of 50 ms give the host about 10 s; the socket's appearance is taken as the sign
    // that it is ready.
    for (int i = 0; i < 200 && !fs::exists(base_ / "root" / "run" / "quorvane.sock"); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(base_ / "root" / "run" / "quorvane.sock")) << text(base_ / "host.log");
  }
  void TearDown() override {
    // A skip in SetUp still leads here, with no process started and no folder made; the two checks
    // keep kill from getting -1 and remove_all from getting an empty path.
    if (host_ > 0) {
      kill(host_, SIGTERM);
      waitpid(host_, nullptr, 0);
    }
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
  }

  int quorctl(const std::string& arguments, const std::string& input, std::string* output) {
    std::ofstream(base_ / "stdin") << input;
    const int code = sh("QUORVANE_ROOT='" + (base_ / "root").string() + "' " + QUORCTL_PATH + " " + arguments + " <'" +
                        (base_ / "stdin").string() + "' >'" + (base_ / "stdout").string() + "' 2>&1");
    *output = text(base_ / "stdout");
    return code;
  }

  // gcore adds a dot and the process number to the prefix. The image is deleted once it is in
  // memory, and a failed gcore yields an empty vector, which the caller has to rule out.
  Bytes dump(const std::string& name) {
    const fs::path prefix = base_ / name;
    EXPECT_EQ(sh("gcore -o '" + prefix.string() + "' " + std::to_string(host_) + " >/dev/null 2>&1"), 0);
    Bytes image = slurp(prefix.string() + "." + std::to_string(host_));
    fs::remove(prefix.string() + "." + std::to_string(host_));
    return image;
  }

  fs::path base_;
  pid_t host_ = -1;
};

TEST_F(KeyHygieneTest, CoreDumpOfTheHostHoldsNoVolumeKeyWhileOpenNorAfterRemoval) {
  const fs::path container = base_ / "keys.vol";
  std::string output;
  ASSERT_EQ(quorctl("create --name Keys --size 4M --pin-stdin '" + container.string() + "'", "1234\n", &output), 0)
      << output;
  std::string folder;
  {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("folder ", 0) == 0) folder = line.substr(7);
    }
  }
  ASSERT_FALSE(folder.empty()) << output;
  // Traffic through the drive, so that the sector cipher and the flush ran with the key.
  ASSERT_EQ(sh("head -c 300000 /dev/urandom > '" + folder + "/noise.bin' && sync '" + folder + "/noise.bin'"), 0);

  const Bytes header = [&] {
    Bytes all = slurp(container);
    // The span passed to openWithPin has a fixed extent of 4096 bytes, so the vector is brought to
    // exactly that size.
    all.resize(4096);
    return all;
  }();
  quor::volume::VolumeKey key;
  quor::volume::VolumeId volumeId{};
  ASSERT_EQ(quor::volume::openWithPin(std::span<const std::uint8_t, 4096>(header.data(), 4096), "1234",
                                      "01234567890123456789", key, volumeId),
            quor::kernel::STATUS_SUCCESS);
  const auto secrets = secretsOf(key);

  for (const char* moment : {"open", "removed"}) {
    SCOPED_TRACE(moment);
    if (std::string(moment) == "removed") {
      ASSERT_EQ(quorctl("remove --all", "", &output), 0) << output;
    }
    const Bytes image = dump(moment);
    // An empty image would hold no secrets and pass every search below, so anything up to 1 MiB
    // counts as a failed dump.
    ASSERT_GT(image.size(), 1u << 20) << "gcore wrote no dump";
    // The search itself works: the volume's id, which is no secret, is in the open host's memory.
    if (std::string(moment) == "open") {
      EXPECT_GT(occurrences(image, volumeId.data(), volumeId.size()), 0u) << "the dump does not show the open disk";
    }
    for (const Secret& secret : secrets) {
      EXPECT_EQ(occurrences(image, secret.bytes.data(), secret.bytes.size()), 0u) << secret.what;
    }
  }
}

}  // namespace
