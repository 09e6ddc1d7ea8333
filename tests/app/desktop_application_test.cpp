// The desktop program's first instance in this process, offscreen, over a real driver host and a
// real session mailslot: tray menu, open queue, dispatch of own and forwarded command lines, the
// exit check and removal at exit, the manager, traveler media, the options page and the listener.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QTest>

#include <fstream>
#include <sstream>

#include "../ui/qt_test_app.h"
#include "app/gui/desktop_application.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/main_window.h"
#include "app/gui/manager_window.h"
#include "app/gui/mailslot_listener.h"
#include "app/gui/options_wizard.h"
#include "app/gui/tray_icon.h"
#include "app/startup_entry.h"
#include "desktop_support.h"
#include "quor/client/file_utils.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/process.h"
#include "quor/platform/runtime_root.h"

namespace quor::app {
namespace {

using client::test::RealHost;
using test::createAnimalVidavez;
using test::ScriptedOpenUi;

// Closes every message box that appears while it lives and keeps its caption and text.
class MessageBoxCatcher {
 public:
  // A message box runs its own event loop and blocks the code that opened it, so the test cannot
  // close it from the next statement. The timer still fires inside that loop and does it from
  // there.
  MessageBoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        boxes.push_back(box->windowTitle().toStdU16String() + u"|" + box->text().toStdU16String());
        // Ends the box's loop with Ok. The box is hidden from then on, so the next tick skips it
        // and it is recorded once.
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start(20);
  }
  std::vector<std::u16string> boxes;

 private:
  QTimer timer_;
};

std::u16string wide(const std::filesystem::path& path) { return platform::utf8ToUtf16(path.string()); }

// The first instance with a keypad played by the test. Letters are not polled: tests play the
// device changes themselves.
class TestDesktop : public DesktopApplication {
 public:
  explicit TestDesktop(const std::vector<std::u16string>& arguments) : DesktopApplication(arguments) {
    setDriveWatch(false);
  }
  // Keypad requests, errors and arrivals go to the scripted object, where a test sets the answer
  // beforehand and reads what was recorded afterwards.
  OpenUi& openUi() override { return scripted; }
  ScriptedOpenUi scripted;
};

// Runs the event loop for at least 50 ms in five rounds. Handling one event can post another, as
// the open queue does, so a single pass would not be enough.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QTest::qWait(10);
  }
}

class DesktopApplicationTest : public ::testing::Test {
 protected:
  // The application object and the environment must exist before a test builds a
  // DesktopApplication. The install path is set to this binary's own folder, so the options page
  // sees a program that runs from where it was installed.
  static void SetUpTestSuite() {
    testApplication();
    test::prepareDesktopEnvironment(platform::moduleDirectory());
  }
  // Disks and user options outlive a test because the host and its registry are shared by the
  // whole process. Deleting the values, and not writing zeros, brings the defaults back.
  void SetUp() override {
    control().removeAllDisks();
    client::RegistryKey user(client::kUserSettingsKey, false, true);
    for (const char16_t* name : {u"InstallTravelMode", u"OpenExplorer", u"UnmountOnExit"}) {
      if (user.valueExists(name)) user.deleteValue(name);
    }
  }
  void TearDown() override { control().removeAllDisks(); }

  // One device object serves the whole suite. It is opened again on each call, so callers need not
  // care whether an earlier test has used it.
  static client::ControlDevice& control() {
    static client::ControlDevice device;
    device.open();
    return device;
  }
  // A storage is made once per name and then reused, because formatting one is slow compared with
  // the tests. A test that damages its storage or needs it in a known state must therefore use a
  // name of its own.
  static std::filesystem::path storage(const std::string& name) {
    const std::filesystem::path path = RealHost::instance().scratch() / "storages" / name;
    if (!std::filesystem::exists(path)) createAnimalVidavez(control(), path);
    return path;
  }
  // A first instance started with these arguments, its windows made and its own line dispatched.
  static std::unique_ptr<TestDesktop> firstInstance(const std::vector<std::u16string>& arguments = {u"-hidegui"}) {
    // The order matters: the instance claims its place first, then the control device is opened,
    // and onInit comes last because it makes the windows and dispatches the arguments, which may
    // already need the device.
    auto app = std::make_unique<TestDesktop>(arguments);
    EXPECT_TRUE(app->firstInstance());
    app->control().open();
    EXPECT_TRUE(app->onInit());
    return app;
  }
  // Opens a storage through the queue, as a forwarded path does.
  static char16_t openThrough(TestDesktop& app, const std::filesystem::path& path) {
    // The queue is worked off by the event loop, hence the settle before the lookup. The result is
    // the drive letter, or 0 when the path is not open afterwards, for example because the PIN was
    // refused.
    app.queueOpen(wide(path), 0, false);
    settle();
    const std::uint64_t disk = control().findDiskByPath(wide(path));
    return disk == client::kNoDisk ? 0 : client::DiskDevice(disk).getDriveLetter();
  }
};

