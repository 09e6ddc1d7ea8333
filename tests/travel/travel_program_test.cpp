// The travel program end to end: real driver hosts and services, a travel medium mounted as a
// file system of its own, and the program run from it as a separate process, as root and as an
// unprivileged user whose elevation is refused.
//
// The program under test is this test binary copied onto the medium: run with QTRAV_PERSON set it
// is quortravel (the same entry, runTravelProgram) plus a person at the screen, who clicks the
// keypad's keys, clicks the tray icon once the storage is open, and chooses Exit when the test
// asks for it; every balloon and message box is written to standard error for the test to read.
// Without QTRAV_PERSON it runs the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/temp_root.h"
#include "app/creation_task.h"
#include "app/gui/keypad_dialog.h"
#include "app/gui/tray_icon.h"
#include "ui/image_button.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/file_utils.h"
#include "quor/client/registry_key.h"
#include "quor/client/service.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/utf.h"
#include "travel/travel_application.h"
#include "travel/travel_medium.h"
#include "travel/travel_program.h"
#include "travel/travel_window.h"

extern char** environ;

namespace quor::travel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The person at the screen, inside the program ----

class Person : public QObject {
 public:
  explicit Person(TravelApplication& app) : app_(&app) {
    const char* person = std::getenv("QTRAV_PERSON");
    pin_ = person != nullptr ? person : "";
    if (const char* exitFile = std::getenv("QTRAV_EXIT")) exitFile_ = exitFile;
    connect(&timer_, &QTimer::timeout, this, &Person::look);
    timer_.start(20);
  }

 private:
  void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

  void look() {
    // The program's last message box may come after its application object is gone.
    if (app_.isNull()) {
      answerBoxes();
      return;
    }
    lookAtProgram(*app_);
  }

  void answerBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
        say("BOX[" + box->windowTitle().toStdString() + "][" + box->text().toStdString() + "]");
        box->done(QMessageBox::Ok);
      }
    }
  }

  void lookAtProgram(TravelApplication& program) {
    const std::u16string title = program.tray().lastBalloonTitle().toStdU16String();
    const std::u16string text = program.tray().lastBalloonText().toStdU16String();
    if (title != lastTitle_ || text != lastText_) {
      lastTitle_ = title;
      lastText_ = text;
      say("BALLOON[" + platform::utf16ToUtf8(title) + "][" + platform::utf16ToUtf8(text) + "]");
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
        say("BOX[" + box->windowTitle().toStdString() + "][" + box->text().toStdString() + "]");
        box->done(QMessageBox::Ok);
      }
      auto* keypad = qobject_cast<app::KeypadDialog*>(widget);
      if (keypad == nullptr || !keypad->isVisible() || keypad == answered_) continue;
      answered_ = keypad;
      say("KEYPAD");
      if (pin_ == "cancel") {
        keypad->close();
        continue;
      }
      if (pin_ == "wait") continue;
      for (char digit : pin_) click(keypad, digit - '0');
      click(keypad, app::KeypadDialog::kOkKey);
      entered_ = true;
    }
    if (entered_ && !trayClicked_ && answered_.isNull() && storageOpen()) {
      trayClicked_ = true;
      emit program.tray().clicked();
    }
    if (TravelWindow* window = program.window(); window != nullptr && window->isVisible()) {
      const std::string shown = "WINDOW[" + window->storageText().toStdString() + "][" +
                                window->driveFolder().toStdString() + "][" +
                                (window->openFolderButton().isEnabled() ? "open folder" : "-") + "]";
      if (shown != lastWindow_) say(lastWindow_ = shown);
    }
    if (!exitChosen_ && !exitFile_.empty() && fs::exists(exitFile_)) {
      exitChosen_ = true;
      say("EXIT");
      // Without a notification area the person has only the window's Exit button.
      if (TravelWindow* window = program.window()) {
        QTest::mouseClick(&window->exitButton(), Qt::LeftButton);
      } else {
        emit program.tray().command(app::kCommandExit);
      }
    }
  }

  bool storageOpen() {
    try {
      return app_->control().findDiskByPath(app_->vidavezPath()) != client::kNoDisk;
    } catch (const client::QuorError&) {
      return false;  // a driver that went away: the program under test tells it, not the person
    }
  }

  static void click(app::KeypadDialog* keypad, int key) {
    QTest::mouseClick(keypad->key(key).window(), Qt::LeftButton);
  }

  QPointer<TravelApplication> app_;
  QTimer timer_;
  std::string pin_;
  std::string exitFile_;
  std::u16string lastTitle_;
  std::u16string lastText_;
  std::string lastWindow_;
  QPointer<app::KeypadDialog> answered_;
  bool entered_ = false;
  bool trayClicked_ = false;
  bool exitChosen_ = false;
};

// ---- The test side ----

constexpr char kPin[] = "4711";
constexpr char kUserName[] = "qtravuser";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct User {
  uid_t uid;
  gid_t gid;
};

