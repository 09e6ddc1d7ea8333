// The create and open wizards end to end, as a person uses them: the real quorgui first instance
// with its tray icon on an X server of the test's own (Xvfb :92 with trayer), the wizards it
// starts, the real driver host, and xdotool's clicks and keys on the real windows. quorctl,
// fsck.fat and xorriso then check what the wizards made. The test process reads where to click
// from twins of the same windows, built by the same code on the same display and never shown.
// QUOR_WIZARD_BENCH=1 also times `quorctl create` of the wizard's 100 MB and prints the ratio.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "../app/desktop_support.h"
#include "app/gui/create_wizard.h"
#include "app/gui/keypad_dialog.h"
#include "app/gui/open_wizard.h"
#include "app/gui/vidavez_list.h"
#include "app/gui/wizard_environment.h"
#include "quor/client/settings_store.h"
#include "quor/platform/files.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/process.h"
#include "ui/font_cache.h"

extern char** environ;

namespace quor::app {
namespace {

using client::test::RealHost;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "4711";
const std::string kFrameTitle = "Quorvane Zudedud Vidavez - ";

fs::path root() { return RealHost::instance().root(); }
fs::path logFile(const std::string& name) { return root() / (name + ".log"); }

std::string shellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Standard output of a shell command; its status in *status.
std::string capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int code = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// A process of the test's own with its output in a log, stopped (SIGTERM, then waited for) at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The processes whose command line holds all the given arguments.
std::vector<pid_t> processesWith(const std::vector<std::string>& wanted) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    bool all = !args.empty();
    for (const std::string& w : wanted) all = all && std::find(args.begin(), args.end(), w) != args.end();
    if (all) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// xdotool on the test's display.
std::string xdo(const std::string& args) { return capture("xdotool " + args + " 2>/dev/null"); }

// The visible windows whose title matches the regular expression exactly.
std::vector<std::string> windowsNamed(const std::string& title) {
  std::vector<std::string> ids;
  std::istringstream lines(xdo("search --onlyvisible --name " + shellWord("^" + title + "$")));
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

std::string waitForWindow(const std::string& title, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const auto ids = windowsNamed(title);
    if (!ids.empty()) return ids.back();
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

bool waitForWindowGone(const std::string& title, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (windowsNamed(title).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string windowName(const std::string& id) {
  std::string name = xdo("getwindowname " + id);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void pause(std::chrono::milliseconds span = 250ms) { std::this_thread::sleep_for(span); }

// A click as a person makes it: the pointer moves there, the button goes down and up.
void clickAt(const std::string& window, QPoint at) {
  // No --sync: when the pointer already rests on the spot (Next clicked twice), xdotool would wait for a
  // motion that never comes.
  xdo("mousemove --window " + window + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
      " sleep 0.05 click 1");
  pause();
}

void focus(const std::string& window) {
  xdo("windowactivate --sync " + window);
  xdo("windowfocus --sync " + window);
  pause(150ms);
}

void keys(const std::string& names) {
  xdo("key --clearmodifiers " + names);
  pause();
}

void typeText(const std::string& text) {
  xdo("type --clearmodifiers --delay 15 " + shellWord(text));
  pause();
}

fs::path screenshotFolder() {
  const char* chosen = std::getenv("QUOR_SCREENSHOTS");
  fs::path folder = chosen != nullptr ? fs::path(chosen) : fs::path(SCREENSHOT_DIR);
  fs::create_directories(folder);
  return folder;
}

// The window as the X server shows it.
void screenshot(const std::string& window, const std::string& name) {
  pause(300ms);
  EXPECT_EQ(sh("import -window " + window + " " + shellWord((screenshotFolder() / (name + ".png")).string()) + " 2>>" +
               shellWord(logFile("import").string())),
            0)
      << name;
}

std::uint64_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The X server, the tray host, a stand-in for the desktop's URL opener and the first instance.
struct Session {
  Session() {
    test::prepareDesktopEnvironment(fs::path(QUORGUI_PATH).parent_path().string() + "/");
    home = root() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // The file manager and the help page open through xdg-open; this one writes down what it got.
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    {
      std::ofstream opener(bin / "xdg-open");
      opener << "#!/bin/sh\necho \"$@\" >> " << shellWord((root() / "xdg-open.txt").string()) << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    const fs::path runtime = root() / "xdg-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // A display number no other X server uses: the server picks it and writes it down.
    const fs::path displayFile = root() / "xvfb-display";
    xvfb = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c",
                                 "exec setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp "
                                 "3>" +
                                     shellWord(displayFile.string())},
        logFile("xvfb").string());
    std::string display;
    for (int i = 0; i < 200 && display.empty(); ++i) {
      pause(50ms);
      std::ifstream(displayFile) >> display;
    }
    if (display.empty()) throw std::runtime_error("Xvfb gave no display");
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    for (int i = 0; i < 200 && sh("xdpyinfo >/dev/null 2>&1") != 0; ++i) pause(50ms);
    static int argc = 1;
    static char program[] = "wizards-e2e";
    static char* argv[] = {program, nullptr};
    // Never destroyed: Qt's own statics are gone by the time a static destructor would run.
    app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);

    trayer =
        std::make_unique<Child>(std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "trayer", "--edge", "top",
                                                         "--align", "right", "--widthtype", "request", "--height", "32",
                                                         "--SetDockType", "true", "--transparent", "false"},
                                logFile("trayer").string());
    pause(1s);
    firstInstance =
        std::make_unique<Child>(std::vector<std::string>{QUORGUI_PATH, "-hidegui"}, logFile("first-instance").string());
    for (int i = 0; i < 400 && !platform::mailslotExists(platform::kMailslotBaseName, test::ownSessionNumber()); ++i)
      pause(50ms);
  }
  ~Session() {
    // Wizards that a failed test left open go first; the first instance then ends in order.
    for (pid_t pid : processesWith({QUORGUI_PATH, "-restart"})) ::kill(pid, SIGTERM);
    firstInstance.reset();
    trayer.reset();
    xvfb.reset();
  }

  fs::path home;
  std::unique_ptr<Child> xvfb, trayer, firstInstance;
  QApplication* app = nullptr;
  ui::FontCache fonts;
};

Session& session() {
  static Session s;
  return s;
}

client::ControlDevice& control() {
  static client::ControlDevice device;
  if (!device.isOpen()) device.open();
  return device;
}

// Windows of the program built here and never shown, whose controls tell where to click.
class Twins {
 public:
  Twins()
      : env_{session().fonts,
             control(),
             openUi_,
             recent_,
             [](int) { return false; },
             platform::utf8ToUtf16((session().home / "Documents").string()),
             platform::utf8ToUtf16(fs::path(QUORGUI_PATH).parent_path().string() + "/"),
             {},
             {},
             {},
             {},
             [](const std::u16string&) {}} {
    recent_.load();
  }

  // The centre of control `id` on a create wizard's page for a storage type, in the frame.
  QPoint createControl(int type, CreateWizard::Page page, int id) {
    CreateWizard wizard(env_);
    wizard.setAttribute(Qt::WA_DontShowOnScreen);
    wizard.createModeless(nullptr, true);
    wizard.page(CreateWizard::kIdentify)->findChild<QRadioButton*>(QString::number(type))->click();
    const bool file = type == CreateWizard::kPartOfHardDisk || type == CreateWizard::kIsoImage;
    if (page == CreateWizard::kSelectSize && file) {
      // The size page's columns follow the maximum it shows: the twin computes it from the same
      // folder, through the location page's Next.
      wizard.showPage(CreateWizard::kLocation);
      wizard.button(WizardFrame::kNextButton)->click();
    } else if (page != CreateWizard::kIdentify) {
      wizard.showPage(page);
    }
    return centre(wizard, wizard.currentPage()->findChild<QWidget*>(QString::number(id)));
  }

  // The frame's buttons: Cancel or Home, Next or Exit to Tray, Back, help.
  QPoint frameButton(int index) {
    CreateWizard wizard(env_);
    wizard.setAttribute(Qt::WA_DontShowOnScreen);
    wizard.createModeless(nullptr, true);
    return index < 3 ? centre(wizard, wizard.button(index)) : centre(wizard, wizard.findChild<QWidget*>("9"));
  }

  // The centre of the first row of the create wizard's device list for a type.
  QPoint firstDeviceRow(int type) {
    CreateWizard wizard(env_);
    wizard.setAttribute(Qt::WA_DontShowOnScreen);
    wizard.createModeless(nullptr, true);
    wizard.page(CreateWizard::kIdentify)->findChild<QRadioButton*>(QString::number(type))->click();
    wizard.showPage(CreateWizard::kLocation);
    return rowCentre(wizard, *wizard.deviceList());
  }

  // The open wizard's first list row, or its "Other" button (1009).
  QPoint openWizard(bool firstRow) {
    OpenWizard wizard(env_);
    wizard.setAttribute(Qt::WA_DontShowOnScreen);
    wizard.createModeless(nullptr, true);
    if (firstRow) return rowCentre(wizard, *wizard.findChild<QTreeWidget*>("storageList"));
    // The round picture at the button's left takes the click; the caption beside it does not.
    QWidget* other = wizard.findChild<QWidget*>("1009");
    layOut(wizard);
    return other->mapTo(&wizard, QPoint(other->height() / 2, other->height() / 2));
  }

  // A key of the keypad (0 to 9, or the OK key).
  QPoint keypadKey(int key) {
    KeypadDialog keypad(session().fonts);
    keypad.setAttribute(Qt::WA_DontShowOnScreen);
    keypad.createModeless(nullptr, true);
    return centre(keypad, keypad.findChild<QWidget*>(QString::number(KeypadDialog::kFirstKeyId + key)));
  }

 private:
  // Lays the window out now, parents before children, as showing it on the screen would.
  static void layOut(QWidget& window) {
    QApplication::processEvents();
    if (window.layout() != nullptr) window.layout()->activate();
    for (QWidget* child : window.findChildren<QWidget*>())
      if (child->layout() != nullptr) child->layout()->activate();
    QApplication::processEvents();
  }
  static QPoint centre(QWidget& window, QWidget* control) {
    layOut(window);
    if (control == nullptr) return {};
    // A radio button takes clicks on its circle and caption only, not on the rest of its cell.
    if (qobject_cast<QRadioButton*>(control) != nullptr)
      return control->mapTo(&window, QPoint(8, control->height() / 2));
    return control->mapTo(&window, control->rect().center());
  }
  static QPoint rowCentre(QWidget& window, QTreeWidget& list) {
    layOut(window);
    if (list.topLevelItemCount() == 0) return {};
    const QRect row = list.visualItemRect(list.topLevelItem(0));
    return list.viewport()->mapTo(&window, row.center());
  }

  test::ScriptedOpenUi openUi_;
  client::RecentList recent_{client::kRecentItemsMaximum, client::kUserSettingsKey, u"RecentItems"};
  WizardEnvironment env_;
};

class WizardsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session(); }
  void SetUp() override {
    ASSERT_NE(session().firstInstance->pid(), -1);
    ASSERT_TRUE(platform::mailslotExists(platform::kMailslotBaseName, test::ownSessionNumber()))
        << "the first instance did not come up; see " << logFile("first-instance");
    control().removeAllDisks();
  }
  void TearDown() override {
    // A wizard that a failed step left on its last page would hold the first instance's loop.
    for (const std::string& left : windowsNamed("Congratulations!"))
      clickAt(left, twins.frameButton(WizardFrame::kNextButton));
    control().removeAllDisks();
  }

  // A second copy of the program with these arguments, which forwards them and ends.
  static void secondCopy(std::vector<std::string> args) {
    args.insert(args.begin(), QUORGUI_PATH);
    Child copy(args, logFile("second-copy").string());
    EXPECT_EQ(copy.wait(), 0);
  }

  // The main window: a left click on the tray icon, at the right end of the tray host's strip.
  static std::string mainWindowFromTheTray() {
    // The icon docks once the first instance has reached its loop; until then a click finds none.
    std::string window;
    for (int attempt = 0; attempt < 10 && window.empty(); ++attempt) {
      xdo("mousemove --sync 1268 16 click 1");
      window = waitForWindow("Quorvane Zudedud Vidavez - Where private content stays private", 2s);
    }
    if (window.empty()) {
      screenshot("root", "failed-no-main-window");
      std::ifstream log(logFile("first-instance"));
      std::cerr << "first instance:\n" << log.rdbuf() << "\n";
    }
    return window;
  }

  // The PIN on a keypad that shows up, then OK.
  void enterPin(const std::string& keypad) {
    for (const char* d = kPin; *d != '\0'; ++d) clickAt(keypad, twins.keypadKey(*d - '0'));
    clickAt(keypad, twins.keypadKey(KeypadDialog::kOkKey));
  }

  // The create wizard from Identify to its Summary: the type, the location page as it comes (or
  // the first listed device), a size control clicked (and text typed into "Other"), the PIN
  // entered twice on two layouts. `shoot` names the screenshots, empty for none.
  void walkToSummary(const std::string& wizard, int type, int sizeId, const std::string& otherSize,
                     const std::string& shoot) {
    const QPoint next = twins.frameButton(WizardFrame::kNextButton);
    clickAt(wizard, twins.createControl(type, CreateWizard::kIdentify, type));
    if (!shoot.empty()) screenshot(wizard, shoot + "-1-identify");
    clickAt(wizard, next);
    ASSERT_EQ(windowName(wizard), kFrameTitle + "Location");
    if (type == CreateWizard::kPartOfDevice || type == CreateWizard::kEntireDevice)
      clickAt(wizard, twins.firstDeviceRow(type));
    if (!shoot.empty()) screenshot(wizard, shoot + "-2-location");
    clickAt(wizard, next);
    ASSERT_EQ(windowName(wizard), kFrameTitle + "Select Size");
    if (type != CreateWizard::kEntireDevice) {
      clickAt(wizard, twins.createControl(type, CreateWizard::kSelectSize, sizeId));
      if (!otherSize.empty()) {
        clickAt(wizard, twins.createControl(type, CreateWizard::kSelectSize, 1100));
        typeText(otherSize);
      }
    }
    if (!shoot.empty()) screenshot(wizard, shoot + "-3-size");
    clickAt(wizard, next);
    ASSERT_EQ(windowName(wizard), kFrameTitle + "Enter PIN");
    if (!shoot.empty()) screenshot(wizard, shoot + "-4-pin");
    clickAt(wizard, twins.createControl(type, CreateWizard::kEnterPin, 1120));
    const std::string keypad = waitForWindow("Quorvane Zudedud Vidavez");
    ASSERT_FALSE(keypad.empty()) << "no keypad";
    if (!shoot.empty()) screenshot(keypad, shoot + "-4-keypad-first");
    enterPin(keypad);
    pause(600ms);
    // The second entry shows another layout; the same digits confirm the PIN.
    if (!shoot.empty()) screenshot(keypad, shoot + "-4-keypad-second");
    enterPin(keypad);
    ASSERT_TRUE(waitForWindowGone("Quorvane Zudedud Vidavez")) << "the keypad stayed";
    clickAt(wizard, next);
    ASSERT_EQ(windowName(wizard), kFrameTitle + "Summary");
    if (!shoot.empty()) screenshot(wizard, shoot + "-5-summary");
  }

  // Opens the storage by its PIN with quorctl and runs fsck.fat on what the driver decrypts.
  void expectCleanAfterQuorctlOpen(const fs::path& storage) {
    control().removeAllDisks();
    const fs::path pinFile = root() / "pin.txt";
    std::ofstream(pinFile) << kPin << "\n";
    ASSERT_EQ(sh(std::string(QUORCTL_PATH) + " open --pin-stdin " + shellWord(storage.string()) + " < " +
                 shellWord(pinFile.string()) + " >> " + shellWord(logFile("quorctl").string()) + " 2>&1"),
              0);
    const std::uint64_t disk = control().findDiskByPath(platform::utf8ToUtf16(storage.string()));
    ASSERT_NE(disk, client::kNoDisk);
    const fs::path exported = root() / "run" / "disks" / ("QuorvaneDisk" + std::to_string(disk));
    int status = -1;
    const std::string report = capture("fsck.fat -n " + shellWord(exported.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
  }

  Twins twins;
};

TEST_F(WizardsE2eTest, VolumeFileFromTheTrayAndMainWindowThroughEveryPageOpensByPinAndIsClean) {
  const std::string main = mainWindowFromTheTray();
  ASSERT_FALSE(main.empty()) << "the tray icon's click showed no main window";
  screenshot(main, "main-window-tasks");
  // "Create new Quorvane Zudedud Vidavez", the first task of the window's fixed grid.
  clickAt(main, QPoint(210, 60));
  const std::string wizard = waitForWindow(kFrameTitle + "Identify");
  ASSERT_FALSE(wizard.empty()) << "no create wizard";
  EXPECT_EQ(processesWith({QUORGUI_PATH, "-restart", "-wizard", "1"}).size(), 1u);

  // Help, as on every page: the help page beside the program, through the desktop's opener.
  clickAt(wizard, twins.frameButton(3));
  pause(500ms);
  std::ifstream opened(root() / "xdg-open.txt");
  std::string helpUrl;
  std::getline(opened, helpUrl);
  EXPECT_EQ(helpUrl, "file://" + (fs::path(QUORGUI_PATH).parent_path() / "quorvanehelp.html").string());

  // The location through the real save dialog: a name of its own in the documents folder.
  const fs::path volume = session().home / "Documents" / "Wizard Box.vol";
  fs::remove(volume);
  clickAt(wizard,
          twins.createControl(CreateWizard::kPartOfHardDisk, CreateWizard::kIdentify, CreateWizard::kPartOfHardDisk));
  clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
  ASSERT_EQ(windowName(wizard), kFrameTitle + "Location");
  screenshot(wizard, "create-2-location-file");
  clickAt(wizard, twins.createControl(CreateWizard::kPartOfHardDisk, CreateWizard::kLocation, 1009));
  const std::string dialog = waitForWindow("Save As");
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  screenshot(dialog, "create-2-location-save-dialog");
  focus(dialog);
  keys("ctrl+a");
  // No extension: the dialog adds ".vol".
  typeText((volume.parent_path() / "Wizard Box").string());
  keys("Return");
  ASSERT_TRUE(waitForWindowGone("Save As", 5s));
  clickAt(wizard, twins.frameButton(WizardFrame::kBackButton));
  ASSERT_EQ(windowName(wizard), kFrameTitle + "Identify");

  ASSERT_NO_FATAL_FAILURE(walkToSummary(wizard, CreateWizard::kPartOfHardDisk, 1091, "", "create"));
  // Timed from the click itself, without the pause that clickAt leaves for the page to settle.
  const QPoint next = twins.frameButton(WizardFrame::kNextButton);
  xdo("mousemove --window " + wizard + " " + std::to_string(next.x()) + " " + std::to_string(next.y()));
  pause(100ms);
  const auto started = Clock::now();
  xdo("click 1");
  const auto end = Clock::now() + 120s;
  while (windowName(wizard) != "Congratulations!" && Clock::now() < end) std::this_thread::sleep_for(20ms);
  const double wizardSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(windowName(wizard), "Congratulations!");
  screenshot(wizard, "create-7-congratulations");
  EXPECT_EQ(fileSize(volume), 100u << 20);
  EXPECT_NE(control().findDiskByPath(platform::utf8ToUtf16(volume.string())), client::kNoDisk)
      << "the new storage stays open";
  clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));  // Exit to Tray
  EXPECT_TRUE(waitForWindowGone("Congratulations!"));
  ASSERT_NO_FATAL_FAILURE(expectCleanAfterQuorctlOpen(volume));

  std::printf("[ wizard   ] 100 MiB volume file through the wizard (Next on Summary to Congratulations): %.3f s\n",
              wizardSeconds);
  if (std::getenv("QUOR_WIZARD_BENCH") != nullptr) {
    const fs::path reference = root() / "reference.vol";
    std::ofstream(root() / "pin.txt") << kPin << "\n";
    const auto before = Clock::now();
    ASSERT_EQ(sh(std::string(QUORCTL_PATH) + " create --name Reference --size 100M --pin-stdin " +
                 shellWord(reference.string()) + " < " + shellWord((root() / "pin.txt").string()) + " >> " +
                 shellWord(logFile("quorctl").string()) + " 2>&1"),
              0);
    const double quorctlSeconds = std::chrono::duration<double>(Clock::now() - before).count();
    std::printf("[ wizard   ] quorctl create --size 100M: %.3f s; wizard / quorctl = %.2f\n", quorctlSeconds,
                wizardSeconds / quorctlSeconds);
    fs::remove(reference);
  }
}

TEST_F(WizardsE2eTest, CancelDuringCreationPausesNoResumesAndCompletesYesStopsAndRemovesTheDisk) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    control().removeAllDisks();
    const std::string name = yes ? "Stopped Box" : "Resumed Box";
    // A command line that a second copy forwards brings the create wizard up.
    secondCopy({"-wizard", "1"});
    const std::string wizard = waitForWindow(kFrameTitle + "Identify");
    ASSERT_FALSE(wizard.empty()) << "a forwarded -wizard 1 showed no wizard";
    clickAt(wizard, twins.createControl(CreateWizard::kPartOfHardDisk, CreateWizard::kIdentify, 1125));
    keys("ctrl+a");
    typeText(name);
    const fs::path volume = session().home / "Documents" / (name + ".vol");
    fs::remove(volume);
    // 2 GB: long enough to ask the question in the middle of the writing.
    ASSERT_NO_FATAL_FAILURE(walkToSummary(wizard, CreateWizard::kPartOfHardDisk, 1094, "", ""));
    clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
    for (int i = 0; i < 400 && fileSize(volume) < (64u << 20); ++i) pause(10ms);
    ASSERT_GE(fileSize(volume), 64u << 20);
    if (!yes) screenshot(wizard, "create-6-create-disk");
    clickAt(wizard, twins.frameButton(WizardFrame::kCancelButton));
    const std::string question = waitForWindow("Cancel\\?", 5s);
    ASSERT_FALSE(question.empty()) << "no cancel question";
    if (yes) screenshot(question, "create-6-cancel-question");
    const std::uint64_t asked = fileSize(volume);
    pause(300ms);
    EXPECT_EQ(fileSize(volume), asked) << "the file grew while the question showed";
    EXPECT_LT(asked, 2048u << 20);
    focus(question);
    keys(yes ? "Return" : "Escape");
    if (yes) {
      ASSERT_TRUE(waitForWindowGone(kFrameTitle + "Create Disk", 10s)) << "Yes did not close the wizard";
      const std::uint64_t left = fileSize(volume);
      pause(300ms);
      EXPECT_EQ(fileSize(volume), left) << "the writing went on after Yes";
      EXPECT_LT(left, 2048u << 20);
      EXPECT_EQ(control().findDiskByPath(platform::utf8ToUtf16(volume.string())), client::kNoDisk);
      EXPECT_TRUE(control().listDisks().empty());
    } else {
      const auto end = Clock::now() + 180s;
      while (windowName(wizard) != "Congratulations!" && Clock::now() < end) pause(100ms);
      ASSERT_EQ(windowName(wizard), "Congratulations!");
      EXPECT_EQ(fileSize(volume), 2048u << 20);
      EXPECT_NE(control().findDiskByPath(platform::utf8ToUtf16(volume.string())), client::kNoDisk);
      clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
      EXPECT_TRUE(waitForWindowGone("Congratulations!"));
    }
    fs::remove(volume);
  }
}