// Flattens the menu to text and command number so that it can be compared in one go. A separator
// reads as "-", and an action without data gets -1, which no command uses here.
std::vector<std::pair<QString, int>> menuEntries(QMenu& menu) {
  std::vector<std::pair<QString, int>> entries;
  for (QAction* action : menu.actions()) {
    entries.emplace_back(action->isSeparator() ? QStringLiteral("-") : action->text(),
                         action->data().isValid() ? action->data().toInt() : -1);
  }
  return entries;
}

TEST_F(DesktopApplicationTest, TrayMenuOffersEveryOpenStorageByLetterAndRemovesIt) {
  auto app = firstInstance();
  QMenu& menu = app->tray().menu();
  app->tray().rebuildMenu();
  using Entries = std::vector<std::pair<QString, int>>;
  // With no storage open there is a single separator; the second one comes with the Remove
  // entries.
  EXPECT_EQ(menuEntries(menu), (Entries{{"&Open", 40019}, {"-", -1}, {"E&xit", 40007}}));

  const char16_t first = openThrough(*app, storage("menu-a.vol"));
  const char16_t second = openThrough(*app, storage("menu-b.vol"));
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  // The host picks the letters, so the test does not assume that the first storage got the lower
  // one. The menu is expected in letter order, whatever the order of opening.
  const char16_t low = std::min(first, second), high = std::max(first, second);
  app->tray().rebuildMenu();
  // The command number carries the letter: 35000 plus its distance from A, so E would be 35004.
  EXPECT_EQ(menuEntries(menu), (Entries{{"&Open", 40019},
                                        {"-", -1},
                                        {QStringLiteral("Remove Disk %1:").arg(QChar(low)), 35000 + (low - u'A')},
                                        {QStringLiteral("Remove Disk %1:").arg(QChar(high)), 35000 + (high - u'A')},
                                        {"-", -1},
                                        {"E&xit", 40007}}));

  // Choosing an entry removes that storage and no other.
  for (QAction* action : menu.actions()) {
    if (action->data().toInt() == 35000 + (high - u'A')) action->trigger();
  }
  EXPECT_EQ(control().findDiskByDriveLetter(high), client::kNoDisk);
  EXPECT_NE(control().findDiskByDriveLetter(low), client::kNoDisk);
}

TEST_F(DesktopApplicationTest, OpenQueueShowsOneKeypadAtATimeAndDropsRequestsAlreadyWaiting) {
  const std::u16string a = wide(storage("queue-a.vol"));
  const std::u16string b = wide(storage("queue-b.vol"));
  auto app = firstInstance();
  // With the PIN refused nothing is ever opened, so a dropped request can be due to the queue
  // alone and not to a storage that is already open.
  app->scripted.acceptPin = false;
  bool asked = false;
  app->scripted.duringKeypad = [&] {
    // The hook also runs for the second keypad. Without this guard it would queue the same
    // storages again from there, and the queue would not run dry.
    if (asked) return;
    asked = true;
    // While the first keypad is up: the same storage again, another one twice.
    app->queueOpen(a, 0, false);
    app->queueOpen(b, 0, false);
    app->queueOpen(b, 0, true);
    // Runs the event loop while the keypad is still up. This is the moment in which a second
    // keypad could wrongly open on top of the first.
    settle();
  };
  app->queueOpen(a, 0, false);
  settle();
  // The repeat of a is dropped while its own keypad is up, and the two requests for b become one
  // although their last argument differs.
  EXPECT_EQ(app->scripted.locations, (std::vector<std::u16string>{a, b}));
  // depth is raised on entering the keypad and lowered on leaving it, so a nested keypad would
  // have brought the maximum to 2.
  EXPECT_EQ(app->scripted.maxDepth, 1);
  EXPECT_TRUE(app->openQueue().empty());
}