// The unprivileged person of these tests, made for the test run and deleted at its end.
std::optional<User> travelUser() {
  if (getpwnam(kUserName) == nullptr) {
    std::system("useradd --no-create-home --shell /usr/sbin/nologin qtravuser >/dev/null 2>&1");
  }
  const passwd* entry = getpwnam(kUserName);
  if (entry == nullptr) return std::nullopt;
  return User{entry->pw_uid, entry->pw_gid};
}

class Process {
 public:
  // Runs argv with the environment changes, as root or as `user`; output to files in `folder`.
  Process(std::vector<std::string> argv, const std::vector<std::string>& environment, const std::string& folder,
          std::optional<User> user = std::nullopt, const std::string& input = "")
      : out_(folder + "/out-" + std::to_string(counter_)), err_(folder + "/err-" + std::to_string(counter_)) {
    ++counter_;
    if (user) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                 "--regid=" + std::to_string(user->gid), "--clear-groups"});
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& assignment : environment) {
      const std::string key = assignment.substr(0, assignment.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(assignment);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = folder + "/in-" + std::to_string(counter_);
    std::ofstream(in) << input;
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or nothing when it still runs after the wait.
  std::optional<int> wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

 private:
  static inline int counter_ = 0;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits until `ready` holds, at most `limit`.
template <typename F>
bool eventually(F ready, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool hostAccepts() {
  client::ControlDevice control;
  try {
    control.open();
    return true;
  } catch (const client::QuorError&) {
    return false;
  }
}

// A machine of its own: a fresh root, a travel medium mounted there (tmpfs) holding the program
// as the desktop application writes it, a storage made by quorctl and the Autorun.inf for it.
class TravelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    medium_ = root_.path() + "/stick";
    fs::create_directories(medium_);
    if (::mount("tmpfs", medium_.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs medium";
    }
    mounted_ = true;
    session_ = std::to_string(4000000u + static_cast<unsigned>(::getpid()) * 16u + sessionCounter_++);
    ::setenv("XDG_SESSION_ID", session_.c_str(), 1);
    program_ = medium_ + "/quortravel.exe";
    fs::copy_file("/proc/self/exe", program_);
    ::chmod(program_.c_str(), 0755);
    storage_ = medium_ + "/quordisk.vol";
    writeAutorun(app::travelerAutorunText(u"E:\\quordisk.vol"));

    // quorctl makes the storage under a host of its own, which is gone before the program starts.
    startHost();
    Process create({QUORCTL_PATH, "create", "--name", "Travel Box", "--size", "4M", "--pin-stdin", storage_}, {},
                   root_.path(), std::nullopt, std::string(kPin) + "\n" + kPin + "\n");
    create.wait();
    ASSERT_TRUE(fs::exists(storage_)) << create.err();
    stopHost();
  }

  void TearDown() override {
    if (fuseGranted_) std::system(("setfacl -x u:" + std::string(kUserName) + " /dev/fuse").c_str());
    stopHost();
    if (client::isServiceInstalled(u"quorvane")) serviceOperationAsRoot(10);
    if (mounted_) ::umount2(medium_.c_str(), MNT_DETACH);
  }

  void writeAutorun(const std::u16string& text) {
    std::ofstream out(medium_ + "/Autorun.inf", std::ios::binary | std::ios::trunc);
    for (char16_t c : text) out << (c == u'\n' ? std::string("\r\n") : std::string(1, static_cast<char>(c)));
  }

  void startHost() {
    std::vector<std::string> argv = {QUORVANE_PATH, "--root", root_.path()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&host_, args[0], nullptr, nullptr, args.data(), environ), 0);
    ASSERT_TRUE(eventually(hostAccepts, 20s));
  }
  void stopHost() {
    if (host_ <= 0) return;
    ::kill(host_, SIGTERM);
    ::waitpid(host_, nullptr, 0);
    host_ = -1;
  }
  static void serviceOperationAsRoot(int bits) {
    std::system(
        ("'" + std::string(QUORCTL_PATH) + "' service " + (bits == 10 ? "uninstall" : "stop") + " >/dev/null 2>&1")
            .c_str());
  }

  // The program with a person who enters kPin (or "cancel") and chooses Exit when asked.
  std::unique_ptr<Process> runProgram(const std::string& person, std::optional<User> user = std::nullopt,
                                      std::vector<std::string> environment = {}) {
    // Exit chosen for an earlier program is not a choice for this one.
    std::error_code ignored;
    fs::remove(exitFile(), ignored);
    environment.push_back("QTRAV_PERSON=" + person);
    environment.push_back("QTRAV_EXIT=" + exitFile());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("XDG_SESSION_ID=" + session_);
    return std::make_unique<Process>(std::vector<std::string>{program_}, environment, root_.path(), user);
  }
  std::string exitFile() const { return root_.path() + "/exit-now"; }
  void chooseExit() { std::ofstream(exitFile()) << "exit"; }

  // The folder of the one drive below a runtime folder, once it is mounted.
  static std::optional<fs::path> driveFolder(const fs::path& runtime) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(runtime / "drives", ignored)) {
      std::ifstream mounts("/proc/self/mountinfo");
      std::string line;
      while (std::getline(mounts, line)) {
        if (line.find(" " + entry.path().string() + " ") != std::string::npos) return entry.path();
      }
    }
    return std::nullopt;
  }

  std::string expectedStorageBalloon(char letter) const {
    const std::string drive(1, letter);
    return "BALLOON[Quorvane Zudedud Vidavez - " + drive + ":][\nDrive:\t" + drive + "\nFilename:\t" + storage_ +
           "\nSize:\t" + platform::utf16ToUtf8(client::formatSize(DiskSize(), true)) + "\nReadonly:\tFalse]";
  }
  // The storage's data size as the driver reports it, read while it is open.
  std::uint64_t DiskSize() const { return dataSize_; }

  // The rest of the test runs the program as the ordinary user, whose elevation is refused: the
  // storage and a runtime, home and temporary folder are theirs, and /dev/fuse is open to them.
  void becomeOrdinaryUser() {
    user_ = travelUser();
    ASSERT_TRUE(user_) << "useradd failed";
    client::RegistryKey(u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez", false, true)
        .writeString(u"ElevationCommand", u"/bin/false");
    ASSERT_EQ(::chown(storage_.c_str(), user_->uid, user_->gid), 0);
    runtime_ = root_.path() + "/xdg-runtime";
    temporary_ = root_.path() + "/user-tmp";
    for (const std::string& folder : {runtime_, temporary_}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), user_->uid, user_->gid), 0);
      ::chmod(folder.c_str(), 0700);
    }
    fs::create_directories(root_.path() + "/user");
    ASSERT_EQ(std::system(("chown -R " + std::string(kUserName) + ": '" + root_.path() + "/user'").c_str()), 0);
    const std::string grant = "setfacl -m u:" + std::string(kUserName) + ":rw /dev/fuse";
    ASSERT_EQ(std::system(grant.c_str()), 0) << "setfacl (package acl) is needed";
    fuseGranted_ = true;
  }
  std::vector<std::string> userEnvironment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_, "TMPDIR=" + temporary_};
  }
  // The drive of the user's private host, once mounted.
  std::optional<fs::path> privateDrive() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(runtime_, ignored)) {
      if (auto drive = driveFolder(entry.path() / "root/run")) return drive;
    }
    return std::nullopt;
  }
  void expectNothingOfTheUserLeft() {
    EXPECT_TRUE(fs::is_empty(runtime_)) << "left in the runtime folder";
    EXPECT_TRUE(fs::is_empty(temporary_)) << "left in the temporary folder";
    EXPECT_EQ(slurp("/proc/self/mountinfo").find(runtime_), std::string::npos) << "a mount stayed";
    Process left({"/usr/bin/pgrep", "-u", std::to_string(user_->uid)}, {}, root_.path());
    EXPECT_EQ(left.wait(), 1) << "processes of the user stayed: " << left.out();
  }

  platform::test::TempRoot root_;
  std::optional<User> user_;
  std::string runtime_;
  std::string temporary_;
  bool fuseGranted_ = false;
  std::string medium_;
  std::string program_;
  std::string storage_;
  std::string session_;
  std::uint64_t dataSize_ = 0;
  pid_t host_ = -1;
  bool mounted_ = false;
  static inline unsigned sessionCounter_ = 0;
};

