// The burn wizard end to end: an ISO storage made by quorctl on a real driver host is burned by
// clicking through the wizard onto a libburn pseudo drive, and the disc opens by PIN again.
// Offscreen; with QUOR_BURN_SCREENSHOTS=<folder> it also saves a picture of each page and message.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "../client/real_host.h"
#include "../ui/qt_test_app.h"
#include "app/gui/burn_wizard.h"
#include "app/gui/desktop_application.h"
#include "app/gui/wizard_kinds.h"
#include "desktop_support.h"
#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"
#include "ui/font_cache.h"
#include "ui/link_message_dialog.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;
using client::test::RealHost;

// Drives the burn wizard by mouse clicks and checks what ends up on the disc. The burning tests
// create a storage with quorctl, hand its path to a wizard whose only recorder is a file-backed
// pseudo drive, and run it modally while timers do the clicking, answer questions and close a run
// that hangs. What the wizard shows on the way is gathered in the fixture and checked after the
// modal loop has ended. The remaining tests cover the stored drive list and the messages shown
// when burning is impossible.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status stays -1 when the command did not exit by itself, so a crash cannot pass for an
// expected exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the tool through the shell, so callers must quote paths inside the arguments themselves.
// Input travels through a file redirected to stdin. The three files have fixed names in the shared
// scratch folder and are overwritten by the next call, so calls must not overlap.
Outcome quorctl(const std::string& arguments, const std::string& input = "") {
  const fs::path dir = RealHost::instance().scratch();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir / "stdin") << input;
  const std::string command = std::string(QUORCTL_PATH) + " " + arguments + " <'" + (dir / "stdin").string() + "' >'" +
                              (dir / "stdout").string() + "' 2>'" + (dir / "stderr").string() + "'";
  const int raw = std::system(command.c_str());
  // The value from std::system is a wait status, not an exit code, and has to be unpacked before
  // it can be compared with codes such as 2.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stdout"), slurp(dir / "stderr")};
}

// Returns the rest of the first line that starts with the key and a space: for "folder", the line
// "folder /a/b c" gives "/a/b c". The space keeps a longer word with the same beginning from
// matching. Without a match the result is empty.
std::string lineValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// Does nothing unless the variable names a folder, which must already exist because saving a
// picture does not create it. The short wait lets pending paint events run before the window is
// grabbed.
void saveScreenshot(QWidget& window, const QString& name) {
  const QByteArray folder = qgetenv("QUOR_BURN_SCREENSHOTS");
  if (folder.isEmpty()) return;
  QTest::qWait(100);
  EXPECT_TRUE(window.grab().save(QString::fromUtf8(folder) + "/" + name + ".png")) << name.toStdString();
}

class BurnE2eTest : public ::testing::Test {
 protected:
  BurnE2eTest() {
    testApplication();
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
    RealHost::instance();
    // Named after the running test, so tests that use the same file name, such as disc.img, do not
    // meet each other's discs.
    folder = RealHost::instance().scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder);
  }
  ~BurnE2eTest() override {
    // Storages are removed before their folder is deleted, since an image in it may still be open.
    quorctl("remove --all");
    fs::remove_all(folder);
  }

  // An ISO storage as quorctl creates it; it stays open as a storage, as after its creation.
  fs::path createIso(const std::string& size, const std::string& pin) {
    const fs::path traveler = RealHost::instance().makeFile("quortravel", 9000);
    const fs::path iso = folder / "storage.iso";
    // The outcome is kept in the fixture because a test may need its output, such as the folder at
    // which the new storage is open.
    created = quorctl("create --kind iso --traveler '" + traveler.string() + "' --name Disc --size " + size +
                          " --pin-stdin '" + iso.string() + "'",
                      pin + "\n");
    // An ASSERT cannot be used here: it returns without a value, and this function has to return a
    // path.
    EXPECT_EQ(created.status, 0) << created.err;
    return iso;
  }

  // With scanning off, the pseudo drive is the only recorder and no real hardware is touched. The
  // folder is merely put in front, so the drive text can carry options, as in
  // "small.img;sectors=1000". The text must parse, as the result is dereferenced unchecked.
  BurnSettings settings(const std::string& drive) {
    BurnSettings s;
    s.config.scanOpticalDrives = false;
    s.config.pseudoDrives.push_back(*burning::parsePseudoDrive((folder / drive).string()));
    return s;
  }

  // Buttons are found by object name, which is the decimal id: 1158 looks for "1158". A disabled
  // button ignores the click, which is why steps first wait until Next is enabled.
  static void click(BurnWizard& wizard, int id) {
    QTest::mouseClick(wizard.findChild<QPushButton*>(QString::number(id)), Qt::LeftButton);
  }

  // Runs the wizard; `steps` clicks through it. Each status the Writing page shows is recorded,
  // and the cancel question is answered with Yes.
  void run(BurnWizard& wizard, const std::function<void()>& steps) {
    // The question is a modal box, so the step that opened it cannot answer it. This timer also
    // fires while the box is up, notes its text and presses Yes.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        questions << box->text();
        box->button(QMessageBox::Yes)->click();
      }
    });
    watcher.start(20);
    QObject::connect(&wizard, &BurnWizard::writingStatusShown, [&](const QString& status) { statuses << status; });
    // The zero delay puts the steps inside the modal loop that wizard.run starts below. A failing
    // ASSERT leaves only the steps function, so done(0) is still reached, and the test goes on
    // with the checks after run.
    QTimer::singleShot(0, &wizard, [&] {
      steps();
      wizard.done(0);
    });
    // Upper limit for a run that hangs. The wizard is the context object, so a shot still pending
    // when it is destroyed is dropped.
    QTimer::singleShot(120000, &wizard, [&] { wizard.done(-99); });
    wizard.run(nullptr);
  }

  // One control device for the whole test program: the driver keeps the secure channel's session
  // only while the process has a device open, and the channel agrees its key once per process.
  static client::ControlDevice& controlDevice() {
    static client::ControlDevice* device = [] {
      // The host is needed here already: the `control` member is initialized before the fixture's
      // constructor body, where the other call stands.
      RealHost::instance();
      auto* d = new client::ControlDevice;
      d->open();
      return d;
    }();
    return *device;
  }

  ui::FontCache fonts;
  client::ControlDevice& control = controlDevice();
  fs::path folder;
  Outcome created;
  QStringList statuses, questions;
  QString errorText;
};

