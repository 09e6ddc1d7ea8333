// The desktop program end to end on a real X server (Xvfb) with the real driver host: first
// without a notification area (the main window must come up), then with a tray host (trayer):
// the icon docks, a storage that quorctl created is opened through a real second quorgui's
// forwarded command line with its keypad clicked, the manager lists it, the tray menu removes it,
// Exit ends the program. Screenshots of every window are written for people to look at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../app/desktop_support.h"
#include "app/gui/desktop_application.h"
#include "app/gui/keypad_dialog.h"
#include "app/gui/main_window.h"
#include "app/gui/manager_window.h"
#include "app/gui/options_wizard.h"
#include "app/gui/tray_icon.h"
#include "quor/client/file_utils.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/process.h"

extern char** environ;

namespace quor::app {
namespace {

using client::test::RealHost;
using namespace std::chrono_literals;

constexpr const char* kPin = "2580";

// A child process with its output in a log; killed at the end unless it ended. The X server and
// the tray host run under `setpriv --pdeathsig`, so that they go with a test that crashes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& log, int* displayPipe = nullptr) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (displayPipe != nullptr) posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
    ok_ = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

std::filesystem::path logFile(const std::string& name) { return RealHost::instance().root() / (name + ".log"); }

// An X server of the test's own on a free display number, and the one QApplication on it.
struct Display {
  Display() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    xvfb = std::make_unique<Child>(std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "3",
                                                            "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                   logFile("xvfb").string(), pipeFds);
    ::close(pipeFds[1]);
    std::string number;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipeFds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const std::filesystem::path runtime = RealHost::instance().root() / "xdg-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    static int argc = 1;
    static char program[] = "desktop-e2e";
    static char* argv[] = {program, nullptr};
    // Never destroyed: Qt's own statics are gone by the time a static destructor would run.
    app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  std::string name;
  std::unique_ptr<Child> xvfb;  // stopped when the test program ends
  QApplication* app = nullptr;
};

Display& display() {
  static Display d;
  return d;
}

std::filesystem::path screenshotFolder() {
  const char* chosen = std::getenv("QUOR_SCREENSHOTS");
  std::filesystem::path folder = chosen != nullptr ? chosen : std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  return folder;
}

// The window as the X server shows it.
void screenshot(QWidget* window, const std::string& name) {
  QTest::qWait(300);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window->winId());
  EXPECT_TRUE(shot.save(QString::fromStdString((screenshotFolder() / (name + ".png")).string())));
}

void screenshotArea(const QRect& area, const std::string& name) {
  QTest::qWait(300);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  EXPECT_TRUE(shot.save(QString::fromStdString((screenshotFolder() / (name + ".png")).string())));
}

// Clicks the PIN into any keypad that comes up, by the digit keys, then OK.
class KeypadPlayer : public QObject {
 public:
  KeypadPlayer() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* keypad = qobject_cast<KeypadDialog*>(widget);
        if (keypad == nullptr || !keypad->isVisible() || keypad == played_) continue;
        played_ = keypad;
        ++keypads;
        screenshot(keypad, "keypad");
        for (const char* d = kPin; *d != '\0'; ++d) click(keypad, *d - '0');
        click(keypad, KeypadDialog::kOkKey);
      }
    });
    timer_.start(100);
  }
  int keypads = 0;

 private:
  static void click(KeypadDialog* keypad, int key) {
    QTest::mouseClick(keypad->findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + key)),
                      Qt::LeftButton);
  }
  QTimer timer_;
  QWidget* played_ = nullptr;
};

class DesktopE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::prepareDesktopEnvironment(platform::moduleDirectory());
    display();
  }
  static client::ControlDevice& control() {
    static client::ControlDevice device;
    device.open();
    return device;
  }
};

TEST_F(DesktopE2eTest, WithoutANotificationAreaTheMainWindowComesUpAndCarriesTheNotices) {
  ASSERT_FALSE(TrayIcon::areaAvailable());
  DesktopApplication app({u"-hidegui"});
  ASSERT_TRUE(app.firstInstance());
  bool checked = false;
  QTimer::singleShot(0, &app, [&] {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow(), 10000));
    EXPECT_FALSE(app.tray().shown());
    app.notifyDriveArrival(u'E', true);
    EXPECT_TRUE(app.mainWindow()->notice().contains(QStringLiteral("New Quorvane Drive Available E:")));
    screenshot(app.mainWindow(), "no-tray-window");
    // Closing the only window asks to end the program rather than hiding it out of reach.
    app.mainWindow()->close();
    checked = true;
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(checked);
}