TEST_F(TravelProgramTest, AsRootItInstallsTheServiceOpensTheStorageAndTakesBothAwayAtExit) {
  ASSERT_FALSE(client::isServiceInstalled(u"quorvane"));
  auto program = runProgram(kPin);
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = driveFolder(root_.path() + "/run")).has_value(); })) << program->err();
  EXPECT_TRUE(client::isServiceInstalled(u"quorvane"));
  const std::string content(100000, 'q');
  std::ofstream(*drive / "note.txt", std::ios::binary) << content;
  EXPECT_EQ(slurp(*drive / "note.txt"), content);
  {
    client::ControlDevice control;
    control.open();
    const std::uint64_t number = control.findDiskByPath(platform::utf8ToUtf16(storage_));
    ASSERT_NE(number, client::kNoDisk);
    client::DiskDevice disk(number);
    disk.queryInfo();
    dataSize_ = static_cast<std::uint64_t>(disk.dataSize);
    ASSERT_TRUE(eventually([&] { return program->err().find("BALLOON[Quorvane Zudedud") != std::string::npos; }, 20s));
    EXPECT_NE(program->err().find(expectedStorageBalloon(static_cast<char>(disk.driveLetter))), std::string::npos)
        << program->err();
  }
  EXPECT_NE(program->err().find("runs as a service"), std::string::npos) << program->err();
  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_FALSE(hostAccepts());
  EXPECT_FALSE(driveFolder(root_.path() + "/run"));

  // What was written went into the storage: it opens again with the file in it.
  startHost();
  auto again = runProgram(kPin);
  ASSERT_TRUE(eventually([&] { return (drive = driveFolder(root_.path() + "/run")).has_value(); })) << again->err();
  EXPECT_EQ(slurp(*drive / "note.txt"), content);
  chooseExit();
  EXPECT_EQ(again->wait(), 0) << again->err();
  // A driver that ran before the program still runs after it, without the program's disk.
  EXPECT_TRUE(hostAccepts());
  client::ControlDevice control;
  control.open();
  EXPECT_TRUE(control.listDisks().empty());
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_NE(again->err().find("runs on this computer"), std::string::npos) << again->err();
}