TEST_F(WizardsE2eTest, IsoImageCarriesTheTravelerAndTheStorageAndOffersBurning) {
  ASSERT_TRUE(fs::exists(fs::path(QUORGUI_PATH).parent_path() / "quortravel")) << "no traveler program beside quorgui";
  secondCopy({"-wizard", "1"});
  const std::string wizard = waitForWindow(kFrameTitle + "Identify");
  ASSERT_FALSE(wizard.empty());
  clickAt(wizard, twins.createControl(CreateWizard::kIsoImage, CreateWizard::kIdentify, 1125));
  keys("ctrl+a");
  typeText("Disc Box");
  const fs::path image = session().home / "Documents" / "Disc Box.iso";
  fs::remove(image);
  ASSERT_NO_FATAL_FAILURE(walkToSummary(wizard, CreateWizard::kIsoImage, 1097, "64", "iso"));
  clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
  const auto end = Clock::now() + 120s;
  while (windowName(wizard) != "Congratulations!" && Clock::now() < end) pause(100ms);
  ASSERT_EQ(windowName(wizard), "Congratulations!");
  screenshot(wizard, "iso-7-congratulations-burn");

  int status = -1;
  const std::string listing = capture("xorriso -indev " + shellWord(image.string()) + " -ls / 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  for (const char* file : {"AUTORUN.INF", "QUORTRAVEL.EXE", "QUORDISK.VOL"})
    EXPECT_NE(listing.find(file), std::string::npos) << file << " not in\n" << listing;

  // Burning: the burn wizard starts for the new image, in a wizard child of its own.
  clickAt(wizard, twins.createControl(CreateWizard::kIsoImage, CreateWizard::kCongratulations, 103));
  EXPECT_TRUE(waitForWindowGone("Congratulations!"));
  bool burnStarted = false;
  for (int i = 0; i < 100 && !burnStarted; ++i, pause(50ms))
    burnStarted = !processesWith({QUORGUI_PATH, "-restart", "-wizard", "3", image.string()}).empty();
  EXPECT_TRUE(burnStarted);
  // Without a recorder the burn wizard says so and gives way to the main window.
  const std::string noRecorder = waitForWindow("No CD recorders|Install libburn|" + kFrameTitle + ".*", 10s);
  if (!noRecorder.empty()) screenshot(noRecorder, "iso-burn-after-creation");
  for (pid_t pid : processesWith({QUORGUI_PATH, "-restart", "-wizard", "3"})) ::kill(pid, SIGTERM);

  ASSERT_NO_FATAL_FAILURE(expectCleanAfterQuorctlOpen(image));
  fs::remove(image);
}

TEST_F(WizardsE2eTest, PartOfARemovableDriveAndTheWholeDevice) {
  const fs::path stick = RealHost::instance().makeFile("stick.img", 48 << 20);
  ASSERT_EQ(sh("mkfs.fat -n STICK " + shellWord(stick.string()) + " > /dev/null"), 0);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('R', stick));
  const fs::path driveRoot = RealHost::instance().scratch() / "drive-R";
  struct Case {
    int type;
    const char* shoot;
  };
  client::SettingsStore settings(false);
  for (const Case& c : {Case{CreateWizard::kPartOfDevice, "device"}, Case{CreateWizard::kEntireDevice, "whole"}}) {
    SCOPED_TRACE(c.shoot);
    control().removeAllDisks();
    // The whole device carries the volume itself only without the traveler software: with it the
    // volume would be a file filling the drive's folder, here the host's own file system.
    settings.setOption(client::kOptionInstallTravelMode, c.type == CreateWizard::kPartOfDevice);
    const std::string main = mainWindowFromTheTray();
    ASSERT_FALSE(main.empty());
    clickAt(main, QPoint(210, 60));
    const std::string wizard = waitForWindow(kFrameTitle + "Identify");
    ASSERT_FALSE(wizard.empty());
    ASSERT_NO_FATAL_FAILURE(walkToSummary(wizard, c.type, 1090, "", c.shoot));
    clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
    const auto end = Clock::now() + 120s;
    while (windowName(wizard) != "Congratulations!" && Clock::now() < end) pause(100ms);
    ASSERT_EQ(windowName(wizard), "Congratulations!") << "see the wizard's error page";
    clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
    EXPECT_TRUE(waitForWindowGone("Congratulations!"));
    const fs::path storage = c.type == CreateWizard::kPartOfDevice ? driveRoot / "quorvane.vol" : stick;
    if (c.type == CreateWizard::kPartOfDevice) {
      EXPECT_EQ(fileSize(storage), 10u << 20);
      // The traveler software goes beside the volume file.
      EXPECT_TRUE(fs::exists(driveRoot / "quortravel.exe"));
      EXPECT_TRUE(fs::exists(driveRoot / "Autorun.inf"));
    }
    ASSERT_NO_FATAL_FAILURE(expectCleanAfterQuorctlOpen(storage));
    fs::remove(driveRoot / "quorvane.vol");
  }
  settings.setOption(client::kOptionInstallTravelMode, true);
}