TEST_F(BurnE2eTest, AnOpenIsoStorageIsClosedBurnedAndOpensFromTheDisc) {
  const fs::path iso = createIso("4M", "2580");
  const fs::path drive = lineValue(created.out, "folder");
  ASSERT_FALSE(drive.empty()) << created.out;
  // Written into the open storage, so that the last check can find it again on the burned disc.
  std::ofstream(drive / "notes.txt") << "burned with the storage";
  // The storage must still be open at this point, or the closing step expected below would have
  // nothing to do.
  ASSERT_NE(control.findDiskByPath(iso.u16string()), client::kNoDisk);

  BurnWizard wizard(fonts, &control, settings("disc.img"));
  ASSERT_TRUE(wizard.build());
  wizard.setImage(QString::fromStdString(iso.string()));
  run(wizard, [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.button(WizardFrame::kNextButton)->isEnabled(); }, 3000));
    saveScreenshot(wizard, "burn-identify");
    click(wizard, 1158);
    EXPECT_EQ(wizard.currentPage(), wizard.writingPage());
    EXPECT_FALSE(wizard.button(WizardFrame::kBackButton)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.currentPage() == wizard.completePage(); }, 60000))
        << wizard.errorText().toStdString();
    saveScreenshot(wizard, "burn-complete");
    EXPECT_EQ(wizard.roundButton(WizardFrame::kNextButton).caption(), "Exit to Tray");
    ASSERT_TRUE(wizard.button(WizardFrame::kBackButton)->isVisible());
    // Goes back from the finished burn to the Identify page. The pseudo drive still holds the disc
    // just written, so the new check has to report it as used.
    click(wizard, 1159);
    EXPECT_EQ(wizard.currentPage(), wizard.identifyPage());
    EXPECT_TRUE(wizard.timerRunning());
    EXPECT_EQ(wizard.shownMessage(), "Inserted disc is not empty");
    saveScreenshot(wizard, "burn-identify-used-disc");
  });
  ASSERT_FALSE(statuses.isEmpty());
  EXPECT_EQ(statuses.front(), "Closing Quorvane device");
  // Either status will do, so the test does not depend on catching "Writing data" during a quick
  // write.
  EXPECT_TRUE(statuses.contains("Writing data") || statuses.contains("Completed")) << statuses.join('|').toStdString();
  EXPECT_EQ(control.findDiskByPath(iso.u16string()), client::kNoDisk);

  const std::string image = slurp(iso);
  EXPECT_EQ(fs::file_size(folder / "disc.img"), image.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, megabytes of binary
  // data, on a mismatch. The size check before it gives readable numbers.
  EXPECT_TRUE(slurp(folder / "disc.img") == image) << "the disc differs from the image";

  // The wrong PIN, one digit off, is tried first, while the disc is not yet open.
  const Outcome wrong = quorctl("open --pin-stdin '" + (folder / "disc.img").string() + "'", "2581\n");
  EXPECT_NE(wrong.status, 0);
  const Outcome opened = quorctl("open --pin-stdin '" + (folder / "disc.img").string() + "'", "2580\n");
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(slurp(fs::path(lineValue(opened.out, "folder")) / "notes.txt"), "burned with the storage");
}