// Without the rights to install the service and with its elevation refused, a person still opens
// the storage: a private host of theirs serves it, and nothing of it stays after Exit.
TEST_F(TravelProgramTest, AUserWhoseElevationIsRefusedOpensTheStorageThroughAPrivateHost) {
  ASSERT_NO_FATAL_FAILURE(becomeOrdinaryUser());
  auto program = runProgram(kPin, user_, userEnvironment());
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = privateDrive()).has_value(); })) << program->err();
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_NE(program->err().find("a private Quorvane driver runs for you alone"), std::string::npos) << program->err();

  // The drive is the user's: a file copied in reads back byte for byte (root is not let in).
  const std::string original = root_.path() + "/original.bin";
  {
    std::ofstream out(original, std::ios::binary);
    for (unsigned i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7919u % 251u));
  }
  ::chmod(original.c_str(), 0644);
  Process copy({"/bin/cp", original, (*drive / "copy.bin").string()}, {}, root_.path(), user_);
  EXPECT_EQ(copy.wait(), 0) << copy.err();
  Process compare({"/usr/bin/cmp", original, (*drive / "copy.bin").string()}, {}, root_.path(), user_);
  EXPECT_EQ(compare.wait(), 0) << compare.out() << compare.err();
  // Mounted by the user without allow_other: nobody else gets in, root included.
  struct stat info {};
  EXPECT_EQ(::stat(drive->c_str(), &info), -1);
  EXPECT_EQ(errno, EACCES);

  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
  expectNothingOfTheUserLeft();
}

// Killed, the program cannot stop its private host; the host notices and ends by itself, writing
// back what it holds, instead of serving the decrypted drive on.
TEST_F(TravelProgramTest, AKilledProgramsPrivateHostEndsAndTheStorageKeepsWhatWasSynced) {
  ASSERT_NO_FATAL_FAILURE(becomeOrdinaryUser());
  auto program = runProgram(kPin, user_, userEnvironment());
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = privateDrive()).has_value(); })) << program->err();
  // One file synced; a second one still being written when the program is killed.
  Process write({"/bin/sh", "-c",
                 "head -c 200000 /dev/urandom > \"$1/synced.bin\" && sync \"$1/synced.bin\" && "
                 "exec head -c 100000000 /dev/zero > \"$1/unsynced.bin\"",
                 "sh", drive->string()},
                {}, root_.path(), user_);
  // Only the user sees into the drive.
  const auto userSees = [&](const fs::path& file) {
    Process look({"/usr/bin/test", "-s", file.string()}, {}, root_.path(), user_);
    return look.wait() == 0;
  };
  ASSERT_TRUE(eventually([&] { return userSees(*drive / "unsynced.bin"); }, 20s)) << write.err();
  Process keep({"/bin/cat", (*drive / "synced.bin").string()}, {}, root_.path(), user_);
  ASSERT_EQ(keep.wait(), 0);
  const std::string synced = keep.out();
  ASSERT_EQ(synced.size(), 200000u);
  program->signal(SIGKILL);
  EXPECT_TRUE(program->wait(10s).has_value());
  write.wait(60s);
  // The host goes and takes its mount with it.
  EXPECT_TRUE(eventually([&] {
    Process look({"/usr/bin/pgrep", "-u", std::to_string(user_->uid)}, {}, root_.path());
    return look.wait() == 1;
  })) << "processes of the user stayed";
  EXPECT_EQ(slurp("/proc/self/mountinfo").find(runtime_), std::string::npos) << "a mount stayed";

  // The storage opens again, with the synced file whole.
  auto again = runProgram(kPin, user_, userEnvironment());
  ASSERT_TRUE(eventually([&] { return (drive = privateDrive()).has_value(); })) << again->err();
  Process read({"/bin/cat", (*drive / "synced.bin").string()}, {}, root_.path(), user_);
  EXPECT_EQ(read.wait(), 0) << read.err();
  EXPECT_TRUE(read.out() == synced) << "the synced file came back with " << read.out().size() << " bytes";
  chooseExit();
  EXPECT_EQ(again->wait(), 0) << again->err();
}