TEST_F(DesktopApplicationTest, DispatchOpensPositionalStoragesAndBindsLaterValuesToTheirOption) {
  const std::filesystem::path a = storage("dispatch-a.vol");
  const std::filesystem::path b = storage("dispatch-b.vol");
  const std::filesystem::path plain = RealHost::instance().scratch() / "not-a-storage.txt";
  std::ofstream(plain) << "plain text";
  auto app = firstInstance();
  // dispatch-b.vol follows -readonly and so becomes that option's value, not a storage to open.
  // The option itself still applies to the positional dispatch-a.vol.
  app->dispatch(CommandLine::parse(u"dispatch-a.vol not-a-storage.txt -readonly dispatch-b.vol"),
                wide(a.parent_path()) + u"/");
  settle();
  // The base has no trailing slash this time, unlike the one above.
  app->dispatch(CommandLine::parse(u"not-a-storage.txt"), wide(plain.parent_path()));
  settle();
  EXPECT_EQ(app->scripted.locations, std::vector<std::u16string>{wide(a)});
  EXPECT_TRUE(app->scripted.errors.empty());  // what is not a storage is skipped without a word
  const std::uint64_t disk = control().findDiskByPath(wide(a));
  ASSERT_NE(disk, client::kNoDisk);
  client::DiskDevice opened(disk);
  // readOnly is filled in by queryInfo, so it must not be read before this call.
  opened.queryInfo();
  EXPECT_TRUE(opened.readOnly);
  EXPECT_EQ(control().findDiskByPath(wide(b)), client::kNoDisk);
}

TEST_F(DesktopApplicationTest, OwnCommandLineDecidesWhichWindowShows) {
  struct Case {
    std::vector<std::u16string> arguments;
    bool mainShown;
    bool managerShown;
  };
  const Case cases[] = {
      {{}, true, false},
      {{u"-hidegui"}, false, false},
      {{u"-manager"}, false, true},
      {{u"-wizard", u"7"}, false, false},  // an unknown kind shows nothing
  };
  // Without a notification area (offscreen) the main window shows whatever the line says, since
  // the program could not be reached otherwise; with one, -hidegui keeps it in the tray.
  const bool trayArea = TrayIcon::areaAvailable();
  // The program of one round is destroyed at the end of that round. The next one could not become
  // the first instance while it lived.
  for (const Case& c : cases) {
    auto app = firstInstance(c.arguments);
    settle();
    EXPECT_EQ(app->mainWindow()->isVisible(), c.mainShown || !trayArea) << c.arguments.size();
    EXPECT_EQ(app->mainWindow()->standalone(), !trayArea);
    EXPECT_EQ(app->managerWindow()->isVisible(), c.managerShown) << c.arguments.size();
  }
}

TEST_F(DesktopApplicationTest, ForwardedLinesResolveAgainstTheSendersFolderAndCarryMessages) {
  const std::filesystem::path box = storage("forwarded.vol");
  auto app = firstInstance();
  // A forwarded line starts with the sender's program path, quoted because the folder may contain
  // spaces. Its folder is the base for relative names; the test needs no program file at that
  // place.
  const std::u16string sender = quoteArgument(wide(box.parent_path() / "quorgui"));
  // A wizard child's messages, and a second copy's line with a path relative to its folder.
  EXPECT_TRUE(app->forwardCommandLine(CommandLine::parse(u"-postmessage 32773")));
  platform::sendToMailslot(processMailslotName(), sender + u" forwarded.vol -readonly ");
  // The two values are the drive letter and the read-only flag, so E 1 announces E: as readonly.
  platform::sendToMailslot(processMailslotName(), sender + u" -devicearrival E 1 ");
  // Mailslot messages arrive through the listener and are handled later in the event loop. Both
  // effects are awaited, since either one alone would leave the other line possibly unhandled.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !app->scripted.locations.empty() && !app->mainWindow()->notice().isEmpty(); }, 5000));
  // Nothing but the posted message 32773 asks for the manager in this test, so its being visible
  // shows that the message got through.
  EXPECT_TRUE(app->managerWindow()->isVisible());
  EXPECT_EQ(app->scripted.locations, std::vector<std::u16string>{wide(box)});
  // Offscreen there is no notification area: the balloon becomes the main window's notice.
  EXPECT_TRUE(app->mainWindow()->notice().contains(QStringLiteral("New Quorvane Drive Available E:")));
  EXPECT_TRUE(app->mainWindow()->notice().contains(QStringLiteral("Drive is readonly.")));
  const QString folder = QString::fromStdU16String(driveFolder(u'E'));
  // The drive's folder must lie below the test host's root, which shows that the notice speaks of
  // this host and not of one installed on the machine.
  EXPECT_TRUE(folder.startsWith(QString::fromStdString(RealHost::instance().root().string()))) << folder.toStdString();
  EXPECT_TRUE(app->mainWindow()->notice().contains("Folder: " + folder)) << app->mainWindow()->notice().toStdString();
  EXPECT_TRUE(app->mainWindow()->isVisible());
  // Another drive's removal leaves the notice; its own drive's removal takes it away.
  QLabel* notice = app->mainWindow()->findChild<QLabel*>(QString::number(MainWindow::kNotice));
  // The mask has one bit per letter counted from A: F is bit 5 (32), E is bit 4 (16).
  app->onDeviceChange(false, 1u << ('F' - 'A'));
  // isVisibleTo asks whether the label would show if the window did, so the check does not depend
  // on the window's own state.
  EXPECT_TRUE(notice->isVisibleTo(app->mainWindow()));
  app->onDeviceChange(false, 1u << ('E' - 'A'));
  EXPECT_FALSE(notice->isVisibleTo(app->mainWindow()));
}

