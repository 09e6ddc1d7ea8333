// quorctl end to end: the real command-line program against a real driver host in a temporary
// root, driven as a script would drive it.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "../client/real_host.h"
#include "app/text_keypad.h"
#include "quor/client/disk_device.h"

namespace {

using quor::client::test::RealHost;

// Runs the real quorctl as a child process and judges it by its exit status, its output and the
// files it leaves. Plain runs pass through one helper that redirects the three streams to fixed
// files in a scratch folder and returns them as an Outcome, so two such runs must not overlap.
// Pseudo-terminal sessions cover the keypad, a directly forked quorctl covers signals, and a
// second host covers a driver that dies. The other tests share one host, so each leaves it without
// open storages.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that is missing or unreadable gives an empty string rather than an error, so a test that
// compares two contents should also know that the file is there.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs quorctl with `input` on its standard input; `prefix` goes before the program on the shell's
// command line (variables, or a program that runs it as another user).
Outcome quorctl(const std::string& arguments, const std::string& input = "", const std::string& prefix = "") {
  const auto dir = RealHost::instance().scratch();
  const auto in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  std::ofstream(in) << input;
  // The arguments reach the shell as they are, so callers put single quotes around paths and names
  // with blanks. The prefix is joined without a separator and must end in a blank of its own.
  const std::string command = prefix + std::string(QUORCTL_PATH) + " " + arguments + " <'" + in.string() + "' >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Outcome run;
  // A shell ended by a signal has no exit code and is reported as -1, which no test expects.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// Reads the digits after the first "disk ", so "disk 12" followed by a line break gives 12.
// Without that label the expectation fails and the result is all ones, which lets the test go on
// to report more.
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
  // The host outlives the single test, and several tests expect an empty list or exactly one line
  // in it, so whatever a test left open is removed here, even after a failed assertion.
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
  // The creation time is compared by its date in UTC, hence gmtime; the ten characters and the
  // terminating zero fit in the 16-byte buffer.
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  EXPECT_NE(info.out.find(std::string("created\t") + today + "T"), std::string::npos) << info.out;

  const Outcome wrong = quorctl("open --pin-stdin '" + box + "'", "2469\n");
  EXPECT_EQ(wrong.status, 3);
  EXPECT_NE(wrong.err.find("Invalid Pincode"), std::string::npos) << wrong.err;
  // The refused PIN must not leave a disk behind: the list is as empty as before the attempt.
  EXPECT_EQ(quorctl("list").out, "");

  const Outcome opened = quorctl("open --readonly --pin-stdin '" + box + "'", "2468\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::uint64_t second = diskNumberOf(opened);
  const std::string reopened = quorctl("list").out;
  EXPECT_EQ(reopened.rfind(std::to_string(second) + "\t", 0), 0u) << reopened;
  EXPECT_NE(reopened.find("\tro\t"), std::string::npos) << reopened;

  // The storage that quorctl made holds a FAT file system that fsck.fat accepts.
  {
    // The partition is read through the disk itself and not through the mounted drive, then
    // written to a plain image for fsck.fat. With -n the checker changes nothing, so exit status 0
    // means it found the file system in order as it stands.
    quor::client::DiskDevice disk(second);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(disk.partitionLength()));
    ASSERT_TRUE(disk.handle().read(0, data).succeeded());
    const auto image = RealHost::instance().scratch() / "e2e-fat.img";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(std::system(("fsck.fat -n '" + image.string() + "' >/dev/null 2>&1").c_str()), 0);
  }

  // Opening an open storage counts as success, since what was asked for is already so; the note
  // about it goes to standard error and names the existing disk.
  const Outcome again = quorctl("open --pin-stdin '" + box + "'", "2468\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("already open as disk " + std::to_string(second)), std::string::npos) << again.err;
  const Outcome infoOpen = quorctl("info --json '" + box + "'");
  EXPECT_NE(infoOpen.out.find("\"name\":\"E2E Box\""), std::string::npos) << infoOpen.out;
  EXPECT_NE(infoOpen.out.find("\"disk\":" + std::to_string(second)), std::string::npos) << infoOpen.out;
}

// Takes the rest of the line after the label, which is 7 characters long: in "folder /a/b" the
// line break is at 11, and 11 - 0 - 7 leaves the 4 characters of "/a/b". A run without a folder
// gives an empty string.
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
  // The temporary stream is closed at the end of this statement, so the file is not held open when
  // the drive is removed next.
  std::ofstream(folder + "/note.txt") << "kept across a reopen\n";
  ASSERT_EQ(quorctl("remove --all").status, 0);
  // With the drive gone its folder no longer shows the file, so what is read after reopening has
  // to come from the container.
  EXPECT_FALSE(std::filesystem::exists(folder + "/note.txt"));

  const Outcome opened = quorctl("open --pin-stdin '" + box + "'", "314\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(slurp(folderOf(opened) + "/note.txt"), "kept across a reopen\n");

  // A storage can be removed by its drive letter, as people name drives.
  const auto at = opened.out.find("drive ");
  ASSERT_NE(at, std::string::npos) << opened.out;
  const std::string letter = opened.out.substr(at + 6, 2);
  // One storage is open, so any letter other than its own will do: R when the storage has Q,
  // otherwise Q.
  const char absent = letter[0] == 'Q' ? 'R' : 'Q';
  const Outcome none = quorctl(std::string("remove ") + absent + ":");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(std::string("no open storage at drive ") + absent + ":"), std::string::npos) << none.err;
  // A remove that names a wrong letter must not take down the storage that is open under another
  // one.
  EXPECT_NE(quorctl("list").out, "");
  const Outcome removed = quorctl("remove " + letter);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(quorctl("list").out, "");
}

// The disk refuses writes underneath; the drive must refuse them too, or what a program writes (or
// truncates) would seem to succeed and be lost.
TEST_F(QuorctlTest, ReadOnlyDriveRefusesWritesAndTheContainerStaysByteIdentical) {
  const std::string box = path("readonly.vol");
  const Outcome created = quorctl("create --name ReadOnly --size 3M --pin-stdin '" + box + "'", "97\n");
  ASSERT_EQ(created.status, 0) << created.err;
  std::ofstream(folderOf(created) + "/kept.txt") << "written before\n";
  ASSERT_EQ(quorctl("remove --all").status, 0);
  // The reference copy is taken after the removal, when the file written above has gone into the
  // container; taken earlier it could differ for that reason alone.
  const std::string before = slurp(box);

  const Outcome opened = quorctl("open --readonly --pin-stdin '" + box + "'", "97\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string folder = folderOf(opened);
  ASSERT_FALSE(folder.empty()) << opened.out;
  EXPECT_EQ(slurp(folder + "/kept.txt"), "written before\n");
  const struct {
    const char* what;
    std::function<int()> attempt;  // 0, or the errno of the refusal
  } writes[] = {
      {"new file", [&] { return ::open((folder + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644) < 0 ? errno : 0; }},
      {"existing file", [&] { return ::open((folder + "/kept.txt").c_str(), O_WRONLY | O_TRUNC) < 0 ? errno : 0; }},
      {"unlink", [&] { return ::unlink((folder + "/kept.txt").c_str()) != 0 ? errno : 0; }},
      {"mkdir", [&] { return ::mkdir((folder + "/dir").c_str(), 0755) != 0 ? errno : 0; }},
  };
  // Each attempt yields 0 when the call went through, and then the message says "written". Both
  // EROFS and EACCES pass, because the refusal may come from the mount or from the permissions.
  for (const auto& w : writes) {
    const int refusal = w.attempt();
    EXPECT_TRUE(refusal == EROFS || refusal == EACCES) << w.what << ": " << (refusal ? strerror(refusal) : "written");
  }
  EXPECT_EQ(slurp(folder + "/kept.txt"), "written before\n");
  // The comparison waits until the drive is down, so that a write held back until the removal
  // would show up too.
  ASSERT_EQ(quorctl("remove --all").status, 0);
  EXPECT_TRUE(slurp(box) == before) << "the container changed";
}

// A volume file on a removable drive ("Part of a USB Device"): the drive is a static letter of the
// host's mount manager whose root is a folder and whose device is an image file.
TEST_F(QuorctlTest, PartOfARemovableDriveIsCreatedAndReopenedByItsDrivePath) {
  // The image stands for a device of 8 MiB, while files named by S: paths live in the folder
  // drive-S; the test looks at each of them directly to see what quorctl did.
  const auto image = RealHost::instance().makeFile("stick.img", 8 << 20);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('S', image));
  const std::string onDrive = "S:\\quorvane.vol";
  const auto file = RealHost::instance().scratch() / "drive-S" / "quorvane.vol";

  const Outcome created = quorctl("create --name Stick --size 2M --pin-stdin '" + onDrive + "'", "8642\n");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(std::filesystem::file_size(file), 2u << 20);
  EXPECT_NE(quorctl("list").out.find("Stick\t" + onDrive), std::string::npos);
  std::ofstream(folderOf(created) + "/travel.txt") << "on the stick\n";
  ASSERT_EQ(quorctl("remove --all").status, 0);

  const Outcome info = quorctl("info '" + onDrive + "'");
  EXPECT_NE(info.out.find("name\tStick\n"), std::string::npos) << info.out << info.err;
  const Outcome opened = quorctl("open --pin-stdin '" + onDrive + "'", "8642\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(slurp(folderOf(opened) + "/travel.txt"), "on the stick\n");
  const Outcome again = quorctl("open --pin-stdin '" + onDrive + "'", "8642\n");
  EXPECT_NE(again.err.find("already open"), std::string::npos) << again.err;

  // A whole-device storage larger than the device is refused before the device is touched.
  const std::string deviceBefore = slurp(image);
  const Outcome tooBig = quorctl("create --kind device --name Big --size 16M --pin-stdin S:", "1\n");
  EXPECT_EQ(tooBig.status, 1);
  EXPECT_NE(tooBig.err.find("is more than the 8 Mb"), std::string::npos) << tooBig.err;
  EXPECT_TRUE(slurp(image) == deviceBefore) << "the device changed";
}

TEST_F(QuorctlTest, CreatesAnIsoImageWhoseEmbeddedVolumeOpens) {
  const auto traveler = RealHost::instance().makeFile("quortravel-e2e", 9000);
  const std::string iso = path("disc.iso");
  const Outcome created = quorctl(
      "create --kind iso --traveler '" + traveler.string() + "' --name Disc --size 2M --pin-stdin '" + iso + "'",
      "55\n");
  ASSERT_EQ(created.status, 0) << created.err;
  // The size asked for bounds the whole image, with the traveler file and the embedded volume
  // together, so the file may be smaller than 2 MiB but not larger.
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
  // forkpty gives the child a new terminal as its three standard streams and leaves the other end
  // in fd_. The argument strings are built before the fork; the child turns them into pointers and
  // becomes quorctl, or ends with 127 through _exit so that it does not run on as a second copy of
  // the test program.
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
    // exitStatus sets pid_ to -1 once the child is reaped. Without this check kill would get -1,
    // which addresses every process the caller may signal.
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
        // What follows the marker stays for the next call: with "a> b" and the marker "> " the
        // caller gets "a> " and "b" is kept. A later prompt that arrived in the same chunk is
        // therefore not lost.
        pending_.erase(0, at + marker.size());
        return text;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short wait brings the loop back to the deadline check ten times a second while the
      // program is silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      // On Linux a read from this end fails once the program has closed the terminal, so an error
      // is treated as the end of the output.
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
  }
  // Everything printed until the program ends.
  std::string readAll() {
    // Begins with what readUntil had already received but not handed out.
    std::string text = pending_;
    pending_.clear();
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      // The limit of 20 s applies to each silence, not to the whole output, so a program that
      // keeps printing is read to its end.
      if (poll(&p, 1, 20000) <= 0) break;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  void signal(int number) { kill(pid_, number); }
  // The assertion leaves just this function when the write falls short; the calling test goes on
  // and fails at its next wait.
  void type(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits without a limit, so the program must be about to end. It can be called once per session,
  // and signal must not follow it, because pid_ is -1 from then on.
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

// Both values are indexes into the keypad's name tables; -1 marks a key that was not found in the
// drawing.
struct ShownKey {
  int animal = -1;
  int object = -1;
};

// The ten keys as the terminal keypad drew them: "[d] <animal, 10 wide> <object, 10 wide>".
std::array<ShownKey, 10> parseKeypad(const std::string& text) {
  // Names are padded with blanks to ten columns, so the padding is cut off before the comparison.
  // A text that is in neither place of the table gives -1.
  const auto indexOf = [](const std::array<const char*, 10>& names, std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (int i = 0; i < 10; ++i) {
      if (name == names[i]) return i;
    }
    return -1;
  };
  std::array<ShownKey, 10> keys;
  // The text may hold several drawings. If there is none, last is npos, the loop does not start
  // and all ten keys keep -1.
  const std::size_t last = text.rfind("[1] ");  // the newest drawing
  // A key takes 25 characters: four for "[d] ", ten for the animal, one blank, ten for the object.
  // With the bracket at 0 the animal starts at 4 and the object at 15; a key cut off at the end of
  // the text is not read.
  for (std::size_t at = text.find('[', last); at != std::string::npos && at + 25 <= text.size();
       at = text.find('[', at + 1)) {
    // Brackets also occur in the cursor sequences of a redraw, such as the one in "\x1b[4A", where
    // the second character after the bracket is not a closing one.
    if (text[at + 2] != ']' || text[at + 1] < '0' || text[at + 1] > '9') continue;
    const int digit = text[at + 1] - '0';
    keys[digit].animal = indexOf(quor::app::kAnimalNames, text.substr(at + 4, 10));
    keys[digit].object = indexOf(quor::app::kObjectNames, text.substr(at + 15, 10));
  }
  return keys;
}

// Pass -1 for the picture that does not matter. The check for 0 or more is needed because unread
// keys hold -1 themselves and would match; the result is -1 when no key shows the picture.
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
    TerminalSession create({"create", "--name", "Tty", "--size", "2M", box});
    const std::array<ShownKey, 10> first = parseKeypad(create.readUntil("Enter Pincode"));
    // The PIN typed below is 38, so just the animal on key 3 and the object on key 8 have to be
    // readable in this drawing.
    ASSERT_GE(first[3].animal, 0);
    ASSERT_GE(first[8].object, 0);
    animal = first[3].animal;
    object = first[8].object;
    // More than 31 keys are "Too Long", as on the window keypad, and the entry starts again.
    create.type(std::string(32, '1') + "\n");
    EXPECT_NE(create.readUntil("Too Long"), "");
    ASSERT_NE(create.readUntil("Enter Pincode"), "");
    // The pictures were noted from the first drawing, so this relies on the layout being the same
    // after the entry that was too long; with a new one, 3 and 8 would stand for other pictures.
    create.type("38\n");
    // Second entry: the same animal at the first position, the same object at the second.
    const std::array<ShownKey, 10> second = parseKeypad(create.readUntil("Re-Enter Pin code"));
    const int keyA = keyShowing(second, animal, -1), keyO = keyShowing(second, -1, object);
    ASSERT_GE(keyA, 0);
    ASSERT_GE(keyO, 0);
    // If the picture were still on key 3, the second entry could agree by its digits alone and
    // would prove nothing about pictures.
    EXPECT_NE(keyA, 3);  // the second layout moves every picture to another key
    create.type(std::to_string(keyA) + std::to_string(keyO) + "\n");
    EXPECT_NE(create.readUntil("disk "), "");
    EXPECT_EQ(create.exitStatus(), 0);
  }
  // The storage has to be closed first: for an open one quorctl reports the existing disk and does
  // not ask for a PIN.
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

// On a terminal: a star per digit, every later layout drawn over the last one, the pictures
// explained once, and a mismatch at creation explained.
TEST_F(QuorctlTest, TerminalKeypadShowsStarsRedrawsInPlaceAndExplainsAMismatch) {
  TerminalSession create({"create", "--name", "Stars", "--size", "2M", path("stars.vol")});
  // The whole prompt is awaited before any key is sent, so that the digits meet a keypad that is
  // ready to take them.
  ASSERT_NE(create.readUntil("Enter Pincode (digits, then Enter): "), "");
  create.type("123");
  EXPECT_NE(create.readUntil("***"), "");
  create.type("\x7f\n");  // Backspace takes the 3 back: the first entry is 12
  // The second layout replaces the first: back up over the four keypad lines, clear, draw.
  const std::string second = create.readUntil("Re-Enter Pin code (digits, then Enter): ");
  EXPECT_NE(second.find("\x1b[4A\x1b[J[1] "), std::string::npos) << second;
  create.type("1\n");  // one digit against two: the entries differ
  const std::string third = create.readUntil("Enter Pincode (digits, then Enter): ");
  EXPECT_NE(third.find("\x1b[4A\x1b[J[1] "), std::string::npos) << third;
  EXPECT_NE(third.find("Mismatch: the two entries differ; enter the PIN again on the new layout\r\n"),
            std::string::npos)
      << third;
  create.type("\x03");  // Ctrl-C at the keypad gives the entry up
  // The output is read to its end before the exit status is asked for; a program blocked on a full
  // terminal would not end, and waitpid would wait with it.
  const std::string rest = create.readAll();
  // Giving up at the keypad has the status of a wrong PIN, 3, and not the 5 of a creation
  // cancelled while the file is being filled.
  EXPECT_EQ(create.exitStatus(), 3);
  EXPECT_NE(rest.find("PIN entry abandoned"), std::string::npos) << rest;
  // The container is not created until both entries agree, so giving up leaves no file to clear
  // away.
  EXPECT_FALSE(std::filesystem::exists(path("stars.vol")));
}

TEST_F(QuorctlTest, CreateAndOpenReportTheDriveToPeopleAndToScripts) {
  const std::string box = path("report.vol");
  const Outcome created = quorctl("create --json --name Report --size 2.5mb --pin-stdin '" + box + "'", "86\n");
  ASSERT_EQ(created.status, 0) << created.err;
  // 2.5 times 1,048,576 is 2,621,440, which is 5 shifted left by 19. The size may have a fraction,
  // and its unit may be written as "mb".
  EXPECT_EQ(std::filesystem::file_size(box), 5u << 19);
  EXPECT_EQ(created.out.rfind("{\"disk\":", 0), 0u) << created.out;
  EXPECT_NE(created.out.find("\"folder\":\"" + RealHost::instance().root().string() + "/run/drives/"),
            std::string::npos)
      << created.out;
  EXPECT_NE(created.out.find("\"already_open\":false}"), std::string::npos) << created.out;
  const auto at = created.out.find("\"drive\":\"");
  ASSERT_NE(at, std::string::npos) << created.out;
  // The label with its quotes and colon is 9 characters long, so this is the letter itself.
  const char taken = created.out[at + 9];

  // Asking for the letter that is taken opens the storage under another one, and says which.
  const std::string other = path("other.vol");
  ASSERT_EQ(quorctl("create --name Other --size 2M --pin-stdin '" + other + "'", "86\n").status, 0);
  ASSERT_EQ(quorctl("remove --all").status, 0);
  // The first storage is opened alone and has to get its earlier letter back, because the next
  // command asks for that very letter in order to find it taken.
  ASSERT_EQ(quorctl("open --pin-stdin '" + box + "'", "86\n").status, 0);
  const Outcome elsewhere = quorctl(std::string("open --letter ") + taken + ": --pin-stdin '" + other + "'", "86\n");
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  const auto drive = elsewhere.out.find("drive ");
  ASSERT_NE(drive, std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.err.find(std::string("drive ") + taken + ": is in use; the storage got drive " +
                               elsewhere.out.substr(drive + 6, 2) + " instead"),
            std::string::npos)
      << elsewhere.err;

  // Opening it again tells the same as the first open did, and that it was open already.
  const Outcome again = quorctl("open --pin-stdin '" + other + "'", "");
  EXPECT_EQ(again.status, 0);
  // The text in front of the folder holds the disk number and the drive, which must be the same in
  // both reports.
  EXPECT_EQ(again.out.substr(0, again.out.find("folder ")), elsewhere.out.substr(0, elsewhere.out.find("folder ")));
  EXPECT_NE(again.err.find(other + " is already open as disk "), std::string::npos) << again.err;

  // A person at a terminal gets a table; scripts get tab-separated bytes, or JSON with folders.
  TerminalSession table({"list"});
  const std::string shown = table.readAll();
  EXPECT_EQ(table.exitStatus(), 0);
  EXPECT_EQ(shown.rfind("DISK  DRIVE  ACCESS     SIZE  NAME    PATH\r\n", 0), 0u) << shown;
  // The disk has 2,617,344 bytes, 4,096 fewer than the container file. That is 2.496 MiB, and the
  // table cuts it to 2.4 instead of rounding it up to 2.5.
  EXPECT_NE(shown.find(" 2.4 MiB  Report  " + box), std::string::npos) << shown;
  // With --bytes the tab-separated form comes out on a terminal as well, with the size as a plain
  // number.
  TerminalSession bytes({"list", "--bytes"});
  const std::string tabs = bytes.readAll();
  EXPECT_NE(tabs.find("\trw\t2617344\tReport\t" + box), std::string::npos) << tabs;
  const Outcome json = quorctl("list --json");
  EXPECT_NE(json.out.find("\"name\":\"Other\",\"path\":\"" + other + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"folder\":\"" + RealHost::instance().root().string() + "/run/drives/"), std::string::npos)
      << json.out;

  const Outcome version = quorctl("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorctl 2.1.0.1 (Quorvane Zudedu Vidavez)\ndriver 2.1.0.1 (" +
                             RealHost::instance().root().string() + "/run/quorvane.sock)\n");
}

// A program that sleeps with its working folder inside folder, as a shell left in a drive.
class ProgramInside {
 public:
  // The child changes its folder before it becomes sleep, so once its name in /proc reads "sleep"
  // it is known to be inside the drive. The wait for that lasts about 2 s at most; without it a
  // test could remove the drive before anyone holds it.
  ProgramInside(const std::string& folder, const char* seconds) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(1);
      execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && slurp("/proc/" + std::to_string(pid_) + "/comm") != "sleep\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The kill does no harm if sleep has already finished: until waitpid the process number stays
  // reserved, so no other process can be hit.
  ~ProgramInside() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(QuorctlTest, RemovingABusyDriveSaysWhoHoldsItAndLeavesItUnlessForced) {
  const std::string box = path("busy.vol");
  const Outcome created = quorctl("create --name Busy --size 2M --pin-stdin '" + box + "'", "42\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string folder = folderOf(created);
  ASSERT_FALSE(folder.empty()) << created.out;
  const std::string letter = created.out.substr(created.out.find("drive ") + 6, 2);
  const std::string disk = std::to_string(diskNumberOf(created));
  std::ofstream(folder + "/kept.txt") << "written before the removal\n";

  {
    ProgramInside shell(folder, "60");
    const std::string holder = "sleep (pid " + std::to_string(shell.pid()) + ")";
    // Here the drive is named by its letter and the wait is cut to 1 s; the holder sleeps for 60
    // s, so it is certain to outlast the wait and the remove must give up.
    const Outcome refused = quorctl("remove --wait 1 " + letter);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("drive " + letter + " is in use by: " + holder + "; waiting up to 1 s"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("drive " + letter + " is still in use by: " + holder + "; it stays open."),
              std::string::npos)
        << refused.err;
    EXPECT_NE(quorctl("list").out.find("Busy\t" + box), std::string::npos);
    EXPECT_EQ(slurp(folder + "/kept.txt"), "written before the removal\n");

    // The holder is still inside the drive. With no wait at all, force takes the drive down at
    // once, and the report must still say that the files were written back.
    const Outcome forced = quorctl("remove --force --wait 0 " + disk);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("taking drive " + letter + " down under " + holder), std::string::npos) << forced.err;
    EXPECT_EQ(forced.out, "removed disk " + disk + " (drive " + letter + "): files written back to " + box +
                              ", drive taken down\n");
    EXPECT_EQ(quorctl("list").out, "");
  }

  // A program that lets go while remove waits: the drive goes once it is free. It stays long
  // enough for a slow (sanitizer) quorctl to find it busy first.
  const Outcome opened = quorctl("open --pin-stdin '" + box + "'", "42\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(slurp(folderOf(opened) + "/kept.txt"), "written before the removal\n");
  // The holder stays for 4 s, well inside the 10 s that remove waits when no --wait is given, so
  // this removal succeeds without force.
  ProgramInside brief(folderOf(opened), "4");
  const Outcome waited = quorctl("remove --all");
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.err.find("waiting up to 10 s"), std::string::npos) << waited.err;
  EXPECT_NE(waited.out.find("files written back to " + box + ", drive taken down"), std::string::npos) << waited.out;
}

TEST_F(QuorctlTest, ACancelledCreationHasItsOwnExitStatusAndLeavesNothingOpen) {
  const std::string big = path("cancelled.vol");
  // The size of 1G makes the filling last long enough to be interrupted. The PIN comes through the
  // terminal as standard input, without the keypad.
  TerminalSession create({"create", "--name", "Cancelled", "--size", "1G", "--pin-stdin", big});
  create.type("5\n");
  for (int i = 0; i < 1000; ++i) {
    std::error_code missing;
    // On failure file_size returns the largest possible value, which is above any limit, so the
    // error code has to be looked at as well. More than 4 MiB in the file shows that the filling
    // is under way.
    if (std::filesystem::file_size(big, missing) > (4u << 20) && !missing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  create.signal(SIGINT);
  const std::string shown = create.readAll();
  // Status 5 belongs to a cancelled creation and must come from a normal exit; a program ended by
  // the signal itself would give -1 here.
  EXPECT_EQ(create.exitStatus(), 5) << shown;
  EXPECT_NE(shown.find("creation cancelled"), std::string::npos) << shown;
  EXPECT_EQ(quorctl("list").out, "");
}

TEST_F(QuorctlTest, RefusesBadInputWithAMessageAndItsExitStatus) {
  const auto plain = RealHost::instance().makeFile("not-a-box.bin", 1 << 20);
  const std::string missing = path("missing.vol");
  const std::string folder = path("a-folder");
  std::filesystem::create_directories(folder);
  // A real storage cut short: inside its header, and after the header inside its data.
  const std::string box = path("whole.vol");
  ASSERT_EQ(quorctl("create --name Whole --size 2M --pin-stdin '" + box + "'", "11\n").status, 0);
  ASSERT_EQ(quorctl("remove --all").status, 0);
  const std::string inHeader = path("cut-in-header.vol"), inData = path("cut-in-data.vol");
  // 3000 bytes end inside the 4096-byte header, so that copy is not recognised as a storage at
  // all. 1 MiB keeps the header and half of the 2 MiB file, so that copy is recognised but too
  // short for its file system.
  for (const auto& [cut, length] : {std::pair{inHeader, 3000}, std::pair{inData, 1 << 20}}) {
    std::filesystem::copy_file(box, cut);
    std::filesystem::resize_file(cut, static_cast<std::uintmax_t>(length));
  }
  const std::string headerBefore = slurp(inHeader), dataBefore = slurp(inData);
  // Each row gives the arguments, the standard input, the exit status and a piece of the message.
  // Status 2 is for arguments or PIN text that quorctl cannot accept, 4 for a path whose content
  // is not a storage, and 1 for requests that are well formed but cannot be carried out.
  const struct {
    std::string arguments;
    std::string input;
    int status;
    std::string message;
  } cases[] = {
      // Every message about a path names it, and what on the way to it is missing.
      {"open --pin-stdin '" + plain.string() + "'", "1\n", 4, plain.string() + ": Not Quorvane Disk"},
      {"info '" + plain.string() + "'", "", 4, plain.string() + ": Not Quorvane Disk"},
      {"info '" + missing + "'", "", 1, "quorctl: " + missing + ": The system cannot find the file specified.\n"},
      {"open --pin-stdin '" + missing + "'", "1\n", 1, missing + ": The system cannot find the file specified."},
      {"info '" + folder + "'", "", 1, folder + ": Access is denied. (it is a folder, not a file)"},
      {"open --pin-stdin '" + folder + "'", "1\n", 1, folder + ": Access is denied. (it is a folder, not a file)"},
      {"create --name x --size 2M --pin-stdin '" + path("gone/deeper/x.vol") + "'", "1\n", 1,
       path("gone/deeper/x.vol") + ": The system cannot find the file specified. (the folder " + path("gone") +
           " does not exist)"},
      {"info 'Q:\\box.vol'", "", 1, "Q:\\box.vol: The system cannot find the path specified. (there is no drive Q:)"},
      {"create --kind iso --traveler '" + path("no-traveler") + "' --name x --size 2M --pin-stdin '" + path("t.iso") +
           "'",
       "1\n", 1,
       path("no-traveler") + ": The system cannot find the file specified. (the traveler program that --kind iso"},
      {"open --pin-stdin '" + inHeader + "'", "11\n", 4, "Not Quorvane Disk"},
      {"open --pin-stdin '" + inData + "'", "11\n", 1, "The storage is shorter than its file system: it was cut short"},
      {"create --name x --size 0 --pin-stdin '" + path("zero.vol") + "'", "1\n", 2, "bad size 0: give a number"},
      {"create --name x --size 2047K --pin-stdin '" + path("small.vol") + "'", "1\n", 2, "at least 2 MiB"},
      {"create --name x --size 9000000G --pin-stdin '" + path("huge.vol") + "'", "1\n", 1, "is more than the"},
      {"create --kind iso --name x --size 5G --pin-stdin '" + path("huge.iso") + "'", "1\n", 1,
       "is more than the 4 Gb"},
      {"create --name x --size 2M --pin-stdin '" + folder + "'", "1\n", 1, "Access is denied."},
      {"create --name x --pin-stdin '" + path("nosize.vol") + "'", "1\n", 2, "--name and --size"},
      {"create --name x --size 1Q --pin-stdin '" + path("badsize.vol") + "'", "1\n", 2,
       "bad size 1Q: give a number of bytes, or a number with K, M, G or T"},
      {"create --name x --size 2M --pin-stdin '" + path("letters.vol") + "'", "12a4\n", 2, "digits only"},
      {"create --name x --size 2M --pin-stdin '" + path("long.vol") + "'", std::string(32, '1') + "\n", 2,
       "1 to 31 digits"},
      {"create --name x --size 2M '" + path("tty.vol") + "'", "", 2, "use --pin-stdin"},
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
  // A refused create must not leave a file behind, whether the refusal concerned the PIN, the size
  // or the missing traveler program.
  for (const char* name : {"letters.vol", "zero.vol", "small.vol", "huge.vol", "huge.iso", "t.iso"}) {
    EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
  }
  // Both shortened copies must come through the refused opens unchanged, so that nothing is made
  // worse for someone who wants to rescue the data.
  EXPECT_EQ(slurp(inHeader), headerBefore);
  EXPECT_EQ(slurp(inData), dataBefore);
  EXPECT_EQ(quorctl("list").out, "");
  // Read-only, a storage cut short opens, so that what is still readable can be copied off.
  const Outcome readOnly = quorctl("open --readonly --pin-stdin '" + inData + "'", "11\n");
  EXPECT_EQ(readOnly.status, 0) << readOnly.err;
  EXPECT_NE(quorctl("list").out.find("\tro\t"), std::string::npos);
  ASSERT_EQ(quorctl("remove --all").status, 0);
  EXPECT_EQ(slurp(inData), dataBefore);

  const Outcome help = quorctl("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* told : {"usage: quorctl", "QUORVANE_ROOT", "<runtime>/drives/<letter>",
                           "/run/quorvane/drives/<letter>", "leave it open", "5 creation cancelled"}) {
    EXPECT_NE(help.out.find(told), std::string::npos) << told;
  }
}

// An account without rights, for running quorctl as a user other than root.
std::optional<std::pair<uid_t, gid_t>> plainUser() {
  static const char kName[] = "quorctle2e";
  // An account from an earlier run is used again, and a new one stays on the machine afterwards.
  // The result of useradd is ignored because the second lookup decides whether there is an
  // account.
  if (getpwnam(kName) == nullptr) {
    std::system("useradd --system --no-create-home --shell /usr/sbin/nologin quorctle2e >/dev/null 2>&1");
  }
  const passwd* entry = getpwnam(kName);
  if (entry == nullptr) return std::nullopt;
  return std::pair{entry->pw_uid, entry->pw_gid};
}

// The host opens every path as the user who asked, so a file that user may not read is refused
// with the system's reason, and nothing is created where that user may not write.
TEST_F(QuorctlTest, PathsTheUserMayNotUseAreRefusedAsSuch) {
  std::string runAs;
  // Root may read files whatever their mode, so as root the commands have to run under a plain
  // account. Any other user is stopped by the modes set below, and the prefix stays empty.
  if (geteuid() == 0) {
    const auto user = plainUser();
    ASSERT_TRUE(user) << "useradd failed";
    runAs = "/usr/bin/setpriv --reuid=" + std::to_string(user->first) + " --regid=" + std::to_string(user->second) +
            " --clear-groups ";
  }
  const std::string box = path("locked.vol");
  ASSERT_EQ(quorctl("create --name Locked --size 2M --pin-stdin '" + box + "'", "24\n").status, 0);
  ASSERT_EQ(quorctl("remove --all").status, 0);
  const std::string before = slurp(box);
  ASSERT_EQ(chmod(box.c_str(), 0), 0);
  const std::string closed = path("closed-folder");
  std::filesystem::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);

  const struct {
    std::string arguments;
    std::string input;
  } cases[] = {
      {"open --pin-stdin '" + box + "'", "24\n"},
      {"info '" + box + "'", ""},
      {"create --name x --size 2M --pin-stdin '" + closed + "/x.vol'", "24\n"},
  };
  for (const auto& c : cases) {
    // The host still runs as before; just quorctl has another user. The refusals therefore show
    // that the host acts with the rights of whoever asked.
    const Outcome run = quorctl(c.arguments, c.input, runAs);
    EXPECT_EQ(run.status, 1) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find("Access is denied."), std::string::npos) << c.arguments << "\n" << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(closed + "/x.vol"));
  EXPECT_EQ(quorctl("list").out, "");

  // A storage the user may read but not write opens read-only, and quorctl says why.
  ASSERT_EQ(chmod(box.c_str(), 0444), 0);
  const Outcome readable = quorctl("open --pin-stdin '" + box + "'", "24\n", runAs);
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.err.find(box + ": opened read-only: you may not write to it"), std::string::npos) << readable.err;
  EXPECT_NE(quorctl("list").out.find("\tro\t"), std::string::npos);
  ASSERT_EQ(quorctl("remove --all").status, 0);
  chmod(box.c_str(), 0644);
  EXPECT_TRUE(slurp(box) == before) << "the container changed";
}

// Supplementary groups are cleared, since those of root would otherwise stay with the process and
// could still open files. The trailing blank lets the result stand directly before a command.
std::string setprivAs(const std::pair<uid_t, gid_t>& user) {
  return "/usr/bin/setpriv --reuid=" + std::to_string(user.first) + " --regid=" + std::to_string(user.second) +
         " --clear-groups ";
}

// Nothing that was at the path is lost to a create: each location the create wizard would refuse
// or warn about is refused before the first byte is written, and an existing file is replaced only
// with --force.
TEST_F(QuorctlTest, CreateRefusesALocationBeforeWritingAndOverwritesOnlyWithForce) {
  const std::string readme = path("README");
  std::ofstream(readme) << "the project's readme\n";
  const std::string open = path("open.vol");
  // This storage stays open through all the cases below, so that they can meet a location that is
  // in use.
  ASSERT_EQ(quorctl("create --name Open --size 2M --pin-stdin '" + open + "'", "1357\n").status, 0);
  const std::string alias = path("alias.vol");
  // The link has another path but leads to the open container, so a check by name alone would let
  // a forced create write into it.
  std::filesystem::create_symlink(open, alias);
  const std::string others = path("others.vol");
  std::ofstream(others) << "root's file\n";
  ASSERT_EQ(chmod(others.c_str(), 0644), 0);
  std::string runAs;
  if (geteuid() == 0) {
    const auto user = plainUser();
    ASSERT_TRUE(user) << "useradd failed";
    runAs = setprivAs(*user);
  }
  const std::string readmeBefore = slurp(readme), openBefore = slurp(open), othersBefore = slurp(others);

  const struct {
    std::string arguments;
    std::string prefix;
    // All the texts of a row must appear in the one refusal.
    std::vector<std::string> messages;
  } cases[] = {
      {"'" + readme + "'",
       "",
       {"Specified file exists\n\n" + readme + "\n\nIt will be overwritten if you continue", "--force"}},
      {"'" + open + "'", "", {"Cannot use specified location because associated Quorvane Zudedud Vidavez is online"}},
      {"--force '" + open + "'", "", {"Specified location is already used as Quorvane Zudedud Vidavez \n\n" + open}},
      {"--force '" + alias + "'", "", {"is online"}},
      {"--force '" + others + "'",
       runAs,
       {"Specified location is used by another program\n\n" + others +
        "\n\nCannot use specified location while access denied"}},
  };
  for (const auto& c : cases) {
    const Outcome run = quorctl("create --name x --size 2M --pin-stdin " + c.arguments, "24\n", c.prefix);
    EXPECT_EQ(run.status, 1) << c.arguments << "\n" << run.err;
    for (const auto& message : c.messages) {
      EXPECT_NE(run.err.find(message), std::string::npos) << c.arguments << "\n" << run.err;
    }
  }
  EXPECT_TRUE(slurp(readme) == readmeBefore) << "the file changed";
  EXPECT_TRUE(slurp(open) == openBefore) << "the open storage's container changed";
  EXPECT_TRUE(slurp(others) == othersBefore) << "the other user's file changed";
  const std::string listed = quorctl("list").out;
  // One line in the list means that the first storage is still open and that none of the refused
  // creates added another.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
  ASSERT_EQ(quorctl("remove --all").status, 0);
  // Beyond the equal bytes, the old PIN still opens the storage after every attempt to overwrite
  // it.
  EXPECT_EQ(quorctl("open --pin-stdin '" + open + "'", "1357\n").status, 0) << "the storage no longer opens";
  ASSERT_EQ(quorctl("remove --all").status, 0);

  // Agreed to, the file is replaced by a storage, which is its owner's alone as a new one is.
  namespace fs = std::filesystem;
  // The file is made readable for everyone first, so that the owner-only mode found afterwards
  // must come from the create and was not there before.
  fs::permissions(readme,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const Outcome forced = quorctl("create --force --name Readme --size 2M --pin-stdin '" + readme + "'", "24\n");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(fs::file_size(readme), 2u << 20);
  EXPECT_EQ(fs::status(readme).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// quorctl started with its input from a file; the caller waits for it.
pid_t startQuorctl(const std::vector<std::string>& arguments, const std::string& input) {
  const auto in = RealHost::instance().scratch() / "stdin-spawned";
  std::ofstream(in) << input;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(in.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(fd, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> argv{QUORCTL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

// Polls for about 10 s. A missing file makes file_size return its largest value, so the size
// counts only when there was no error.
bool growsBeyond(const std::string& file, std::uintmax_t size) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code missing;
    if (std::filesystem::file_size(file, missing) > size && !missing) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ctrl-C (or SIGTERM) during the filling: the file this create made is gone again, and a file that
// was there before and was agreed to be overwritten is never deleted.
TEST_F(QuorctlTest, AnInterruptedCreateRemovesOnlyTheFileItMade) {
  const std::string fresh = path("interrupted.vol");
  const std::string existing = path("existing.vol");
  std::ofstream(existing) << "was here first\n";
  const struct {
    std::string file;
    bool force;
    int signal;
    // The fresh path can serve two rows because the first interrupted create has to remove its
    // file. The existing file was there before and must stay, although its old content has been
    // given up with --force.
    bool remains;
  } cases[] = {{fresh, false, SIGINT, false}, {fresh, false, SIGTERM, false}, {existing, true, SIGINT, true}};
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"create", "--name", "Cut", "--size", "512M", "--pin-stdin"};
    if (c.force) arguments.emplace_back("--force");
    arguments.push_back(c.file);
    const pid_t pid = startQuorctl(arguments, "5\n");
    // The existing file starts with 15 bytes, so passing 4 MiB shows for it too that this create
    // has begun to write before the signal is sent.
    ASSERT_TRUE(growsBeyond(c.file, 4u << 20)) << c.file;
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << c.file << " status " << status;
    EXPECT_EQ(std::filesystem::exists(c.file), c.remains) << c.file;
    EXPECT_EQ(quorctl("list").out, "");
  }
}

// A new container is its owner's alone: another user cannot read it to guess its PIN.
TEST_F(QuorctlTest, ANewContainerIsReadableByItsOwnerOnly) {
  const auto traveler = RealHost::instance().makeFile("quortravel-mode", 9000);
  const struct {
    // The text goes directly behind "--kind ", which is why the row for the ISO image can carry
    // its --traveler option along.
    std::string kind;
    std::string file;
  } cases[] = {{"file", path("mine.vol")}, {"iso --traveler '" + traveler.string() + "'", path("mine.iso")}};
  for (const auto& c : cases) {
    const Outcome created =
        quorctl("create --kind " + c.kind + " --name Mine --size 2M --pin-stdin '" + c.file + "'", "86\n");
    ASSERT_EQ(created.status, 0) << created.err;
    struct stat info {};
    ASSERT_EQ(::stat(c.file.c_str(), &info), 0);
    // The mask includes the set-user, set-group and sticky bits, so the mode must be 0600 with
    // none of these added.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.file;
    if (geteuid() == 0) {
      const auto user = plainUser();
      ASSERT_TRUE(user) << "useradd failed";
      const std::string read = setprivAs(*user) + "/bin/cat '" + c.file + "' >/dev/null 2>&1";
      EXPECT_NE(std::system(read.c_str()), 0) << "another user read " << c.file;
    }
    ASSERT_EQ(quorctl("remove --all").status, 0);
  }
}

// However the path of an open storage is written, it is the same storage: no second disk, no
// round of failing attempts, and info reads it through its disk.
TEST_F(QuorctlTest, AnOpenStorageIsKnownByEverySpellingOfItsPath) {
  const auto folder = RealHost::instance().scratch() / "spellings";
  std::filesystem::create_directories(folder);
  const std::string box = (folder / "box.vol").string();
  const Outcome created = quorctl("create --name Spelt --size 2M --pin-stdin '" + box + "'", "42\n");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::uint64_t disk = diskNumberOf(created);
  std::filesystem::create_symlink(box, folder / "link.vol");
  // A hard link has no trace of the first name, and resolving links in the path does not lead
  // there. The storage can be recognised just by the file's identity.
  std::filesystem::create_hard_link(box, folder / "hard.vol");
  // The change of folder happens in the shell that starts quorctl, so the relative spellings are
  // resolved there and the test program stays where it is.
  const std::string inFolder = "cd '" + folder.string() + "' && ";
  const struct {
    std::string spelling;
    std::string prefix;
  } cases[] = {
      {"./box.vol", inFolder},
      {"box.vol", inFolder},
      {"../spellings/./box.vol", inFolder},
      {(folder / "link.vol").string(), ""},
      {(folder / "hard.vol").string(), ""},
  };
  for (const auto& c : cases) {
    const Outcome opened = quorctl("open --pin-stdin '" + c.spelling + "'", "42\n", c.prefix);
    EXPECT_EQ(opened.status, 0) << c.spelling << "\n" << opened.err;
    EXPECT_NE(opened.err.find("already open as disk " + std::to_string(disk)), std::string::npos) << c.spelling << "\n"
                                                                                                  << opened.err;
    const Outcome info = quorctl("info --json '" + c.spelling + "'", "", c.prefix);
    EXPECT_NE(info.out.find("\"disk\":" + std::to_string(disk)), std::string::npos) << c.spelling << "\n" << info.out;
  }
  const std::string listed = quorctl("list").out;
  // Five more opens under other names have not added a disk.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
}

// A second host of its own, in its own root, that a test may stop.
class OwnHost {
 public:
  OwnHost() {
    char pattern[] = "/tmp/quor-ctl-ownhost-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
    // mkdtemp makes the folder with mode 0700; other accounts need to pass through it to reach the
    // files inside.
    chmod(pattern, 0755);
    std::filesystem::create_directories(root_ / "files");
    start();
  }
  ~OwnHost() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Can be called again after stop and then uses the same root and goes on with the same log.
  // Readiness is judged by a list command that succeeds, not by the socket file, which a killed
  // host may have left behind.
  void start() {
    const std::string log = (root_ / "host.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(QUORVANE_PATH, QUORVANE_PATH, "--root", root_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && run("list").status != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void stop() {
    if (pid_ <= 0) return;
    // SIGKILL gives the host no chance to close anything or to tell its clients, as in a crash.
    // With pid_ set to -1 afterwards, the destructor can follow a test that already stopped the
    // host.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // quorctl against this host.
  Outcome run(const std::string& arguments, const std::string& input = "") const {
    // The variable is set for this one command, so runs against the shared host are not affected.
    return quorctl(arguments, input, "QUORVANE_ROOT='" + root_.string() + "' ");
  }
  std::string path(const std::string& name) const { return (root_ / "files" / name).string(); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

TEST_F(QuorctlTest, AHostThatStopsMidwayIsAnErrorAndLeavesNothingOpen) {
  OwnHost host;
  ASSERT_EQ(host.run("list").status, 0) << "the second host did not start";

  // While quorctl fills a new volume file the host goes away: the volume cannot be made.
  const std::string fresh = host.path("fresh.vol");
  Outcome creation;
  // The thread runs the helper that uses the fixed stream files, so no other quorctl may be
  // started until it is joined; creation is likewise read after the join.
  std::thread creating(
      [&] { creation = host.run("create --name Fresh --size 512M --pin-stdin '" + fresh + "'", "5\n"); });
  for (int i = 0; i < 400; ++i) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(fresh, missing);
    if (!missing && size > (4u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The host is stopped once more than 4 MiB are written, or after about 4 s of waiting, while the
  // 512M creation should still have most of its way to go.
  host.stop();
  creating.join();
  EXPECT_EQ(creation.status, 1) << creation.err;
  EXPECT_NE(creation.err.find("The Quorvane driver stopped: "), std::string::npos) << creation.err;
  EXPECT_FALSE(std::filesystem::exists(fresh)) << "the failed create left the file it made";

  // While the keypad waits for the PIN the host goes away: the storage is not opened and its
  // container is as it was.
  host.start();
  const std::string box = host.path("box.vol");
  ASSERT_EQ(host.run("create --name Box --size 2M --pin-stdin '" + box + "'", "5\n").status, 0);
  ASSERT_EQ(host.run("remove --all").status, 0);
  const std::string before = slurp(box);
  {
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. The variable has to be set already, as a string cannot be made from a null
    // pointer.
    const std::string saved = std::getenv("QUORVANE_ROOT");
    setenv("QUORVANE_ROOT", host.root().c_str(), 1);
    TerminalSession open({"open", box});
    // The session took its environment at the fork, so the variable can be put back at once and
    // later plain runs reach the shared host again.
    setenv("QUORVANE_ROOT", saved.c_str(), 1);
    ASSERT_NE(open.readUntil("Enter Pin code"), "");
    host.stop();
    open.type("5\n");
    const std::string shown = open.readUntil("\n");
    EXPECT_EQ(open.exitStatus(), 1);
    EXPECT_NE(open.readUntil("driver stopped"), "") << shown;
  }
  EXPECT_TRUE(slurp(box) == before) << "the container changed";
  host.start();
  EXPECT_EQ(host.run("list").out, "");
}

TEST_F(QuorctlTest, TheHostSaysWhereItServesAndRefusesOptionsItDoesNotTake) {
  {
    OwnHost host;
    ASSERT_EQ(host.run("list").status, 0) << "the second host did not start";
    const std::string root = host.root().string();
    // The log is compared as a whole, so the host must print this one line at its start and
    // nothing else.
    EXPECT_EQ(slurp(host.root() / "host.log"),
              "quorvane 2.1.0.1: serving on " + root + "/run/quorvane.sock (runtime " + root + "/run)\n");
  }
  const auto dir = RealHost::instance().scratch();
  for (const auto& [arguments, message] : {std::pair<std::string, std::string>{"--bogus", "unknown option --bogus"},
                                           {"--foreground", "unknown option --foreground"},
                                           {"--root", "--root needs a folder"},
                                           {"stray", "unexpected argument stray"}}) {
    const std::string err = (dir / "host-stderr").string();
    const int raw = std::system((std::string(QUORVANE_PATH) + " " + arguments + " 2>'" + err + "'").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << arguments;
    EXPECT_EQ(slurp(err), "quorvane: " + message + "\nTry 'quorvane --help'.\n");
  }
}

// As a user whose host cannot mount drives: /dev/fuse is a file that user may not open, in a mount
// namespace of the test's own. Needs root for the namespace.
TEST_F(QuorctlTest, WithoutAUsableDevFuseCreateSaysWhyThereIsNoFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const auto user = plainUser();
  ASSERT_TRUE(user) << "useradd failed";
  const auto dir = RealHost::instance().scratch() / "nofuse";
  std::filesystem::create_directories(dir / "root");
  // The host will run as the plain user and has to create its runtime folder and the container
  // inside this root.
  ASSERT_EQ(chown((dir / "root").c_str(), user->first, user->second), 0);
  // This empty file, kept at mode 0600 and owned by root, is mounted over /dev/fuse. The plain
  // user's host then gets a permission error, as on a machine where the device is closed to that
  // user.
  std::ofstream(dir / "fuse") << "";
  ASSERT_EQ(chmod((dir / "fuse").c_str(), 0600), 0);
  const std::string as = "/usr/bin/setpriv --reuid=" + std::to_string(user->first) +
                         " --regid=" + std::to_string(user->second) + " --clear-groups ";
  const std::string root = (dir / "root").string();
  // A piece of shell text that hides the helper of the same name within this test. The variable is
  // set in front of setpriv, which passes its environment on to quorctl.
  const std::string quorctl = "QUORVANE_ROOT='" + root + "' " + as + QUORCTL_PATH;
  // The host and quorctl share the namespace; the host stops when the script ends.
  const std::string script = "mount --bind '" + (dir / "fuse").string() + "' /dev/fuse || exit 90\n" + as +
                             QUORVANE_PATH + " --root '" + root + "' >'" + (dir / "host.log").string() +
                             "' 2>&1 &\n"
                             "host=$!\n"
                             "for i in $(seq 100); do " +
                             quorctl + " list >/dev/null 2>&1 && break; sleep 0.1; done\n" + "echo 7 | " + quorctl +
                             " create --name F --size 2M --pin-stdin '" + root + "/f.vol' >'" + (dir / "out").string() +
                             "' 2>'" + (dir / "err").string() + "'\n" + "echo $? >'" + (dir / "status").string() +
                             "'\n" + quorctl +
                             " remove --all >/dev/null 2>&1\n"
                             "kill $host; wait $host\n";
  std::ofstream(dir / "script.sh") << script;
  // The private namespace keeps the mount over /dev/fuse away from the rest of the machine, and it
  // disappears with the last process in it.
  const int raw =
      std::system(("unshare --mount --propagation private sh '" + (dir / "script.sh").string() + "'").c_str());
  // The last command is the wait for the host, so 0 also says that the host ended in good order
  // after the kill.
  ASSERT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << slurp(dir / "host.log");
  EXPECT_EQ(slurp(dir / "status"), "0\n") << slurp(dir / "err");
  const std::string out = slurp(dir / "out"), err = slurp(dir / "err");
  // The creation still succeeds and reports a drive; what is missing is the folder, and the reason
  // is given on standard error.
  EXPECT_EQ(out.find("folder "), std::string::npos) << out;
  EXPECT_NE(out.find("drive "), std::string::npos) << out;
  EXPECT_NE(err.find("but its files have no folder: the driver host cannot mount drives: /dev/fuse cannot be opened "
                     "(Permission denied). Load the fuse module"),
            std::string::npos)
      << err;
}

// Paths that can hold no storage are told by what they are, naming the path, and at once: quorctl
// never opens a FIFO, which would hold it up until a writer came.
TEST_F(QuorctlTest, FifosSocketsDanglingLinksAndEmptyFilesAreToldByWhatTheyAre) {
  const auto dir = RealHost::instance().scratch() / "odd paths";
  // mkfifo, bind and create_symlink all fail on a name that exists, so leftovers of an earlier run
  // are cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe").string(), socketFile = (dir / "sock").string();
  const std::string dangling = (dir / "dangling.vol").string(), empty = (dir / "empty.vol").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Binding is enough to create the socket file; nothing listens on it, and it is closed after the
  // cases.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts as all zeros and one byte is held back from the copy, so the path keeps its
  // terminating zero.
  std::strncpy(address.sun_path, socketFile.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink(dir / "nowhere.vol", dangling);
  std::ofstream(empty).close();
  struct Case {
    std::string arguments, path, what;
    int status;
  };
  const std::vector<Case> cases{
      {"open --pin-stdin", fifo, "is a FIFO (named pipe), not a storage", 4},
      {"info", fifo, "is a FIFO (named pipe), not a storage", 4},
      {"create --name X --size 2M --force --pin-stdin", fifo, "is a FIFO (named pipe), which cannot hold a storage", 1},
      {"open --pin-stdin", socketFile, "is a socket, not a storage", 4},
      {"create --name X --size 2M --force --pin-stdin", dangling,
       "is a symbolic link to " + (dir / "nowhere.vol").string() + ", which does not exist; remove the link", 1},
      {"open --pin-stdin", dangling,
       "is a symbolic link to " + (dir / "nowhere.vol").string() + ", which does not exist", 4},
      {"open --pin-stdin", empty, "is an empty file (0 bytes), not a storage", 4},
      {"info", empty, "is an empty file (0 bytes), not a storage", 4},
  };
  for (const Case& k : cases) {
    // A quorctl that blocks on the FIFO is ended after a while, so that the case fails, not the run.
    const Outcome run = quorctl(k.arguments + " '" + k.path + "'", "2468\n2468\n", "timeout 30 ");
    // When timeout has to end a blocked quorctl it returns 124, which is neither of the statuses
    // expected here, 1 and 4.
    EXPECT_EQ(run.status, k.status) << k.arguments << " " << k.path << "\n" << run.err;
    EXPECT_NE(run.err.find("quorctl: " + k.path + ": " + k.what), std::string::npos)
        << k.arguments << " " << k.path << "\n"
        << run.err;
  }
  close(listener);
  // The forced create must not have followed the dangling link and made its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.vol"));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(QuorctlTest, ReportsAMissingDriverHost) {
  const std::string saved = std::getenv("QUORVANE_ROOT");
  const auto empty = RealHost::instance().scratch() / "no-host-here";
  std::filesystem::create_directories(empty);
  // This changes the environment of the whole test program. It is put back right after the one
  // run, before any check, so that TearDown and later tests find the shared host.
  setenv("QUORVANE_ROOT", empty.c_str(), 1);
  const Outcome run = quorctl("list");
  setenv("QUORVANE_ROOT", saved.c_str(), 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("driver is not running"), std::string::npos) << run.err;
}

}  // namespace