// People unpack an image into a folder or carry the three files on a cloud drive: the program
// opens the storage beside it wherever that folder is, and takes everything it made away again.
TEST_F(TravelProgramTest, FromAnOrdinaryFolderOfTheUserItOpensTheStorageBesideIt) {
  ASSERT_NO_FATAL_FAILURE(becomeOrdinaryUser());
  const std::string folder = root_.path() + "/user/unpacked";
  fs::create_directories(folder);
  for (const char* name : {"quortravel.exe", "quordisk.vol", "Autorun.inf"}) {
    fs::copy_file(medium_ + "/" + name, folder + "/" + name);
  }
  ASSERT_EQ(std::system(("chown -R " + std::string(kUserName) + ": '" + folder + "'").c_str()), 0);
  program_ = folder + "/quortravel.exe";
  storage_ = folder + "/quordisk.vol";
  auto program = runProgram(kPin, user_, userEnvironment());
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = privateDrive()).has_value(); }, 30s)) << program->err();
  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
  expectNothingOfTheUserLeft();
}

// What is not a travel medium ends the program without a keypad, and the service as it was found.
TEST_F(TravelProgramTest, WithoutATravelMediumTheProgramEndsAtOnceAndLeavesNoService) {
  struct Case {
    const char* autorun;
    const char* what;
    std::string told;
  };
  const std::string names =
      "BOX[Quorvane Travel Mode][No Quorvane storage to open: the Autorun.inf of " + medium_ + " names none";
  const Case cases[] = {
      {nullptr, "no Autorun.inf",
       "BOX[Quorvane Travel Mode][No Quorvane storage to open: " + medium_ + " holds no Autorun.inf"},
      {"[AutoRun]\r\nlabel=Other Box\r\nopen=quortravel.exe quordisk.vol -travelmode\r\n", "another label", names},
      {"[AutoRun]\r\nlabel=Quorvane Box\r\nopen=quortravel.exe quordisk.vol -hidegui\r\n", "no -travelmode", names},
      {"[AutoRun]\r\nlabel=Quorvane Box\r\nopen=quortravel.exe -hidegui -travelmode\r\n", "no storage", names},
  };
  for (const auto& [autorun, what, told] : cases) {
    fs::remove(medium_ + "/Autorun.inf");
    if (autorun != nullptr) std::ofstream(medium_ + "/Autorun.inf", std::ios::binary) << autorun;
    auto program = runProgram(kPin);
    EXPECT_EQ(program->wait(), 0) << what << "\n" << program->err();
    EXPECT_EQ(program->err().find("KEYPAD"), std::string::npos) << what;
    // The person is told why nothing opens.
    EXPECT_NE(program->err().find(told), std::string::npos) << what << "\n" << program->err();
    EXPECT_FALSE(client::isServiceInstalled(u"quorvane")) << what;
  }
  // A label that differs only in the case of its letters is still the travel label.
  std::ofstream(medium_ + "/Autorun.inf", std::ios::binary)
      << "[AutoRun]\r\nlabel=QUORVANE box\r\nopen=quortravel.exe quordisk.vol -travelmode\r\n";
  startHost();
  auto program = runProgram("cancel");
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_NE(program->err().find("KEYPAD"), std::string::npos) << program->err();
}

// A copy run from below a folder that every user shares (/tmp, say) never takes that folder's
// Autorun.inf, which anyone could have put there to choose the storage and the command line.
TEST_F(TravelProgramTest, AnAutorunFileThatOtherUsersMayWriteIsNeverRead) {
  const std::string shared = root_.path() + "/shared";
  fs::create_directories(shared);
  ASSERT_EQ(::mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=512m,mode=1777"), 0);
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{shared};
  // Planted: a storage of the planter's in the shared root and an Autorun.inf naming it.
  fs::copy_file(storage_, shared + "/quordisk.vol");
  std::ofstream(shared + "/Autorun.inf", std::ios::binary)
      << "[AutoRun]\r\nlabel=Quorvane Box\r\nopen=mine\\quortravel.exe ..\\quordisk.vol -travelmode\r\n";
  const std::string mine = shared + "/mine";
  fs::create_directories(mine);
  program_ = mine + "/quortravel.exe";
  fs::copy_file("/proc/self/exe", program_);
  ::chmod(program_.c_str(), 0755);
  startHost();

  auto program = runProgram("cancel");
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_EQ(program->err().find("KEYPAD"), std::string::npos) << program->err();
  EXPECT_NE(
      program->err().find("BOX[Quorvane Travel Mode][No Quorvane storage to open: " + mine + " holds no Autorun.inf"),
      std::string::npos)
      << program->err();

  // In the shared folder itself the program says why it reads nothing there.
  fs::copy_file(program_, shared + "/quortravel.exe");
  program_ = shared + "/quortravel.exe";
  auto inShared = runProgram("cancel");
  EXPECT_EQ(inShared->wait(), 0) << inShared->err();
  EXPECT_NE(inShared->err().find("BOX[Quorvane Travel Mode][The Autorun.inf of " + shared + " is not used: " + shared +
                                 " is shared by several users"),
            std::string::npos)
      << inShared->err();

  // The person's own folder below it is theirs: its Autorun.inf and storage are the ones used.
  fs::copy_file(storage_, mine + "/quordisk.vol");
  std::ofstream(mine + "/Autorun.inf", std::ios::binary)
      << "[AutoRun]\r\nlabel=Quorvane Box\r\nopen=quortravel.exe quordisk.vol -travelmode\r\n";
  program_ = mine + "/quortravel.exe";
  storage_ = mine + "/quordisk.vol";
  auto own = runProgram(kPin);
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = driveFolder(root_.path() + "/run")).has_value(); })) << own->err();
  client::ControlDevice control;
  control.open();
  EXPECT_NE(control.findDiskByPath(platform::utf8ToUtf16(storage_)), client::kNoDisk);
  chooseExit();
  EXPECT_EQ(own->wait(), 0) << own->err();
}