TEST_F(WizardsE2eTest, OpenWizardChoosesThroughTheRealFileDialogOpensByPinAndTheManagerListsIt) {
  // A storage that quorctl made, and a file that is none.
  const fs::path box = session().home / "Documents" / "Open Box.vol";
  const fs::path plain = session().home / "Documents" / "notes.vol";
  fs::create_directories(box.parent_path());
  fs::remove(box);
  std::ofstream(plain) << std::string(8192, 'n');
  std::ofstream(root() / "pin.txt") << kPin << "\n";
  ASSERT_EQ(
      sh(std::string(QUORCTL_PATH) + " create --name 'Open Box' --size 4M --pin-stdin " + shellWord(box.string()) +
         " < " + shellWord((root() / "pin.txt").string()) + " >> " + shellWord(logFile("quorctl").string()) + " 2>&1"),
      0);
  control().removeAllDisks();

  const std::string main = mainWindowFromTheTray();
  ASSERT_FALSE(main.empty());
  // "Explore existing Quorvane Zudedud Vidavez", right of Create.
  const QPoint other = twins.openWizard(false);
  clickAt(main, QPoint(610, 60));
  const std::string wizard = waitForWindow(kFrameTitle + "Open Disk");
  ASSERT_FALSE(wizard.empty()) << "no open wizard";
  EXPECT_EQ(processesWith({QUORGUI_PATH, "-restart", "-wizard", "0"}).size(), 1u);
  screenshot(wizard, "open-1-choose");

  clickAt(wizard, other);
  const std::string dialog = waitForWindow("Open", 10s);
  ASSERT_FALSE(dialog.empty()) << "no file dialog; windows: "
                               << xdo("search --onlyvisible --name '.*' getwindowname %@") << " other at " << other.x()
                               << "," << other.y();
  screenshot(dialog, "open-1-other-dialog");
  focus(dialog);
  keys("ctrl+a");
  typeText(plain.string());
  keys("Return");
  const std::string refusal = waitForWindow("Quorvane Error", 10s);
  ASSERT_FALSE(refusal.empty()) << "a file that is no storage was taken";
  screenshot(refusal, "open-1-not-a-storage");
  focus(refusal);
  keys("Return");
  ASSERT_TRUE(waitForWindowGone("Quorvane Error", 5s));
  ASSERT_FALSE(windowsNamed("Open").empty()) << "the dialog closed on a refused file";
  focus(dialog);
  keys("ctrl+a");
  typeText(box.string());
  keys("Return");
  ASSERT_TRUE(waitForWindowGone("Open", 5s));
  screenshot(wizard, "open-1-chosen");

  clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
  const std::string keypad = waitForWindow("Quorvane Zudedud Vidavez");
  ASSERT_FALSE(keypad.empty()) << "no keypad";
  screenshot(keypad, "open-1-keypad");
  enterPin(keypad);
  ASSERT_TRUE(waitForWindowGone("Quorvane Zudedud Vidavez"));
  for (int i = 0; i < 100 && windowName(wizard) != "Congratulations!"; ++i) pause(50ms);
  ASSERT_EQ(windowName(wizard), "Congratulations!");
  screenshot(wizard, "open-2-congratulations");
  const std::uint64_t disk = control().findDiskByPath(platform::utf8ToUtf16(box.string()));
  ASSERT_NE(disk, client::kNoDisk);
  clickAt(wizard, twins.frameButton(WizardFrame::kNextButton));
  EXPECT_TRUE(waitForWindowGone("Congratulations!"));

  // The manager, as a second copy's -manager shows it, lists the storage.
  secondCopy({"-manager"});
  const std::string manager = waitForWindow(kFrameTitle + "Manager", 10s);
  ASSERT_FALSE(manager.empty()) << "no manager window";
  screenshot(manager, "open-manager-lists-it");
  fs::remove(plain);
}

}  // namespace
}  // namespace quor::app