TEST_F(BurnE2eTest, AWriteCancelledInTheMiddleEndsOnTheErrorPage) {
  const fs::path iso = createIso("160M", "77");
  // Closes the storage in advance, so this run deals with an image that is no longer in use.
  ASSERT_EQ(quorctl("remove --all").status, 0);
  BurnWizard wizard(fonts, &control, settings("disc.img"));
  ASSERT_TRUE(wizard.build());
  wizard.setImage(QString::fromStdString(iso.string()));
  run(wizard, [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.button(WizardFrame::kNextButton)->isEnabled(); }, 3000));
    click(wizard, 1158);
    // Cancelled once a twentieth of the sectors have reached the disc.
    const auto* bar = wizard.writingPage()->findChild<QProgressBar*>("1018");
    // Multiplying avoids the rounding of an integer division: with a maximum of 1000, the first
    // value that passes is 51. The 160M image leaves plenty to write after that, so the cancel
    // arrives in mid-write.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() * 20 > bar->maximum(); }, 30000));
    saveScreenshot(wizard, "burn-writing");
    click(wizard, 1104);
    EXPECT_EQ(static_cast<QLabel*>(wizard.writingPage()->control(1182))->text(), "Burning is being cancelled");
    EXPECT_FALSE(wizard.button(WizardFrame::kCancelButton)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.currentPage() == wizard.errorPage(); }, 30000));
    saveScreenshot(wizard, "burn-cancelled");
  });
  // Comparing the whole list also proves that the question was asked exactly once.
  EXPECT_EQ(questions, QStringList{"Are you sure you wish to cancel the set up of your new Quorvane Zudedud Vidavez?"});
  EXPECT_EQ(wizard.errorText().toStdString(),
            "An error occur while processing 'Quorvane Zudedud Vidavez - Writing CD/DVD' step.\n\n\nThe request was "
            "cancelled");
  EXPECT_LT(fs::file_size(folder / "disc.img"), fs::file_size(iso));
  // An override cursor left behind would stay on the whole application after the wizard has gone.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // The half-written disc is a used disc, not a finished one nor a blank one.
  BurnWizard again(fonts, &control, settings("disc.img"));
  ASSERT_TRUE(again.build());
  again.setImage(QString::fromStdString(iso.string()));
  run(again, [&] { EXPECT_EQ(again.shownMessage(), "Inserted disc is not empty"); });
}

TEST_F(BurnE2eTest, AnImageLargerThanTheDiscIsRefused) {
  const fs::path iso = createIso("3M", "12");
  // At 2048 bytes each, 1000 sectors hold 2,048,000 bytes, too few for the 3M image. Next is
  // enabled all the same, so the refusal comes only after the click, on the Error page.
  BurnWizard wizard(fonts, &control, settings("small.img;sectors=1000"));
  ASSERT_TRUE(wizard.build());
  wizard.setImage(QString::fromStdString(iso.string()));
  run(wizard, [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.button(WizardFrame::kNextButton)->isEnabled(); }, 3000));
    click(wizard, 1158);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.currentPage() == wizard.errorPage(); }, 30000));
  });
  EXPECT_TRUE(
      wizard.errorText().endsWith("\n\n\nThe provided stream to write is too large for the currently inserted media"))
      << wizard.errorText().toStdString() << statuses.join('|').toStdString();
  // The refusal has to come before anything is written: the pseudo drive's file must not even have
  // been created.
  EXPECT_FALSE(fs::exists(folder / "small.img"));
}

