// quorctl end to end: the real command-line program against a real driver host in a temporary
// root, driven as a script would drive it.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include "../client/real_host.h"
#include "app/text_keypad.h"
#include "quor/client/disk_device.h"

namespace {

using quor::testing::RealHost;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs quorctl with `input` on its standard input.
Outcome quorctl(const std::string& arguments, const std::string& input = "") {
  const auto dir = RealHost::instance().scratch();
  const auto in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  std::ofstream(in) << input;
  const std::string command = std::string(QUORCTL_PATH) + " " + arguments + " <'" + in.string() + "' >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

std::uint64_t diskNumberOf(const Outcome& run) {
  const auto at = run.out.find("disk ");
  EXPECT_NE(at, std::string::npos) << run.out;
  return at == std::string::npos ? ~0ULL : std::stoull(run.out.substr(at + 5));
}

std::string userName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

class QuorctlTest : public ::testing::Test {
 protected:
  void SetUp() override { RealHost::instance(); }
  void TearDown() override { quorctl("remove --all"); }
  std::string path(const std::string& name) const { return (RealHost::instance().scratch() / name).string(); }
};

TEST_F(QuorctlTest, CreateListRemoveAndReopenWithTheRightAndAWrongPin) {
  const std::string box = path("e2e box.vol");
  const Outcome created = quorctl("create --name 'E2E Box' --size 3M --pin-stdin '" + box + "'", "2468\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::uint64_t first = diskNumberOf(created);
  EXPECT_EQ(std::filesystem::file_size(box), 3u << 20);

  const Outcome listed = quorctl("list");
  EXPECT_EQ(listed.status, 0);
  // disk, drive (a letter, or "-" where no mount manager gives one), access, size, name, path
  EXPECT_EQ(listed.out.rfind(std::to_string(first) + "\t", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\trw\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("E2E Box\t" + box), std::string::npos) << listed.out;
  const Outcome json = quorctl("list --json");
  EXPECT_NE(json.out.find("\"name\":\"E2E Box\""), std::string::npos) << json.out;

  ASSERT_EQ(quorctl("remove " + std::to_string(first)).status, 0);
  EXPECT_EQ(quorctl("list").out, "");

  const Outcome info = quorctl("info '" + box + "'");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("name\tE2E Box\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("creator\t" + userName() + "\n"), std::string::npos) << info.out;
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  EXPECT_NE(info.out.find(std::string("created\t") + today + "T"), std::string::npos) << info.out;

  const Outcome wrong = quorctl("open --pin-stdin '" + box + "'", "2469\n");
  EXPECT_EQ(wrong.status, 3);
  EXPECT_NE(wrong.err.find("Invalid Pincode"), std::string::npos) << wrong.err;
  EXPECT_EQ(quorctl("list").out, "");

  const Outcome opened = quorctl("open --readonly --pin-stdin '" + box + "'", "2468\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::uint64_t second = diskNumberOf(opened);
  const std::string reopened = quorctl("list").out;
  EXPECT_EQ(reopened.rfind(std::to_string(second) + "\t", 0), 0u) << reopened;
  EXPECT_NE(reopened.find("\tro\t"), std::string::npos) << reopened;

  // The storage that quorctl made holds a FAT file system that fsck.fat accepts.
  {
    quor::DiskDevice disk(second);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(disk.partitionLength()));
    ASSERT_TRUE(disk.handle().read(0, data).succeeded());
    const auto image = RealHost::instance().scratch() / "e2e-fat.img";
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(std::system(("fsck.fat -n '" + image.string() + "' >/dev/null 2>&1").c_str()), 0);
  }

  const Outcome again = quorctl("open --pin-stdin '" + box + "'", "2468\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("already open as disk " + std::to_string(second)), std::string::npos) << again.err;
  const Outcome infoOpen = quorctl("info --json '" + box + "'");
  EXPECT_NE(infoOpen.out.find("\"name\":\"E2E Box\""), std::string::npos) << infoOpen.out;
  EXPECT_NE(infoOpen.out.find("\"disk\":" + std::to_string(second)), std::string::npos) << infoOpen.out;
}

std::string folderOf(const Outcome& run) {
  const auto at = run.out.find("folder ");
  if (at == std::string::npos) return {};
  return run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
}

TEST_F(QuorctlTest, FilesWrittenToTheDriveAreThereAfterReopening) {
  const std::string box = path("files.vol");
  const Outcome created = quorctl("create --name Files --size 4M --pin-stdin '" + box + "'", "314\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string folder = folderOf(created);
  ASSERT_FALSE(folder.empty()) << created.out;
  EXPECT_NE(created.out.find("drive "), std::string::npos);
  std::ofstream(folder + "/note.txt") << "kept across a reopen\n";
  ASSERT_EQ(quorctl("remove --all").status, 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/note.txt"));

  const Outcome opened = quorctl("open --pin-stdin '" + box + "'", "314\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(slurp(folderOf(opened) + "/note.txt"), "kept across a reopen\n");
}

TEST_F(QuorctlTest, CreatesAnIsoImageWhoseEmbeddedVolumeOpens) {
  const auto traveler = RealHost::instance().makeFile("quortravel-e2e", 9000);
  const std::string iso = path("disc.iso");
  const Outcome created =
      quorctl("create --kind iso --traveler '" + traveler.string() + "' --name Disc --size 2M --pin-stdin '" + iso + "'",
              "55\n");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_LE(std::filesystem::file_size(iso), 2u << 20);
  ASSERT_EQ(quorctl("remove --all").status, 0);

  const Outcome info = quorctl("info '" + iso + "'");
  EXPECT_NE(info.out.find("kind\tiso\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("name\tDisc\n"), std::string::npos) << info.out;
  const Outcome opened = quorctl("open --pin-stdin '" + iso + "'", "55\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(quorctl("list").out.find("Disc\t" + iso), std::string::npos);
}

// quorctl on a pseudo-terminal, as a person at a terminal uses it.
class TerminalSession {
 public:
  explicit TerminalSession(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QUORCTL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Everything printed until `marker` appears (empty on time-out or end).
  std::string readUntil(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto at = pending_.find(marker);
      if (at != std::string::npos) {
        std::string text = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return text;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
  }
  void type(const std::string& text) { ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  int exitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

struct ShownKey {
  int animal = -1;
  int object = -1;
};

// The ten keys as the terminal keypad drew them: "[d] <animal, 10 wide> <object, 10 wide>".
std::array<ShownKey, 10> parseKeypad(const std::string& text) {
  const auto indexOf = [](const std::array<const char*, 10>& names, std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (int i = 0; i < 10; ++i) {
      if (name == names[i]) return i;
    }
    return -1;
  };
  std::array<ShownKey, 10> keys;
  const std::size_t last = text.rfind("[1] ");  // the newest drawing
  for (std::size_t at = text.find('[', last); at != std::string::npos && at + 25 <= text.size();
       at = text.find('[', at + 1)) {
    if (text[at + 2] != ']' || text[at + 1] < '0' || text[at + 1] > '9') continue;
    const int digit = text[at + 1] - '0';
    keys[digit].animal = indexOf(quor::app::kAnimalNames, text.substr(at + 4, 10));
    keys[digit].object = indexOf(quor::app::kObjectNames, text.substr(at + 15, 10));
  }
  return keys;
}

int keyShowing(const std::array<ShownKey, 10>& keys, int animal, int object) {
  for (int d = 0; d < 10; ++d) {
    if ((animal >= 0 && keys[d].animal == animal) || (object >= 0 && keys[d].object == object)) return d;
  }
  return -1;
}

TEST_F(QuorctlTest, TerminalKeypadTakesAPinByItsPicturesAtCreationAndAtOpening) {
  const std::string box = path("terminal.vol");
  int animal = -1, object = -1;
  {
    TerminalSession create({"create", "--name", "Tty", "--size", "1M", box});
    const std::array<ShownKey, 10> first = parseKeypad(create.readUntil("Enter Pincode"));
    ASSERT_GE(first[3].animal, 0);
    ASSERT_GE(first[8].object, 0);
    animal = first[3].animal;
    object = first[8].object;
    create.type("38\n");
    // Second entry: the same animal at the first position, the same object at the second.
    const std::array<ShownKey, 10> second = parseKeypad(create.readUntil("Re-Enter Pin code"));
    const int keyA = keyShowing(second, animal, -1), keyO = keyShowing(second, -1, object);
    ASSERT_GE(keyA, 0);
    ASSERT_GE(keyO, 0);
    EXPECT_NE(keyA, 3);  // the second layout moves every picture to another key
    create.type(std::to_string(keyA) + std::to_string(keyO) + "\n");
    EXPECT_NE(create.readUntil("disk "), "");
    EXPECT_EQ(create.exitStatus(), 0);
  }
  ASSERT_EQ(quorctl("remove --all").status, 0);

  // Opening: the keys that now show that animal and that object.
  TerminalSession open({"open", box});
  const std::array<ShownKey, 10> shown = parseKeypad(open.readUntil("Enter Pin code"));
  const int keyA = keyShowing(shown, animal, -1), keyO = keyShowing(shown, -1, object);
  ASSERT_GE(keyA, 0);
  ASSERT_GE(keyO, 0);
  open.type(std::to_string(keyA) + std::to_string(keyO) + "\n");
  EXPECT_NE(open.readUntil("disk "), "");
  EXPECT_EQ(open.exitStatus(), 0);
  EXPECT_NE(quorctl("list").out.find("Tty\t" + box), std::string::npos);
}

TEST_F(QuorctlTest, RefusesBadInputWithAMessageAndItsExitStatus) {
  const auto plain = RealHost::instance().makeFile("not-a-box.bin", 1 << 20);
  const struct {
    std::string arguments;
    std::string input;
    int status;
    std::string message;
  } cases[] = {
      {"open --pin-stdin '" + plain.string() + "'", "1\n", 4, "Not Quorvane Disk"},
      {"info '" + plain.string() + "'", "", 4, "Not Quorvane Disk"},
      {"create --name x --pin-stdin '" + path("nosize.vol") + "'", "1\n", 2, "--name and --size"},
      {"create --name x --size 1Q --pin-stdin '" + path("badsize.vol") + "'", "1\n", 2, "bad size"},
      {"create --name x --size 1M --pin-stdin '" + path("letters.vol") + "'", "12a4\n", 2, "digits only"},
      {"create --name x --size 1M --pin-stdin '" + path("long.vol") + "'", std::string(32, '1') + "\n", 2,
       "1 to 31 digits"},
      {"create --name x --size 1M '" + path("tty.vol") + "'", "", 2, "use --pin-stdin"},
      {"remove 77", "", 1, "no open storage with disk number 77"},
      {"create --kind file --traveler x --name x --size 1M --pin-stdin '" + path("t.vol") + "'", "1\n", 2,
       "--traveler goes with --kind iso"},
      {"create --kind tape --name x --size 1M --pin-stdin '" + path("t.vol") + "'", "1\n", 2, "--kind must be"},
      {"remove", "", 2, "expected 1 argument"},
      {"list --bogus", "", 2, "unknown option --bogus"},
      {"frobnicate", "", 2, "unknown command frobnicate"},
  };
  for (const auto& c : cases) {
    const Outcome run = quorctl(c.arguments, c.input);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << "\n" << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path("letters.vol")));
  EXPECT_EQ(quorctl("list").out, "");

  const Outcome help = quorctl("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: quorctl"), std::string::npos);
}

TEST_F(QuorctlTest, ReportsAMissingDriverHost) {
  const std::string saved = std::getenv("QUORVANE_ROOT");
  const auto empty = RealHost::instance().scratch() / "no-host-here";
  std::filesystem::create_directories(empty);
  setenv("QUORVANE_ROOT", empty.c_str(), 1);
  const Outcome run = quorctl("list");
  setenv("QUORVANE_ROOT", saved.c_str(), 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("driver is not running"), std::string::npos) << run.err;
}

}  // namespace