// A drive whose file system the host could not mount (its boot sector wiped through the disk's
// export) is announced with the host's reason in place of a folder.
TEST_F(DesktopApplicationTest, TheNewDriveNoticeSaysWhyTheHostCouldNotMountTheDrive) {
  auto app = firstInstance();
  const std::filesystem::path box = storage("unmountable.vol");
  ASSERT_NE(openThrough(*app, box), 0);
  // The export's name contains the disk number, so it can only be worked out while the storage is
  // open.
  const std::string exported =
      platform::runtimeDirectory() + "/disks/QuorvaneDisk" + std::to_string(control().findDiskByPath(wide(box)));
  {
    // Opened for reading and writing together, because writing alone would truncate the file. Only
    // the first 512 bytes are replaced; the rest of the volume stays as it was.
    std::fstream disk(exported, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(disk.is_open()) << exported;
    const std::string zeros(512, '\0');
    disk.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(disk.flush());
  }
  // The wiped sector matters at the next mount, so the storage is closed and opened again. It
  // still gets a drive letter then: the disk exists although its file system could not be mounted.
  control().removeAllDisks();
  const char16_t letter = openThrough(*app, box);
  ASSERT_NE(letter, 0);
  app->notifyDriveArrival(letter, false);
  const QString notice = app->mainWindow()->notice();
  EXPECT_TRUE(
      notice.contains(QStringLiteral("No folder: the driver host could not mount its file system: no FAT file "
                                     "system that can be read on the volume")))
      << notice.toStdString();
  // The comparison is case-sensitive, so the expected "No folder: " does not match "Folder: "
  // here.
  EXPECT_FALSE(notice.contains(QStringLiteral("Folder: "))) << notice.toStdString();
}

// While a wizard runs, a notice waits in the main window without bringing it in front.
TEST_F(DesktopApplicationTest, ANoticeDoesNotPutTheMainWindowInFrontOfARunningWizard) {
  auto app = firstInstance();
  pid_t wizard = 0;
  // Any process started through the job counts as a running wizard, so a sleep can play one.
  ASSERT_EQ(app->job().spawn("/bin/sleep", {"30"}, wizard), 0);
  // Offscreen the main window is already showing after the start, so it has to be hidden first for
  // the check below to mean anything.
  app->mainWindow()->hide();
  app->notifyDriveArrival(u'G', false);
  EXPECT_TRUE(app->mainWindow()->notice().contains(QStringLiteral("New Quorvane Drive Available G:")));
  EXPECT_FALSE(app->mainWindow()->isVisible());
  ::kill(wizard, SIGTERM);
  // Waits until the child is gone from the job, so that it does not outlive the test.
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->job().runningProcesses().empty(); }, 5000));
}

TEST_F(DesktopApplicationTest, ExitWaitsUntilNoWizardChildRuns) {
  auto app = firstInstance();
  // Must be in place before confirmExit, whose warning would otherwise wait for a click that never
  // comes.
  MessageBoxCatcher boxes;
  pid_t child = 0;
  ASSERT_EQ(app->job().spawn("/bin/sleep", {"30"}, child), 0);
  EXPECT_FALSE(app->confirmExit(nullptr));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0], u"Quorvane Warning|Some wizards are not finished. Please exit all wizards before quit");
  ::kill(child, SIGTERM);
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->job().runningProcesses().empty(); }, 5000));
  EXPECT_TRUE(app->confirmExit(nullptr));
  // Still one box: the second confirmExit agreed without asking anything.
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

TEST_F(DesktopApplicationTest, AWizardChildThatEndsIsReapedWithoutWaitingForExit) {
  auto app = firstInstance();
  pid_t child = 0;
  // The wait below looks at the process itself and does not ask the job for its running processes,
  // so the reaping has to come from the program's own event handling.
  ASSERT_EQ(app->job().spawn("/bin/true", {}, child), 0);
  // A zombie still takes signals; a reaped child is gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }, 5000));
}