// Sticks come and go while the PIN is typed: their interfaces' removal carries the "no disk"
// number, which is not the storage's.
TEST_F(TravelProgramTest, AnUnrelatedDiskLeavingDuringPinEntryDoesNotEndTheProgram) {
  const std::string backing = root_.path() + "/stick.img";
  std::ofstream(backing, std::ios::binary).seekp((8 << 20) - 1).put('\0');
  startHost();
  auto program = runProgram("wait");
  ASSERT_TRUE(eventually([&] { return program->err().find("KEYPAD") != std::string::npos; }, 30s)) << program->err();
  Process attach({"/sbin/losetup", "--find", "--show", backing}, {}, root_.path());
  ASSERT_EQ(attach.wait(), 0) << attach.err();
  std::string device = attach.out();
  while (!device.empty() && device.back() == '\n') device.pop_back();
  // The host sees it arrive within its scans, then leave.
  std::this_thread::sleep_for(1500ms);
  Process detach({"/sbin/losetup", "--detach", device}, {}, root_.path());
  EXPECT_EQ(detach.wait(), 0) << detach.err();
  EXPECT_FALSE(program->wait(3s)) << "the program ended: " << program->err();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << program->err();
}

// A failure that ends the program still winds down what it started: here the driver it installed
// for this visit crashes, so that Exit's removal fails; the service record goes all the same.
TEST_F(TravelProgramTest, AFailureThatEndsTheRunStillRemovesTheServiceItInstalled) {
  auto program = runProgram(kPin);
  // Open, and the person has looked at it (the storage balloon).
  ASSERT_TRUE(eventually([&] { return program->err().find("BALLOON[Quorvane Zudedud") != std::string::npos; }))
      << program->err();
  ASSERT_TRUE(client::isServiceInstalled(u"quorvane"));
  pid_t service = -1;
  std::ifstream(root_.path() + "/run/services/quorvane.pid") >> service;
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  // The killed host leaves its drive and disk exports mounted; the test takes them down.
  struct DetachDeadMounts {
    std::string runtime;
    ~DetachDeadMounts() {
      std::vector<std::string> below;
      for (const std::string& point : mountPoints(slurp("/proc/self/mountinfo"))) {
        if (point.rfind(runtime + "/", 0) == 0) below.push_back(point);
      }
      std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
      for (const std::string& point : below) ::umount2(point.c_str(), MNT_DETACH);
    }
  } detach{root_.path() + "/run"};
  ASSERT_TRUE(eventually([&] { return !hostAccepts(); }, 10s));
  chooseExit();
  const std::optional<int> status = program->wait();
  ASSERT_TRUE(status.has_value()) << program->err();
  EXPECT_EQ(*status, 1) << program->err();
  EXPECT_NE(program->err().find("BOX[Quorvane Error]"), std::string::npos) << program->err();
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane")) << program->err();
}

// Without a notification area a window stands in for the tray icon: the storage, its drive's
// folder with a button that opens it, and Exit.
TEST_F(TravelProgramTest, WithoutANotificationAreaAWindowShowsTheStorageItsFolderAndExit) {
  startHost();
  auto program = runProgram(kPin);
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = driveFolder(root_.path() + "/run")).has_value(); })) << program->err();
  const std::string shown = "WINDOW[" + storage_ + "][" + drive->string() + "][open folder]";
  EXPECT_TRUE(eventually([&] { return program->err().find(shown) != std::string::npos; }, 10s)) << program->err();
  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
  client::ControlDevice control;
  control.open();
  EXPECT_TRUE(control.listDisks().empty());
}