// The desktop program's wizard kind 3, as the manager's Burn entry starts it in a child, with the
// pseudo drive taken from the user's settings.
TEST_F(BurnE2eTest, TheDesktopProgramRunsItAsWizardKindThreeWithTheUsersPseudoDrives) {
  test::prepareDesktopEnvironment(platform::moduleDirectory());
  const fs::path iso = createIso("3M", "31");
  client::RegistryKey user(client::kUserSettingsKey, false, true);
  user.writeMultiString(u"BurnTargets",
                        {platform::utf8ToUtf16((folder / "desk.img").string() + ";medium=2;profiles=0x09")});
  user.writeDword(u"ScanOpticalDrives", 0);

  DesktopApplication app({u"-hidegui"});
  // Stops the test here if the kind is not registered; at() further down would throw instead.
  ASSERT_NE(wizardKinds().count(kWizardBurn), 0u);
  BurnWizard* shown = nullptr;
  // The wizard is created inside the call below, which returns only after it has closed. The timer
  // therefore looks for it as the active modal widget and acts on whatever page it finds at each
  // tick.
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* wizard = qobject_cast<BurnWizard*>(QApplication::activeModalWidget());
    if (!wizard) return;
    // Connects on the first sighting only, since a connection per tick would record each status
    // many times. Afterwards the pointer is only compared with null, never followed.
    if (!shown) {
      shown = wizard;
      QObject::connect(wizard, &BurnWizard::writingStatusShown, [&](const QString& status) { statuses << status; });
    }
    if (wizard->currentPage() == wizard->identifyPage() && wizard->button(WizardFrame::kNextButton)->isEnabled())
      click(*wizard, 1158);
    if (wizard->currentPage() == wizard->completePage() || wizard->currentPage() == wizard->errorPage()) {
      // Copied while the wizard is certain to exist; the check runs after the call has returned.
      errorText = wizard->errorText();
      click(*wizard, 1158);  // Exit to Tray
    }
  });
  driver.start(20);
  QTimer::singleShot(60000, [&] {
    if (auto* wizard = QApplication::activeModalWidget()) static_cast<QDialog*>(wizard)->done(-99);
  });
  const WizardOutcome outcome = wizardKinds().at(kWizardBurn)(app, {u"3", iso.u16string()});
  EXPECT_EQ(outcome, WizardOutcome::Closed);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(errorText, "");
  EXPECT_EQ(statuses.front(), "Closing Quorvane device");
  EXPECT_TRUE(slurp(folder / "desk.img") == slurp(iso));
  // These are stored user settings, which BurnWizard::readSettings would otherwise pick up in
  // later tests.
  user.deleteValue(u"BurnTargets");
  user.deleteValue(u"ScanOpticalDrives");
}

TEST_F(BurnE2eTest, QuorctlKeepsThePseudoDrivesTheWizardOffers) {
  const std::string disc = (folder / "cd.img").string();
  // The exact comparisons below need an empty list to start from.
  ASSERT_EQ(quorctl("burn-drives --clear").status, 0);
  const Outcome added = quorctl("burn-drives --add '" + disc + ";medium=2;sectors=359847'");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, disc + ";medium=2;sectors=359847\n");
  EXPECT_EQ(quorctl("burn-drives --add 'x.img;speed=4'").status, 2);
  // The same output as after the first add shows that the refused drive, with its unknown option,
  // left the list unchanged.
  EXPECT_EQ(quorctl("burn-drives").out, added.out);

  const BurnSettings settings = BurnWizard::readSettings();
  ASSERT_EQ(settings.config.pseudoDrives.size(), 1u);
  // The target comes back without its options, which are split off into the media type and the
  // sector count.
  EXPECT_EQ(settings.config.pseudoDrives[0].target, disc);
  EXPECT_EQ(settings.config.pseudoDrives[0].mediaType, 2);
  EXPECT_EQ(settings.config.pseudoDrives[0].sectors, 359847);
  ASSERT_EQ(quorctl("burn-drives --clear").status, 0);
  EXPECT_TRUE(BurnWizard::readSettings().config.pseudoDrives.empty());
}

// The two messages that end the wizard before it is shown, as pictures (screenshot runs only).
TEST_F(BurnE2eTest, MessagesWhenBurningIsImpossible) {
  if (qEnvironmentVariableIsEmpty("QUOR_BURN_SCREENSHOTS")) GTEST_SKIP() << "pictures only";
  // Takes a picture of the message in place of the normal display. The message arrives during
  // build(), so the name has to be set before that call.
  struct Shooting : BurnWizard {
    using BurnWizard::BurnWizard;
    QString name;
    void showLinkMessage(QWidget*, const QString& caption, const QString& html) override {
      const auto dialog = linkMessage(caption, html);
      dialog->createModeless(nullptr, true);
      saveScreenshot(*dialog, name);
    }
  };
  BurnSettings none;
  none.config.scanOpticalDrives = false;
  Shooting noRecorders(fonts, &control, none);
  noRecorders.name = "burn-no-recorders";
  EXPECT_FALSE(noRecorders.build());
  BurnSettings missing = none;
  missing.config.library = "libquor-missing-burn.so.4";
  Shooting noLibrary(fonts, &control, missing);
  noLibrary.name = "burn-no-library";
  EXPECT_FALSE(noLibrary.build());
}

}  // namespace
}  // namespace quor::app