TEST_F(DesktopApplicationTest, ExitRemovesTheStoragesOnlyWhenTheOptionSaysSo) {
  const std::filesystem::path box = storage("exit.vol");
  for (bool removeOnExit : {true, false}) {
    control().removeAllDisks();
    // The value 2 shows that the option need not be exactly 1 to be on.
    client::RegistryKey(client::kUserSettingsKey, false, true).writeDword(u"UnmountOnExit", removeOnExit ? 2 : 0);
    // Built directly and not through firstInstance(), because run() is tested here from start to
    // exit.
    TestDesktop app({u"-hidegui"});
    // run() does not return before the exit command, so the steps are queued beforehand and
    // carried out once its event loop turns.
    QTimer::singleShot(0, &app, [&] {
      app.queueOpen(wide(box), 0, false);
      // The exit command must wait for the storage to be open. Otherwise there would be nothing to
      // remove, and the case that expects removal would pass without testing it.
      EXPECT_TRUE(QTest::qWaitFor([&] { return control().findDiskByPath(wide(box)) != client::kNoDisk; }, 5000));
      app.onCommand(kCommandExit);
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(control().findDiskByPath(wide(box)) == client::kNoDisk, removeOnExit) << removeOnExit;
  }
}

TEST_F(DesktopApplicationTest, ManagerListsOpenStoragesAndRemovesTheSelectedOne) {
  auto app = firstInstance();
  const std::filesystem::path a = storage("manager-a.vol");
  const char16_t letterA = openThrough(*app, a);
  const char16_t letterB = openThrough(*app, storage("manager-b.vol"));
  ASSERT_NE(letterA, 0);
  ASSERT_NE(letterB, 0);
  app->showManager();
  ManagerWindow& manager = *app->managerWindow();
  QTableWidget* list = manager.list();
  ASSERT_EQ(list->rowCount(), 2);
  // The order of the rows is not assumed: the row of storage a is found by its location column.
  int rowA = list->item(0, 2)->text().toStdU16String() == wide(a) ? 0 : 1;
  const QStringList headers = {"Drive", "Name", "Location", "Size", "Readonly"};
  for (int column = 0; column < 5; ++column) EXPECT_EQ(list->horizontalHeaderItem(column)->text(), headers[column]);
  client::DiskDevice disk(control().findDiskByPath(wide(a)));
  disk.queryInfo();
  EXPECT_EQ(list->item(rowA, 0)->text(), QString(QChar(letterA)) + ":");
  EXPECT_EQ(list->item(rowA, 1)->text(), QString::fromStdU16String(test::kVidavezName));
  EXPECT_EQ(list->item(rowA, 2)->text(), QString::fromStdString(a.string()));
  EXPECT_EQ(list->item(rowA, 3)->text(), QString::fromStdU16String(client::formatSize(disk.dataSize, true)));
  EXPECT_EQ(list->item(rowA, 4)->text(), "No");
  // A freshly filled list has no selection, so there is nothing for the button to act on.
  EXPECT_FALSE(manager.removeButton()->isEnabled());

  // Removing the last row leaves the row before it selected.
  list->selectRow(1);
  EXPECT_TRUE(manager.removeButton()->isEnabled());
  // Kept before the click, because the row is gone afterwards. It may belong to either storage, so
  // the check that follows uses this path and not a fixed one.
  const QString lastLocation = list->item(1, 2)->text();
  QTest::mouseClick(manager.removeButton(), Qt::LeftButton);
  ASSERT_EQ(list->rowCount(), 1);
  EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(control().findDiskByPath(lastLocation.toStdU16String()), client::kNoDisk);
  EXPECT_EQ(control().listDisks().size(), 1u);
  EXPECT_NE(manager.currentPage(), manager.errorPage());

  // A failure ends on the error page; Home hides the manager, and showing it again shows the list.
  manager.showError(QStringLiteral("The storage could not be removed."));
  ASSERT_EQ(manager.currentPage(), manager.errorPage());
  // On the error page the frame's cancel button is the one that acts as Home.
  QTest::mouseClick(manager.button(WizardFrame::kCancelButton), Qt::LeftButton);
  app->showManager();
  EXPECT_EQ(manager.currentPage(), manager.listPage());
  EXPECT_EQ(list->rowCount(), 1);
}

TEST_F(DesktopApplicationTest, TravelerMediaIsOfferedOncePerArrivalOfItsDrive) {
  const char letter = 'T';
  const std::filesystem::path image = RealHost::instance().scratch() / "traveler.img";
  std::ofstream(image).put('\0');
  // The drive appears to the program as T:, while its files are those in the scratch folder
  // drive-T. What the test writes there is read as the drive's content.
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive(letter, image));
  const std::filesystem::path root = RealHost::instance().scratch() / "drive-T";
  createAnimalVidavez(control(), root / "Box" / "box.vol");
  // The label marks the drive as traveler media, and the open line names the storage relative to
  // the drive's root: Box\box.vol becomes T:\Box\box.vol.
  std::ofstream(root / "Autorun.inf") << "[autorun]\r\nopen=Quorvane\\quortravel.exe Box\\box.vol -hidegui "
                                         "-travelmode\r\nlabel=QUORVANE BOX\r\n";
  auto app = firstInstance();
  // A refused PIN keeps the storage closed, so a missing second offer cannot be explained by its
  // being open already.
  app->scripted.acceptPin = false;
  const std::uint32_t bit = 1u << (letter - 'A');
  app->onDeviceChange(true, bit);
  settle();
  app->onDeviceChange(true, bit);  // the same arrival reported a second way
  app->checkTravelerMedia(u'T');
  settle();
  // Three reports of one arrival give one offer.
  EXPECT_EQ(app->scripted.locations, std::vector<std::u16string>{u"T:\\Box\\box.vol"});
  // The removal ends the arrival, so the next one is offered again and the count goes to 2.
  app->onDeviceChange(false, bit);
  app->onDeviceChange(true, bit);
  settle();
  EXPECT_EQ(app->scripted.locations.size(), 2u);

  // Without the label nothing is offered.
  std::ofstream(root / "Autorun.inf") << "[autorun]\r\nopen=quortravel Box\\box.vol -travelmode\r\nlabel=Other\r\n";
  // Leaving and coming back clears what was remembered of the last arrival. The storage is still
  // on the drive, so the changed label is what stops the offer.
  app->onDeviceChange(false, bit);
  app->onDeviceChange(true, bit);
  settle();
  EXPECT_EQ(app->scripted.locations.size(), 2u);
}

class OptionsWizardTest : public DesktopApplicationTest {
 protected:
  // The options tests also depend on the machine setting and on both start-up keys, which the base
  // class does not touch. They are cleared here so that an earlier test's entry does not appear as
  // already saved.
  void SetUp() override {
    DesktopApplicationTest::SetUp();
    client::RegistryKey machine(client::kMachineSettingsKey, false, true);
    if (machine.valueExists(u"AllUsers")) machine.deleteValue(u"AllUsers");
    for (const char16_t* root : {u"HKCU", u"HKLM"}) {
      const std::u16string runKey = std::u16string(root) + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
      EXPECT_TRUE(setStartsWithSession(runKey, false));
    }
  }
  static QCheckBox* box(OptionsWizard& wizard, int id) { return wizard.findChild<QCheckBox*>(QString::number(id)); }
  // A check box reacts to clicks on its mark and text, not on the empty space beside them. The
  // middle of a wide one could miss, so the click goes near the top left corner.
  static void click(OptionsWizard& wizard, int id) {
    QTest::mouseClick(wizard.findChild<QAbstractButton*>(QString::number(id)), Qt::LeftButton, Qt::NoModifier,
                      QPoint(8, 8));
  }
};

TEST_F(OptionsWizardTest, ChangesMustBeAppliedOrResetBeforeThePageCanBeLeft) {
  client::SettingsStore settings;
  ui::FontCache fonts;
  OptionsWizard wizard(fonts, settings, platform::utf8ToUtf16(platform::moduleDirectory()));
  wizard.createModeless(nullptr, true);
  // One bit per option, counted from the right: travel software, file manager, removal at exit
  // and, as seen in later tests, start with the session.
  EXPECT_EQ(wizard.savedBits(), 0b0011u);  // travel software and file manager on, removal off
  for (int disabled : {1172, 1170, 1174, 1173}) EXPECT_FALSE(box(wizard, disabled)->isEnabled());
  EXPECT_TRUE(box(wizard, 1175)->isVisibleTo(&wizard));  // runs from its install folder
  EXPECT_TRUE(wizard.button(WizardFrame::kCancelButton)->isEnabled());

  // Ticking removal at exit adds 0b0100, so 0b0011 becomes 0b0111. The saved bits keep the old
  // state until the change is applied, and the difference between the two is what holds the page.
  click(wizard, 1171);
  EXPECT_EQ(wizard.currentBits(), 0b0111u);
  EXPECT_TRUE(wizard.findChild<QPushButton*>("1165")->isEnabled());
  EXPECT_FALSE(wizard.button(WizardFrame::kCancelButton)->isEnabled());
  EXPECT_FALSE(wizard.button(WizardFrame::kNextButton)->isEnabled());
  EXPECT_FALSE(wizard.closeWith(WizardFrame::kResultTitleBar));  // not with unapplied changes

  click(wizard, OptionsWizard::kReset);
  EXPECT_EQ(wizard.currentBits(), 0b0011u);
  EXPECT_FALSE(box(wizard, 1171)->isChecked());
  EXPECT_TRUE(wizard.button(WizardFrame::kNextButton)->isEnabled());

  // From 0b0011 the two clicks set removal (0b0100) and clear travel software (0b0001), which
  // gives 0b0110.
  click(wizard, 1171);
  click(wizard, 1169);
  click(wizard, OptionsWizard::kApply);
  EXPECT_EQ(wizard.savedBits(), 0b0110u);
  EXPECT_TRUE(settings.getOption(client::kOptionUnmountOnExit));
  EXPECT_FALSE(settings.getOption(client::kOptionInstallTravelMode));
  EXPECT_FALSE(wizard.findChild<QPushButton*>("1165")->isEnabled());
  EXPECT_TRUE(wizard.closeWith(WizardFrame::kResultExitToTray));
}

// A start-up entry that cannot be written ends on the error page (not kept out of view by the
// page's unapplied change) and the change does not count as saved.
TEST_F(OptionsWizardTest, AnApplyThatFailsShowsWhyAndSavesNothingItCouldNotWrite) {
  // A plain file takes the place of the autostart folder, so no entry can be created below it.
  // Taking away write permission would not do, since root may write regardless.
  const std::filesystem::path autostart = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
  std::filesystem::remove_all(autostart);
  std::ofstream(autostart) << "a file where the folder should be";
  client::SettingsStore settings;
  ui::FontCache fonts;
  OptionsWizard wizard(fonts, settings, platform::utf8ToUtf16(platform::moduleDirectory()));
  wizard.createModeless(nullptr, true);
  click(wizard, 1175);
  click(wizard, OptionsWizard::kApply);
  EXPECT_EQ(wizard.currentPage(), wizard.errorPage());
  EXPECT_TRUE(wizard.errorText().contains("autostart/quorgui.desktop could not be written"))
      << wizard.errorText().toStdString();
  // Bit 3 is the start with the session. Neither it nor the run value may be set when the
  // autostart entry failed, or the page would show a start that does not happen.
  EXPECT_EQ(wizard.savedBits() & 0b1000u, 0u);
  EXPECT_FALSE(client::SettingsStore::startWithWindows(wizard.runKey()));
  // The blocking file must go, or the later tests could not create their entries in this folder.
  std::filesystem::remove(autostart);
  wizard.closeWith(WizardFrame::kResultCancel);
}

// With the package's all-users setting, someone who is not root gets their own session's entry,
// and the page says so; root keeps the machine's.
TEST_F(OptionsWizardTest, WhoMayNotWriteTheMachinesStartUpGetsTheirOwn) {
  client::RegistryKey(client::kMachineSettingsKey, false, true).writeDword(u"AllUsers", 1);
  const std::string own = std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/quorgui.desktop";
  ui::FontCache fonts;
  client::SettingsStore settings;
  // Whether the user is an administrator is passed in and not found out, so both cases can be
  // tested whoever runs them.
  const struct {
    bool administrator;
    const char16_t* runKey;
    bool note;
  } cases[] = {{false, kUserRunKey, true}, {true, u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", false}};
  for (const auto& c : cases) {
    OptionsWizard wizard(fonts, settings, platform::utf8ToUtf16(platform::moduleDirectory()), c.administrator);
    wizard.createModeless(nullptr, true);
    EXPECT_EQ(wizard.runKey(), c.runKey);
    EXPECT_EQ(wizard.startupNote()->isVisibleTo(&wizard), c.note) << c.administrator;
    // Saves a picture of the page only when a folder for it is given in the environment; the
    // test's outcome does not depend on it.
    if (c.note && !qEnvironmentVariable("QUOR_SCREENSHOTS").isEmpty())
      wizard.grab().save(qEnvironmentVariable("QUOR_SCREENSHOTS") + "/options-own-start-up.png");
    wizard.closeWith(WizardFrame::kResultExitToTray);
  }
  // The all-users setting is still 1 here, so it is the missing administrator right that sends the
  // entry to the user's own folder.
  OptionsWizard user(fonts, settings, platform::utf8ToUtf16(platform::moduleDirectory()), false);
  user.createModeless(nullptr, true);
  click(user, 1175);
  click(user, OptionsWizard::kApply);
  EXPECT_NE(user.currentPage(), user.errorPage()) << user.errorText().toStdString();
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(client::SettingsStore::startWithWindows(kUserRunKey));
  // The second click unticks the box, and applying that deletes the file again.
  click(user, 1175);
  click(user, OptionsWizard::kApply);
  EXPECT_FALSE(std::filesystem::exists(own));
  user.closeWith(WizardFrame::kResultExitToTray);
}

TEST_F(OptionsWizardTest, StartWithTheSessionKeepsTheRunValueAndTheAutostartEntryTogether) {
  struct Case {
    std::uint32_t allUsers;
    const char16_t* runKey;
    std::string entry;
  };
  const std::string home = std::getenv("XDG_CONFIG_HOME");
  // In general this variable may hold several folders separated by colons. The test environment
  // sets exactly one, so it can be used as a path.
  const std::string machine = std::getenv("XDG_CONFIG_DIRS");
  const Case cases[] = {
      {0, u"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", home + "/autostart/quorgui.desktop"},
      {1, u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", machine + "/autostart/quorgui.desktop"},
  };
  ui::FontCache fonts;
  for (const Case& c : cases) {
    // Written before the wizard is built, because the wizard's run key depends on it: 0 gives the
    // user's key, 1 the machine's.
    client::RegistryKey(client::kMachineSettingsKey, false, true).writeDword(u"AllUsers", c.allUsers);
    client::SettingsStore settings;
    OptionsWizard wizard(fonts, settings, platform::utf8ToUtf16(platform::moduleDirectory()));
    wizard.createModeless(nullptr, true);
    EXPECT_EQ(wizard.runKey(), c.runKey);
    EXPECT_EQ(wizard.savedBits() & 0b1000u, 0u);  // no run key yet: off, not an error page
    EXPECT_NE(wizard.currentPage(), wizard.errorPage());

    click(wizard, 1175);
    click(wizard, OptionsWizard::kApply);
    // The entry names the running executable, which is the test binary here, so the expected path
    // is asked for and not written out.
    std::string program;
    ASSERT_EQ(platform::ownExecutablePath(program), 0);
    // The path is quoted in case it contains spaces, and -hidegui keeps the window from opening at
    // each session start.
    EXPECT_EQ(client::RegistryKey(c.runKey, true, false).readString(client::kStartupValueName),
              platform::utf8ToUtf16("\"" + program + "\" -hidegui"));
    std::ifstream entry(c.entry);
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("Exec=\"" + program + "\" -hidegui\n"), std::string::npos) << c.entry;

    // Another option applied while the entry exists keeps it.
    click(wizard, 1168);
    click(wizard, OptionsWizard::kApply);
    EXPECT_TRUE(client::SettingsStore::startWithWindows(c.runKey));
    EXPECT_TRUE(std::filesystem::exists(c.entry));

    click(wizard, 1175);
    click(wizard, OptionsWizard::kApply);
    // Both halves must go together: a leftover file would still start the program although the
    // page shows the option as off.
    EXPECT_FALSE(client::SettingsStore::startWithWindows(c.runKey));
    EXPECT_FALSE(std::filesystem::exists(c.entry));
    wizard.closeWith(WizardFrame::kResultExitToTray);
  }
}

TEST(MailslotListenerTest, ReadsLongMessagesWholeAndEndsOnExactlyStop) {
  testApplication();
  struct Receiver : QObject {
    bool event(QEvent* event) override {
      if (event->type() != AppMessageEvent::eventType()) return QObject::event(event);
      auto* message = static_cast<AppMessageEvent*>(event);
      texts.push_back(message->text.value_or(u"<none>"));
      return true;
    }
    std::vector<std::u16string> texts;
  } receiver;
  // The process number in the name keeps test runs at the same time apart.
  const std::u16string name = platform::sessionMailslotName(u"\\\\.\\mailslot\\listener-test", ::getpid());
  MailslotListener listener(&receiver);
  ASSERT_TRUE(listener.createMailslot(name));
  MailslotListener second(&receiver);
  // A mailslot name has one owner at a time, so a second listener cannot take it while the first
  // holds it.
  EXPECT_FALSE(second.createMailslot(name));
  listener.startListener();
  // Long enough to outgrow a small buffer: a listener that read in fixed pieces would deliver it
  // cut or in several parts.
  const std::u16string longLine(5000, u'y');
  ASSERT_TRUE(platform::sendToMailslot(name, longLine));
  ASSERT_TRUE(platform::sendToMailslot(name, u"**STOP**and more"));
  // The texts are handed over as events, so they arrive only while this thread's event loop runs,
  // which qWaitFor sees to.
  EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.texts.size() == 2; }, 5000));
  EXPECT_EQ(receiver.texts, (std::vector<std::u16string>{longLine, u"**STOP**and more"}));
  // The buffer keeps room for the 5000 characters after the short message that followed; it does
  // not shrink back.
  EXPECT_EQ(listener.bufferCharacters(), 8192u);
  EXPECT_TRUE(listener.isRunning());
  listener.stopListener();
  EXPECT_FALSE(listener.isRunning());
  // A wait of zero that returns 0 means the thread had already ended when stopListener came back.
  EXPECT_EQ(listener.wait(0), 0u);
}

}  // namespace
}  // namespace quor::app