TEST_F(TravelProgramTest, AnUnknownStorageNameIsSkippedAndTheProgramWaitsForExit) {
  writeAutorun(u"[AutoRun]\nlabel=Quorvane Box\nopen=quortravel.exe missing.vol Autorun.inf -travelmode\n");
  startHost();
  auto program = runProgram(kPin);
  EXPECT_FALSE(program->wait(3s)) << "ended without Exit: " << program->err();
  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_EQ(program->err().find("KEYPAD"), std::string::npos) << program->err();
  EXPECT_EQ(program->err().find("BOX["), std::string::npos) << program->err();
}

TEST_F(TravelProgramTest, ACancelledKeypadEndsTheProgramWithZeroAndRemovesTheServiceItInstalled) {
  auto program = runProgram("cancel");
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_NE(program->err().find("KEYPAD"), std::string::npos) << program->err();
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_FALSE(hostAccepts());
}

TEST_F(TravelProgramTest, TheStoragesDiskRemovedByAnotherProgramEndsTheProgram) {
  startHost();
  auto program = runProgram(kPin);
  ASSERT_TRUE(eventually([&] { return driveFolder(root_.path() + "/run").has_value(); })) << program->err();
  client::ControlDevice control;
  control.open();
  const std::uint64_t number = control.findDiskByPath(platform::utf8ToUtf16(storage_));
  ASSERT_NE(number, client::kNoDisk);
  Process remove({QUORCTL_PATH, "remove", std::to_string(number)}, {}, root_.path());
  EXPECT_EQ(remove.wait(), 0) << remove.err();
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_EQ(program->err().find("EXIT"), std::string::npos);
}

// With the desktop application in the session the program hands it the medium's command line.
TEST_F(TravelProgramTest, ARunningDesktopApplicationGetsTheCommandLineAndNoKeypadIsShown) {
  startHost();
  platform::Mailslot desktop;
  const std::u16string name =
      platform::sessionMailslotName(platform::kMailslotBaseName, static_cast<std::uint32_t>(std::stoul(session_)));
  ASSERT_EQ(desktop.create(name), 0);
  auto program = runProgram(kPin);
  EXPECT_EQ(program->wait(), 0) << program->err();
  EXPECT_EQ(program->err().find("KEYPAD"), std::string::npos) << program->err();
  std::vector<std::byte> buffer(8192);
  std::size_t received = 0;
  ASSERT_EQ(desktop.read(buffer, received), 0);
  const std::u16string text(reinterpret_cast<const char16_t*>(buffer.data()), received / 2);
  EXPECT_EQ(text, platform::utf8ToUtf16(program_) + u" quordisk.vol -hidegui -travelmode ");
}

// The traveler takes room from every image it goes into: it goes there stripped (with the host it
// carries), its debugging information kept beside the build's copy, and quorctl says what it takes
// and refuses an image too small for it before writing anything.
TEST_F(TravelProgramTest, AnIsoImageCarriesAStrippedTravelerAndQuorctlSaysWhatItTakes) {
  const std::string traveler = slurp(QUORTRAVEL_PATH);
  EXPECT_EQ(traveler.find(".debug_info"), std::string::npos) << "quortravel or its host carries debug information";
  EXPECT_NE(traveler.find(".gnu_debuglink"), std::string::npos);
  EXPECT_NE(slurp(std::string(QUORTRAVEL_PATH) + ".debug").find(".debug_info"), std::string::npos);

  startHost();
  const std::uint64_t smallest = app::smallestIsoImageSize(traveler.size());
  const std::string note = platform::utf16ToUtf8(app::isoSizeNote(traveler.size()));
  const std::string image = root_.path() + "/small.iso";
  const std::string pins = std::string(kPin) + "\n" + kPin + "\n";
  Process tooSmall({QUORCTL_PATH, "create", "--name", "Small", "--size", std::to_string(smallest - 4096), "--kind",
                    "iso", "--pin-stdin", image},
                   {}, root_.path(), std::nullopt, pins);
  EXPECT_EQ(tooSmall.wait(), 1) << tooSmall.err();
  EXPECT_NE(tooSmall.err().find("is too small for an ISO image. " + note), std::string::npos) << tooSmall.err();
  EXPECT_FALSE(fs::exists(image));

  Process fits({QUORCTL_PATH, "create", "--name", "Small", "--size", std::to_string(smallest), "--kind", "iso",
                "--pin-stdin", image},
               {}, root_.path(), std::nullopt, pins);
  EXPECT_EQ(fits.wait(), 0) << fits.err();
  EXPECT_NE(fits.err().find(note), std::string::npos) << fits.err();
  EXPECT_LE(fs::file_size(image), smallest);
}

// Names as the kernel's ISO 9660 file system shows a disc without Rock Ridge (map=normal): lower
// case, without the ";1" version.
void mapIsoNames(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != entry.path().filename().string()) fs::rename(entry.path(), entry.path().parent_path() / name);
  }
}