TEST_F(DesktopE2eTest, TrayIconOpenManageRemoveAndExitWithTheRealHost) {
  Child trayer({"setpriv", "--pdeathsig", "TERM", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                "request", "--height", "32", "--SetDockType", "true", "--transparent", "false"},
               logFile("trayer").string());
  ASSERT_TRUE(trayer.ok());
  ASSERT_TRUE(QTest::qWaitFor([] { return TrayIcon::areaAvailable(); }, 10000)) << "no tray host came up";

  // A storage made by quorctl, with its digit PIN, then taken down so that only the file is left.
  const std::filesystem::path box = RealHost::instance().scratch() / "desktop e2e.vol";
  std::filesystem::remove(box);
  {
    const std::string pinFile = (RealHost::instance().root() / "pin.txt").string();
    std::ofstream(pinFile) << kPin << "\n";
    const std::string command = std::string(QUORCTL_PATH) + " create --name 'Holiday Box' --size 4M --pin-stdin '" +
                                box.string() + "' < " + pinFile + " >> " + logFile("quorctl").string() + " 2>&1 && " +
                                QUORCTL_PATH + " remove --all >> " + logFile("quorctl").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  ASSERT_TRUE(control().listDisks().empty());

  auto owned = std::make_unique<DesktopApplication>(std::vector<std::u16string>{u"-hidegui"});
  DesktopApplication& app = *owned;
  ASSERT_TRUE(app.firstInstance());
  KeypadPlayer player;
  bool finished = false;
  QTimer::singleShot(0, &app, [&] {
    EXPECT_TRUE(app.tray().shown());
    EXPECT_FALSE(app.mainWindow()->isVisible());  // -hidegui keeps it in the tray
    EXPECT_FALSE(app.mainWindow()->standalone());
    screenshotArea(QRect(1280 - 200, 0, 200, 32), "tray-icon");

    // A second copy forwards the storage's path; the first instance asks for the PIN.
    Child second({QUORGUI_PATH, box.string()}, logFile("second-copy").string());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return control().findDiskByPath(platform::utf8ToUtf16(box.string())) != client::kNoDisk; }, 20000));
    EXPECT_EQ(player.keypads, 1);
    const std::uint64_t disk = control().findDiskByPath(platform::utf8ToUtf16(box.string()));
    if (disk == client::kNoDisk) return;
    const char16_t letter = client::DiskDevice(disk).getDriveLetter();
    EXPECT_EQ(app.tray().lastBalloonTitle(), QStringLiteral("New Quorvane Drive Available %1:").arg(QChar(letter)));

    app.showMainWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow(), 10000));
    screenshot(app.mainWindow(), "main-window");
    app.mainWindow()->hide();

    app.postAppMessage(ShowManager);
    ManagerWindow& manager = *app.managerWindow();
    // The message is handled by the loop; the window has no native handle before it shows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager.isVisible(); }, 10000));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&manager, 10000));
    QTableWidget* list = manager.list();
    EXPECT_EQ(list->rowCount(), 1);
    if (list->rowCount() == 1) {
      EXPECT_EQ(list->item(0, 0)->text(), QString(QChar(letter)) + ":");
      EXPECT_EQ(list->item(0, 1)->text(), QStringLiteral("Holiday Box"));
      EXPECT_EQ(list->item(0, 2)->text(), QString::fromStdString(box.string()));
      client::DiskDevice opened(disk);
      opened.queryInfo();
      EXPECT_EQ(list->item(0, 3)->text(), QString::fromStdU16String(client::formatSize(opened.dataSize, true)));
      EXPECT_EQ(list->item(0, 4)->text(), QStringLiteral("No"));
    }
    list->selectRow(0);
    screenshot(&manager, "manager");
    manager.closeWith(WizardFrame::kResultExitToTray);

    // The tray menu, as a right click shows it.
    QMenu& menu = app.tray().menu();
    app.tray().rebuildMenu();
    menu.popup(QPoint(1280 - 260, 34));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu, 10000));
    screenshot(&menu, "tray-menu");
    QAction* remove = nullptr;
    for (QAction* action : menu.actions()) {
      if (action->text() == QStringLiteral("Remove Disk %1:").arg(QChar(letter))) remove = action;
    }
    menu.hide();
    EXPECT_NE(remove, nullptr);
    if (remove != nullptr) remove->trigger();
    EXPECT_EQ(control().findDiskByPath(platform::utf8ToUtf16(box.string())), client::kNoDisk);
    EXPECT_EQ(app.tray().lastBalloonTitle(), QStringLiteral("Removing Quorvane Drive %1:").arg(QChar(letter)));

    OptionsWizard options(app.fonts(), app.settings(), app.moduleDirectory());
    options.createModeless(nullptr, true);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&options, 10000));
    screenshot(&options, "options");
    options.closeWith(WizardFrame::kResultExitToTray);

    finished = true;
    app.onCommand(kCommandExit);
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(finished);
  // The session's mailslot goes with the first instance.
  EXPECT_TRUE(platform::mailslotExists(platform::kMailslotBaseName, test::ownSessionNumber()));
  owned.reset();
  EXPECT_FALSE(platform::mailslotExists(platform::kMailslotBaseName, test::ownSessionNumber()));
}

}  // namespace
}  // namespace quor::app