// quorctl puts the quortravel built beside it into the ISO image, and the program runs from where
// the image holds it: reading the image's files (xorriso, an independent reader, stands in for a
// mounted disc) it finds its Autorun.inf and names the storage inside the image.
TEST_F(TravelProgramTest, TheTravelerInAnIsoImageIsThisProgramAndFindsTheStorageInTheImage) {
  startHost();
  const std::string image = root_.path() + "/travel.iso";
  Process create({QUORCTL_PATH, "create", "--name", "Disc Box", "--size", "80M", "--kind", "iso", "--pin-stdin", image},
                 {}, root_.path(), std::nullopt, std::string(kPin) + "\n" + kPin + "\n");
  ASSERT_EQ(create.wait(), 0) << create.err();
  {
    // quorctl opens what it created; the image is a disc now, not an open storage.
    client::ControlDevice control;
    control.open();
    control.removeAllDisks();
  }
  const std::string disc = medium_ + "/disc";
  fs::create_directories(disc);
  Process extract({"/usr/bin/osirrox", "-indev", image, "-extract", "/", disc}, {}, root_.path());
  ASSERT_EQ(extract.wait(), 0) << extract.err();
  mapIsoNames(disc);
  ASSERT_TRUE(slurp(disc + "/quortravel.exe") == slurp(QUORTRAVEL_PATH)) << "the image holds another program";
  fs::remove_all(disc);
  ASSERT_EQ(::umount2(medium_.c_str(), MNT_DETACH), 0);
  mounted_ = false;
  fs::create_directories(disc);
  ASSERT_EQ(::mount("tmpfs", disc.c_str(), "tmpfs", 0, "size=256m,mode=0755"), 0);
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{disc};
  Process extractAgain({"/usr/bin/osirrox", "-indev", image, "-extract", "/", disc}, {}, root_.path());
  ASSERT_EQ(extractAgain.wait(), 0) << extractAgain.err();
  mapIsoNames(disc);
  ::chmod((disc + "/quortravel.exe").c_str(), 0755);

  // The real program from the image: with a desktop application in the session it forwards the
  // storage that the image's Autorun.inf names, resolved beside it.
  platform::Mailslot desktop;
  ASSERT_EQ(desktop.create(platform::sessionMailslotName(platform::kMailslotBaseName,
                                                         static_cast<std::uint32_t>(std::stoul(session_)))),
            0);
  Process traveler({disc + "/quortravel.exe"}, {"QT_QPA_PLATFORM=offscreen", "XDG_SESSION_ID=" + session_},
                   root_.path());
  EXPECT_EQ(traveler.wait(), 0) << traveler.err();
  std::vector<std::byte> buffer(8192);
  std::size_t received = 0;
  ASSERT_EQ(desktop.read(buffer, received), 0);
  const std::u16string text(reinterpret_cast<const char16_t*>(buffer.data()), received / 2);
  EXPECT_EQ(text.rfind(platform::utf8ToUtf16(disc) + u"/quortravel.exe ", 0), 0u) << platform::utf16ToUtf8(text);
  desktop.close();

  // Opened by the person: the storage inside the image.
  program_ = disc + "/quortravel.exe";
  fs::copy_file("/proc/self/exe", program_, fs::copy_options::overwrite_existing);
  storage_ = disc + "/quordisk.vol";
  auto program = runProgram(kPin);
  std::optional<fs::path> drive;
  ASSERT_TRUE(eventually([&] { return (drive = driveFolder(root_.path() + "/run")).has_value(); })) << program->err();
  client::ControlDevice control;
  control.open();
  std::vector<std::string> containers;
  for (std::uint64_t number : control.listDisks()) {
    client::DiskDevice disk(number);
    disk.queryInfo();
    containers.push_back(platform::utf16ToUtf8(disk.containerPath));
  }
  EXPECT_EQ(containers, std::vector<std::string>{"\\??\\" + storage_});
  chooseExit();
  EXPECT_EQ(program->wait(), 0) << program->err();
}

}  // namespace
}  // namespace quor::travel

int main(int argc, char** argv) {
  if (std::getenv("QTRAV_PERSON") != nullptr) {
    std::unique_ptr<quor::travel::Person> person;
    return quor::travel::runTravelProgram(argc, argv, [&](quor::travel::TravelApplication& app) {
      person = std::make_unique<quor::travel::Person>(app);
    });
  }
  ::testing::InitGoogleTest(&argc, argv);
  // The unprivileged person exists for this run only.
  struct DeleteTravelUser : ::testing::Environment {
    void TearDown() override {
      if (getpwnam(quor::travel::kUserName) != nullptr) std::system("userdel qtravuser >/dev/null 2>&1");
    }
  };
  ::testing::AddGlobalTestEnvironment(new DeleteTravelUser);
  return RUN_ALL_TESTS();
}
