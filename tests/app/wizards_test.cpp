// The create and open wizards page by page against a real driver host: offscreen windows, real
// files, the real keypad clicked; message boxes and file dialogs are answered by the test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../client/real_host.h"
#include "offscreen_application.h"
#include "app/creation_task.h"
#include "app/gui/create_wizard.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/keypad_dialog.h"
#include "app/gui/open_wizard.h"
#include "app/gui/step_header.h"
#include "app/gui/vidavez_list.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/files.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "ui/font_cache.h"

namespace quor::app {
namespace {

using client::test::RealHost;
namespace fs = std::filesystem;

QApplication& application() { return test::offscreenApplication(); }

client::ControlDevice& control() {
  RealHost::instance();
  static client::ControlDevice device;
  if (!device.isOpen()) device.open();
  return device;
}

std::u16string wide(const fs::path& path) { return platform::utf8ToUtf16(path.string()); }

// Clicks digit keys on whatever keypad is up, then OK; a keypad the script leaves open is closed.
void clickKeys(KeypadDialog& keypad, const std::vector<int>& keys) {
  for (int k : keys)
    QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + k)), Qt::LeftButton);
  QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + KeypadDialog::kOkKey)),
                    Qt::LeftButton);
}

// Runs `steps` once a modal keypad is up.
void whenKeypadShows(const std::function<void(KeypadDialog&)>& steps) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, steps] {
    auto* keypad = qobject_cast<KeypadDialog*>(QApplication::activeModalWidget());
    if (!keypad) return;
    poll->stop();
    poll->deleteLater();
    steps(*keypad);
    if (keypad->isVisible()) keypad->closeWith(0);
  });
  poll->start(20);
}

// The open flow's windows: the real keypad, clicked by a script; notifications recorded.
class RecordingOpenUi : public OpenUi {
 public:
  explicit RecordingOpenUi(ui::FontCache& fonts) : fonts_(fonts) {}
  void showError(const std::u16string& text) override { errors.push_back(platform::utf16ToUtf8(text)); }
  bool runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                 const std::string& prompt, PinValidator& validator) override {
    KeypadDialog keypad(fonts_);
    keypad.setLayout(layout);
    keypad.setName(QString::fromStdU16String(name));
    keypad.setLocation(QString::fromStdU16String(location));
    keypad.setPrompt(prompt);
    keypad.setValidator(&validator);
    whenKeypadShows([this](KeypadDialog& shown) { clickKeys(shown, pin); });
    return keypad.run(nullptr) == 1;
  }
  void driveArrived(char16_t letter, bool readOnly) override {
    arrived = letter;
    arrivedReadOnly = readOnly;
  }

  std::vector<int> pin;
  std::vector<std::string> errors;
  char16_t arrived = 0;
  bool arrivedReadOnly = false;

 private:
  ui::FontCache& fonts_;
};

struct QuietSink : ProgressSink {
  void begin(std::uint64_t, std::uint32_t) override {}
  void progress(std::uint64_t) override {}
  void done(bool ok, const std::u16string&) override { success = ok; }
  bool cancelled() override { return false; }
  bool confirm(const std::u16string&, const std::u16string&) override { return false; }
  bool success = false;
};

// A 4 MiB storage made on the disk, which stays open with it.
void createVidavez(client::DiskDevice& disk, const fs::path& file, const char* password, const std::u16string& name) {
  QuietSink sink;
  VolumeFileTask task(sink, disk, password, wide(file), 4 << 20, name);
  task.join();
  ASSERT_TRUE(sink.success);
}

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
    control().removeAllDisks();
    documents = RealHost::instance().scratch() / ("documents-" + std::to_string(++counter));
    program = RealHost::instance().scratch() / "program";
    fs::create_directories(documents);
    fs::create_directories(program);
    env.documentsFolder = wide(documents);
    env.programFolder = wide(program);
    env.option = [this](int id) { return id == client::kOptionInstallTravelMode ? travelerOption : false; };
    env.askYesNo = [this](QWidget*, const QString& caption, const QString& text) {
      questions.push_back(caption + ": " + text);
      if (onQuestion) onQuestion();
      const bool answer = answers.empty() ? false : answers.front();
      if (!answers.empty()) answers.pop_front();
      return answer;
    };
    env.showError = [this](QWidget*, const QString& text) { errors.push_back(text); };
    env.saveFile = [this](QWidget*, const QString&, const QString&, const QString&) { return chosenFile; };
    // The dialog's confirmations, one file after another, until one is accepted.
    env.openFile = [this](QWidget*, const QString&, const std::function<bool(const QString&)>& acceptable) {
      while (!filesToOpen.empty()) {
        const QString next = filesToOpen.front();
        filesToOpen.pop_front();
        if (acceptable(next)) return next;
      }
      return QString();
    };
    recent.load();
    for (const auto& item : std::vector<std::u16string>(recent.items())) recent.remove(item);
  }
  void TearDown() override { control().removeAllDisks(); }

  template <typename T>
  T* find(QWidget& root, int id) {
    return root.findChild<T*>(QString::number(id));
  }
  void click(WizardFrame& frame, int id) { QTest::mouseClick(find<QPushButton>(frame, id), Qt::LeftButton); }
  bool nextEnabled(WizardFrame& frame) { return frame.button(WizardFrame::kNextButton)->isEnabled(); }
  // Runs the wizard modally; `steps` drives it and must close it.
  int run(WizardFrame& frame, const std::function<void()>& steps) {
    QTimer::singleShot(0, &frame, steps);
    QTimer::singleShot(60000, &frame, [&] { frame.done(-99); });
    return frame.run(nullptr);
  }
  // Saves a picture of the frame when QUOR_SCREENSHOTS names a folder.
  void shoot(WizardFrame& frame, const QString& name) {
    const QString folder = qEnvironmentVariable("QUOR_SCREENSHOTS");
    if (!folder.isEmpty()) frame.grab().save(folder + "/" + name + ".png");
  }
  // Waits for the creation to end (or a minute to pass).
  bool waitForCreation(QSignalSpy& finished) { return finished.count() > 0 || finished.wait(60000); }

  // From Identify to Location with a type, for a volume file in the documents folder.
  void toLocation(CreateWizard& wizard, int type) {
    find<QRadioButton>(wizard, type)->click();
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kLocation));
  }

  ui::FontCache fonts;
  RecordingOpenUi openUi{fonts};
  client::RecentList recent{client::kRecentItemsMaximum, client::kUserSettingsKey, u"RecentItems"};
  WizardEnvironment env{fonts, control(), openUi, recent, {}, {}, {}, {}, {}, {}, {}, {}};
  fs::path documents, program;
  bool travelerOption = true;
  std::deque<bool> answers;
  std::function<void()> onQuestion;
  QStringList questions, errors;
  QString chosenFile;
  std::deque<QString> filesToOpen;
  static inline int counter = 0;
};

TEST(StepHeaderTest, PicturesSpreadAcrossTheStripWithEqualGaps) {
  const struct {
    int width;
    std::array<int, 6> lefts;
  } cases[] = {
      {568, {0, 99, 198, 297, 396, 495}}, {432, {0, 72, 144, 216, 288, 360}}, {1136, {0, 212, 424, 636, 848, 1060}}};
  for (const auto& c : cases) EXPECT_EQ(StepHeader::pictureLefts(c.width), c.lefts) << c.width;
  EXPECT_EQ(StepHeader::bitmapOf(3, true), 187);
  EXPECT_EQ(StepHeader::bitmapOf(3, false), 185);
}

TEST(CreateWizardNameTest, DefaultNameIsMonthDayYearHourMinuteInCapitals) {
  const struct {
    QDateTime time;
    const char* name;
  } cases[] = {{QDateTime(QDate(2026, 12, 14), QTime(7, 5)), "DEC14260705"},
               {QDateTime(QDate(2025, 3, 3), QTime(23, 59)), "MAR03252359"}};
  for (const auto& c : cases) EXPECT_EQ(CreateWizard::defaultName(c.time), QString::fromLatin1(c.name));
}

TEST_F(WizardTest, IdentifyChecksTheWholeDeviceTypeProposesANameAndNeedsOne) {
  CreateWizard wizard(env);
  run(wizard, [&] {
    shoot(wizard, "create-1-identify");
    EXPECT_TRUE(find<QRadioButton>(wizard, 1121)->isChecked());
    EXPECT_EQ(wizard.type(), CreateWizard::kEntireDevice);
    auto* name = find<QLineEdit>(*wizard.page(CreateWizard::kIdentify), 1125);
    EXPECT_EQ(name->text().size(), 11);
    EXPECT_EQ(name->selectedText(), name->text());
    EXPECT_EQ(wizard.mode(), 0);
    EXPECT_EQ(wizard.stepHeader(CreateWizard::kIdentify)->currentStep(), 0);
    EXPECT_TRUE(nextEnabled(wizard));
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_FALSE(nextEnabled(wizard));
    QTest::keyClicks(name, "Box 7");
    EXPECT_TRUE(nextEnabled(wizard));
    EXPECT_EQ(wizard.name(), u"Box 7");
    // Without the traveler program beside the program, no ISO image and the reason says why.
    EXPECT_FALSE(find<QRadioButton>(wizard, 1124)->isEnabled());
    EXPECT_TRUE(wizard.findChild<QLabel*>("travelerNote")->text().contains("not installed"));
    wizard.closeWith(0);
  });
}

TEST_F(WizardTest, LocationProposesADocumentsFileAndWarnsAboutWhatIsThere) {
  fs::create_directories(documents / "folder.vol");
  const fs::path existing = RealHost::instance().makeFile("existing.vol", 65536);
  // An open storage.
  const fs::path online = RealHost::instance().scratch() / "online.vol";
  client::DiskDevice holder(control().createDisk());
  createVidavez(holder, online, "a1", u"Online");

  CreateWizard wizard(env);
  run(wizard, [&] {
    toLocation(wizard, 1123);
    shoot(wizard, "create-2-location");
    auto* edit = find<QLineEdit>(wizard, 1133);
    auto* warning = find<QLabel>(*wizard.page(CreateWizard::kLocation), 1136);
    EXPECT_EQ(edit->text().toStdU16String(), wide(documents) + u"/" + wizard.name() + u".vol");
    EXPECT_FALSE(warning->isVisible());
    EXPECT_TRUE(nextEnabled(wizard));
    const struct {
      fs::path path;
      const char* start;  // of the warning; empty: none
      bool next;
    } cases[] = {{existing, "Specified file exists\n\n", true},
                 {documents / "folder.vol", "", false},
                 {online, "Specified location is already used as Quorvane Zudedud Vidavez \n\n", false},
                 {documents / "new.vol", "", true}};
    for (const auto& c : cases) {
      edit->setText(QString::fromStdString(c.path.string()));
      EXPECT_EQ(warning->isVisible(), *c.start != 0) << c.path;
      if (*c.start) {
        EXPECT_TRUE(warning->text().startsWith(QString::fromLatin1(c.start))) << warning->text().toStdString();
      }
      EXPECT_EQ(nextEnabled(wizard), c.next) << c.path;
    }
    edit->setText(QString::fromStdString(existing.string()));
    shoot(wizard, "create-2-location-warning");

    // A relative name goes into the documents folder, unless the two are too long together.
    edit->setText(QString(300, 'x'));
    click(wizard, 1158);
    EXPECT_EQ(errors, QStringList{"Relative path is too long"});
    EXPECT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kLocation));
    edit->setText("relative.vol");
    click(wizard, 1158);
    EXPECT_EQ(wizard.location(), wide(documents / "relative.vol"));
    EXPECT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
    wizard.closeWith(0);
  });
}

// A tmpfs of its own size for the size page's limits (tmpfs takes no space until written).
class SizedFolder {
 public:
  SizedFolder(const fs::path& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SizedFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(WizardTest, SizeChoicesFollowTheSpaceAtTheLocation) {
  SizedFolder small(RealHost::instance().scratch() / "600m", "600m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  CreateWizard wizard(env);
  run(wizard, [&] {
    toLocation(wizard, 1123);
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
    // The first choice and MB start checked; the documents disk has room for 10 GB.
    EXPECT_TRUE(find<QRadioButton>(wizard, 1090)->isChecked());
    EXPECT_TRUE(find<QRadioButton>(wizard, 1017)->isChecked());
    auto* edit = find<QLineEdit>(*wizard.page(CreateWizard::kSelectSize), 1100);
    EXPECT_FALSE(edit->isEnabled());
    ASSERT_TRUE(find<QRadioButton>(wizard, 1096)->isEnabled()) << "the scratch disk needs 10 GB free";
    find<QRadioButton>(wizard, 1096)->click();
    click(wizard, 1159);

    // 600 MiB free: 10, 100 and 500 MB; the 10 GB chosen before falls back to 500 MB.
    find<QLineEdit>(wizard, 1133)
        ->setText(QString::fromStdString((RealHost::instance().scratch() / "600m/v.vol").string()));
    click(wizard, 1158);
    shoot(wizard, "create-3-size");
    EXPECT_EQ(wizard.maxSize(), std::uint64_t{600} << 20);
    EXPECT_EQ(find<QLabel>(wizard, 1126)->text(), "600 Mb");
    for (int id : {1090, 1091, 1092}) EXPECT_TRUE(find<QRadioButton>(wizard, id)->isEnabled()) << id;
    for (int id : {1093, 1094, 1095, 1096}) EXPECT_FALSE(find<QRadioButton>(wizard, id)->isEnabled()) << id;
    EXPECT_TRUE(find<QRadioButton>(wizard, 1092)->isChecked());
    EXPECT_FALSE(find<QRadioButton>(wizard, 1098)->isVisible());

    // "Other": a number, a unit, and the maximum typed as shown.
    find<QRadioButton>(wizard, 1097)->click();
    EXPECT_TRUE(edit->isEnabled());
    const struct {
      const char* text;
      int unit;
      std::uint64_t bytes;
      bool next;
    } cases[] = {{"1.5", 1016, 1610612736ull, false},  // above the 600 MiB free
                 {"1", 1017, 1048576ull, false},       // below 2 MiB
                 {"250.5", 1017, 262668288ull, true},
                 {"600", 1017, std::uint64_t{600} << 20, true},
                 {"", 1017, 0, false}};
    for (const auto& c : cases) {
      find<QRadioButton>(wizard, c.unit)->click();
      edit->clear();
      QTest::keyClicks(edit, c.text);
      EXPECT_EQ(wizard.sizeFromControls(), c.bytes) << c.text;
      EXPECT_EQ(nextEnabled(wizard), c.next) << c.text;
    }
    edit->clear();
    QTest::keyClicks(edit, "1a.2.3");
    EXPECT_EQ(edit->text(), "1.23");
    wizard.closeWith(0);
  });
}

// The size page decides on entry and again at Next, whatever state the page before left Next in:
// a size above the space, an empty "Other" where no choice fits, and one below the minimum.
TEST_F(WizardTest, TheSizePageRefusesOnEntryAndAtNextWhatItsRulesRefuse) {
  SizedFolder eight(RealHost::instance().scratch() / "8m", "8m");
  SizedFolder one(RealHost::instance().scratch() / "1m", "1m");
  if (!eight.mounted() || !one.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  const struct {
    const char* folder;
    const char* other;  // typed into "Other" in MB; null: nothing typed
  } cases[] = {{"8m", "20"}, {"8m", "1"}, {"1m", nullptr}};
  CreateWizard wizard(env);
  run(wizard, [&] {
    toLocation(wizard, 1123);
    for (const auto& c : cases) {
      find<QLineEdit>(wizard, 1133)
          ->setText(QString::fromStdString((RealHost::instance().scratch() / c.folder / "v.vol").string()));
      click(wizard, 1158);
      ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize)) << c.folder;
      auto* other = find<QRadioButton>(wizard, 1097);
      if (c.other != nullptr) {
        other->click();
        find<QRadioButton>(wizard, 1017)->click();
        auto* edit = find<QLineEdit>(*wizard.page(CreateWizard::kSelectSize), 1100);
        edit->clear();
        QTest::keyClicks(edit, c.other);
      }
      EXPECT_TRUE(other->isChecked()) << c.folder;
      EXPECT_FALSE(nextEnabled(wizard)) << c.folder << " " << (c.other ? c.other : "");
      // Back and Next again: the page is entered with Next as the location page left it.
      click(wizard, 1159);
      ASSERT_TRUE(nextEnabled(wizard));
      click(wizard, 1158);
      ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
      EXPECT_FALSE(nextEnabled(wizard)) << c.folder << " " << (c.other ? c.other : "");
      EXPECT_EQ(wizard.page(CreateWizard::kSelectSize)->nextPage(), -1) << c.folder;
      click(wizard, 1159);
    }
    wizard.closeWith(0);
  });
}

// A question of the task ("Disk is Full") while the GUI thread stops the task and waits for it to
// end (Cancel answered Yes, the window closing): the question is answered No instead of both
// waiting for each other, and it never shows afterwards.
TEST_F(WizardTest, AQuestionOfTheTaskDoesNotHoldAStop) {
  CreateWizard wizard(env);
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
  std::thread task([&] { answer.set_value(wizard.confirm(kDiskFullQuestion, kDiskFullCaption)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wizard.stopTask();
  // As a task's join does, the GUI thread waits without serving its queue.
  const bool ended = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) {
    task.detach();
    FAIL() << "the task's question and the stop wait for each other";
  }
  task.join();
  EXPECT_FALSE(answered.get());
  QApplication::processEvents();
  EXPECT_TRUE(questions.isEmpty());
}

// The wizards' recent items and options go to the test's own settings, never the person's.
TEST_F(WizardTest, SettingsStayInTheTestsOwnFolder) {
  const passwd* person = ::getpwuid(::geteuid());
  ASSERT_NE(person, nullptr);
  const std::string realConfig = std::string(person->pw_dir) + "/.config";
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(variable);
    ASSERT_NE(value, nullptr) << variable;
    EXPECT_NE(std::string(value).rfind(person->pw_dir, 0), 0u) << variable << "=" << value;
  }
  EXPECT_NE(platform::userStateDirectory().rfind(realConfig, 0), 0u) << platform::userStateDirectory();
}

TEST_F(WizardTest, AnIsoImageIsLimitedTo4GiBAndOffersBothDiscs) {
  // A traveler of 3 MiB, which the size page counts against the image.
  const std::uint64_t travelerBytes = 3u << 20;
  std::ofstream(program / "quortravel", std::ios::binary) << std::string(travelerBytes, 't');
  CreateWizard wizard(env);
  run(wizard, [&] {
    toLocation(wizard, 1124);
    EXPECT_TRUE(find<QLineEdit>(wizard, 1133)->text().endsWith(".iso"));
    click(wizard, 1158);
    EXPECT_EQ(wizard.maxSize(), std::uint64_t{4} << 30);
    for (int id : {1098, 1099}) {
      EXPECT_TRUE(find<QRadioButton>(wizard, id)->isVisible()) << id;
      EXPECT_TRUE(find<QRadioButton>(wizard, id)->isEnabled()) << id;
    }
    EXPECT_TRUE(find<QRadioButton>(wizard, 1098)->isChecked());
    EXPECT_FALSE(find<QRadioButton>(wizard, 1090)->isVisible());

    // The page says what the traveler takes and the smallest image, and "Other" holds to it.
    const QString note = QString::fromStdU16String(isoSizeNote(travelerBytes));
    bool noteShown = false;
    for (QLabel* label : wizard.page(CreateWizard::kSelectSize)->findChildren<QLabel*>()) {
      noteShown = noteShown || (label->isVisible() && label->text() == note);
    }
    EXPECT_TRUE(noteShown) << note.toStdString();
    find<QRadioButton>(wizard, 1097)->click();
    find<QRadioButton>(wizard, 1017)->click();
    auto* edit = find<QLineEdit>(*wizard.page(CreateWizard::kSelectSize), 1100);
    const double smallestMb = static_cast<double>(smallestIsoImageSize(travelerBytes)) / 1048576.0;
    for (const auto& [mb, next] : {std::pair{smallestMb - 0.5, false}, std::pair{smallestMb + 0.01, true}}) {
      edit->clear();
      QTest::keyClicks(edit, QString::number(mb, 'f', 2));
      EXPECT_EQ(nextEnabled(wizard), next) << mb;
    }
    wizard.closeWith(0);
  });
  fs::remove(program / "quortravel");
}

// The reader of a disk's decrypted sectors into a file that fsck.fat checks.
void expectCleanFat(std::uint64_t number, const fs::path& image) {
  client::DiskDevice disk(number);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(disk.partitionLength()));
  ASSERT_TRUE(disk.handle().read(0, data).succeeded());
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(std::system(("fsck.fat -n '" + image.string() + "' > /dev/null 2>&1").c_str()), 0);
}

// Name, a volume file of 10 MB, the PIN on the keypad twice (two layouts), summary, creation, and
// the drive it ends open on.
TEST_F(WizardTest, AVolumeFileIsCreatedThroughEveryPageAndLeftOpen) {
  // No icon file beside the program (a build tree has none): the drive gets the program's own.
  fs::remove(program / "quorvane.ico");
  const fs::path file = documents / "Trip.vol";
  CreateWizard wizard(env);
  QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
  KeypadLayout firstLayout, secondLayout;
  const int result = run(wizard, [&] {
    auto* name = find<QLineEdit>(*wizard.page(CreateWizard::kIdentify), 1125);
    name->selectAll();
    QTest::keyClicks(name, "Trip");
    toLocation(wizard, 1123);
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kEnterPin));
    shoot(wizard, "create-4-pin");
    EXPECT_FALSE(nextEnabled(wizard));
    whenKeypadShows([&](KeypadDialog& keypad) {
      firstLayout = keypad.layout();
      clickKeys(keypad, {1, 2, 3, 4});
      EXPECT_EQ(keypad.display()->prompt().toStdString(), kReEnterPinText);
      secondLayout = keypad.layout();
      clickKeys(keypad, {1, 2, 3, 4});
    });
    click(wizard, 1120);
    EXPECT_TRUE(wizard.hasPassword());
    EXPECT_TRUE(nextEnabled(wizard));
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSummary));
    shoot(wizard, "create-5-summary");
    EXPECT_EQ(find<QLineEdit>(*wizard.page(CreateWizard::kSummary), 1125)->text(), "Trip");
    EXPECT_EQ(find<QLineEdit>(wizard, 1129)->text(), "Part of a Hard Disk");
    EXPECT_EQ(find<QLineEdit>(wizard, 1128)->text().toStdString(), file.string());
    EXPECT_EQ(find<QLineEdit>(*wizard.page(CreateWizard::kSummary), 1100)->text(), "10 Mb");
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kCreateDisk));
    EXPECT_FALSE(nextEnabled(wizard));
    EXPECT_FALSE(wizard.button(WizardFrame::kBackButton)->isEnabled());
    shoot(wizard, "create-6-create-disk");
    ASSERT_TRUE(waitForCreation(finished));
    EXPECT_EQ(finished.front().front().toBool(), true) << wizard.errorText().toStdString();
    QTest::qWait(50);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kCongratulations));
    shoot(wizard, "create-7-congratulations");
    EXPECT_EQ(find<QLabel>(wizard, 1019)->text(), "100");
    EXPECT_EQ(wizard.mode(), 2);
    EXPECT_EQ(wizard.stepHeader(CreateWizard::kCongratulations)->currentStep(), 5);
    EXPECT_EQ(
        find<QLabel>(wizard, 1164)->text(),
        QStringLiteral("Your Quorvane Zudedud Vidavez is avaliable on drive ") + QChar(wizard.driveLetter()) + ":");
    // The letter's folder, where the files are on this system.
    const QString folder = wizard.findChild<QLabel*>("driveFolder")->text();
    EXPECT_TRUE(folder.startsWith("Folder: /")) << folder.toStdString();
    EXPECT_TRUE(fs::is_directory(folder.mid(8).toStdString())) << folder.toStdString();
    click(wizard, 1158);
  });
  EXPECT_EQ(result, WizardFrame::kResultExitToTray);
  EXPECT_NE(firstLayout.layoutText(), secondLayout.layoutText());
  EXPECT_EQ(fs::file_size(file), 10u << 20);
  ASSERT_NE(wizard.driveLetter(), 0);
  EXPECT_EQ(openUi.arrived, wizard.driveLetter());
  const std::uint64_t disk = control().findDiskByPath(wide(file));
  ASSERT_NE(disk, client::kNoDisk);
  EXPECT_EQ(control().findDiskByDriveLetter(wizard.driveLetter()), disk);
  EXPECT_EQ(recent.load().front(), wide(file));
  // The drive shows the storage's icon and name.
  const std::string root = platform::localPath(std::u16string(1, wizard.driveLetter()) + u":\\");
  std::ifstream icon(fs::path(root) / "quorvane.ico", std::ios::binary);
  char header[4] = {1, 1, 1, 1};
  icon.read(header, 4);
  EXPECT_EQ(std::string(header, 4), std::string("\0\0\1\0", 4)) << "an icon file";
  std::ifstream autorun(fs::path(root) / "autorun.inf");
  const std::string text((std::istreambuf_iterator<char>(autorun)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("label=Trip"), std::string::npos) << text;
  control().removeAllDisks();
  // The storage opens again by the same keys on any layout.
  RecordingOpenUi keys(fonts);
  keys.pin = {1, 2, 3, 4};
  const OpenResult reopened = openVidavez(control(), keys, wide(file), 0, false);
  ASSERT_EQ(reopened.outcome, OpenResult::Opened) << (keys.errors.empty() ? "" : keys.errors.front());
  expectCleanFat(reopened.disk, RealHost::instance().scratch() / "trip.img");
}

// Cancel during the write: the question pauses the task; No resumes it, Yes stops it and the
// created disk goes; the partly written file stays.
TEST_F(WizardTest, CancelDuringCreationPausesAndNoResumesYesStops) {
  for (const bool yes : {false, true}) {
    const fs::path file = documents / (yes ? "stopped.vol" : "resumed.vol");
    CreateWizard wizard(env);
    QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
    std::uintmax_t atQuestion = 0, afterPause = 0;
    std::size_t disksDuringQuestion = 0;
    onQuestion = [&] {
      QTest::qWait(80);
      atQuestion = fs::file_size(file);
      disksDuringQuestion = control().listDisks().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      afterPause = fs::file_size(file);
    };
    answers = {yes};
    const int result = run(wizard, [&] {
      auto* name = find<QLineEdit>(*wizard.page(CreateWizard::kIdentify), 1125);
      name->selectAll();
      QTest::keyClicks(name, yes ? "stopped" : "resumed");
      toLocation(wizard, 1123);
      click(wizard, 1158);
      find<QRadioButton>(wizard, 1093)->click();
      click(wizard, 1158);
      whenKeypadShows([&](KeypadDialog& keypad) {
        clickKeys(keypad, {5, 5});
        clickKeys(keypad, {5, 5});
      });
      click(wizard, 1120);
      click(wizard, 1158);
      click(wizard, 1158);
      ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kCreateDisk));
      // Cancel once the file is being written.
      for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) < (4u << 20)); ++i) QTest::qWait(10);
      shoot(wizard, yes ? "create-6-create-disk-running" : "create-6-cancel");
      click(wizard, 1104);
      if (!yes) {
        ASSERT_TRUE(waitForCreation(finished));
        QTest::qWait(50);
        EXPECT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kCongratulations));
        click(wizard, 1158);
      }
    });
    ASSERT_EQ(questions.size(), 1) << yes;
    EXPECT_TRUE(questions.front().startsWith("Cancel?: Are you sure you wish to cancel")) << yes;
    questions.clear();
    EXPECT_EQ(atQuestion, afterPause) << "the file grew while the question showed";
    EXPECT_LT(atQuestion, std::uintmax_t{1} << 30);
    EXPECT_EQ(disksDuringQuestion, 1u);
    if (yes) {
      EXPECT_EQ(result, WizardFrame::kResultCancel);
      EXPECT_TRUE(control().listDisks().empty());
      EXPECT_EQ(finished.count(), 0);
      EXPECT_TRUE(fs::exists(file));
      EXPECT_LT(fs::file_size(file), std::uintmax_t{1} << 30);
    } else {
      EXPECT_EQ(result, WizardFrame::kResultExitToTray);
      EXPECT_EQ(fs::file_size(file), std::uintmax_t{1} << 30);
      EXPECT_NE(control().findDiskByPath(wide(file)), client::kNoDisk);
    }
    control().removeAllDisks();
    fs::remove(file);
  }
}

// Without a USB device the device kinds say so where the list would be, not just keep Next off.
TEST_F(WizardTest, WithoutAUsbDeviceTheLocationPageSaysWhy) {
  CreateWizard wizard(env);
  run(wizard, [&] {
    for (int type : {1121, 1122}) {
      toLocation(wizard, type);
      ASSERT_EQ(wizard.deviceList()->topLevelItemCount(), 0) << "a removable drive is defined already";
      EXPECT_TRUE(wizard.findChild<QLabel*>("noDevice")->isVisible()) << type;
      EXPECT_FALSE(wizard.deviceList()->isVisible()) << type;
      EXPECT_FALSE(nextEnabled(wizard)) << type;
      shoot(wizard, "create-2-location-no-device");
      click(wizard, 1159);
    }
    toLocation(wizard, 1123);
    EXPECT_FALSE(wizard.findChild<QLabel*>("noDevice")->isVisible());
    wizard.closeWith(0);
  });
}

// Part of a removable drive: the device list offers the drive, the volume file goes onto it.
TEST_F(WizardTest, PartOfARemovableDriveGoesOntoTheChosenDrive) {
  const fs::path image = RealHost::instance().makeFile("stick.img", 32 << 20);
  ASSERT_EQ(std::system(("mkfs.fat -n STICK '" + image.string() + "' > /dev/null").c_str()), 0);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('S', image));
  CreateWizard wizard(env);
  QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
  run(wizard, [&] {
    toLocation(wizard, 1122);
    shoot(wizard, "create-2-location-device");
    VidavezList* list = wizard.deviceList();
    EXPECT_FALSE(nextEnabled(wizard));
    ASSERT_TRUE(list->selectDrive(u"S:"));
    EXPECT_EQ(wizard.location(), u"S:");
    EXPECT_TRUE(nextEnabled(wizard));
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
    click(wizard, 1158);
    whenKeypadShows([&](KeypadDialog& keypad) {
      clickKeys(keypad, {0, 9});
      clickKeys(keypad, {0, 9});
    });
    click(wizard, 1120);
    click(wizard, 1158);
    EXPECT_EQ(find<QLineEdit>(wizard, 1128)->text(), "S:\\quorvane.vol");
    click(wizard, 1158);
    ASSERT_TRUE(waitForCreation(finished));
    EXPECT_TRUE(finished.front().front().toBool()) << wizard.errorText().toStdString();
    QTest::qWait(50);
    click(wizard, 1158);
  });
  EXPECT_NE(control().findDiskByPath(u"S:\\quorvane.vol"), client::kNoDisk);
  EXPECT_EQ(fs::file_size(platform::localPath(u"S:\\quorvane.vol")), 10u << 20);
}

// A whole device with the traveler software is emptied first; an entry that cannot go (a busy
// mount point) stops the creation on the error page, naming it, before the storage is made.
TEST_F(WizardTest, AWholeDeviceThatCannotBeEmptiedEndsOnTheErrorPage) {
  std::ofstream(program / "quortravel") << "traveler program fixture";
  const fs::path image = RealHost::instance().makeFile("whole.img", 32 << 20);
  ASSERT_EQ(std::system(("mkfs.fat -n WHOLE '" + image.string() + "' > /dev/null").c_str()), 0);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('W', image));
  const fs::path root = platform::localPath(u"W:\\");
  std::ofstream(root / "old-notes.txt") << "notes";
  SizedFolder busy(root / "busy", "1m");
  if (!busy.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  CreateWizard wizard(env);
  QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
  run(wizard, [&] {
    toLocation(wizard, 1121);
    ASSERT_TRUE(wizard.deviceList()->selectDrive(u"W:"));
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(CreateWizard::kSelectSize));
    click(wizard, 1158);
    whenKeypadShows([&](KeypadDialog& keypad) {
      clickKeys(keypad, {4, 2});
      clickKeys(keypad, {4, 2});
    });
    click(wizard, 1120);
    click(wizard, 1158);
    click(wizard, 1158);
    for (int i = 0; i < 500 && wizard.currentPage() != wizard.errorPage(); ++i) QTest::qWait(10);
    ASSERT_EQ(wizard.currentPage(), wizard.errorPage());
    EXPECT_TRUE(wizard.errorText().contains("Entire device cannot be cleaned. Check device status.\n\n" +
                                            QString::fromStdString((root / "busy").string()) + ": "))
        << wizard.errorText().toStdString();
    click(wizard, 1104);
  });
  EXPECT_EQ(finished.count(), 0);
  EXPECT_FALSE(fs::exists(root / "quorvane.vol"));
  EXPECT_FALSE(fs::exists(root / "quortravel.exe"));
  fs::remove(program / "quortravel");
}

TEST_F(WizardTest, AFailedCreationEndsOnTheErrorPageAndTheDiskGoesWithTheWizard) {
  {
    CreateWizard wizard(env);
    QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
    run(wizard, [&] {
      toLocation(wizard, 1123);
      click(wizard, 1158);
      click(wizard, 1158);
      whenKeypadShows([&](KeypadDialog& keypad) {
        clickKeys(keypad, {3});
        clickKeys(keypad, {3});
      });
      click(wizard, 1120);
      click(wizard, 1158);
      // The folder goes before the file is made.
      fs::remove_all(documents);
      click(wizard, 1158);
      ASSERT_TRUE(waitForCreation(finished));
      QTest::qWait(50);
      EXPECT_EQ(wizard.currentPage(), wizard.errorPage());
      shoot(wizard, "create-error");
      EXPECT_TRUE(wizard.errorText().startsWith(
          "An error occur while processing 'Quorvane Zudedud Vidavez - Create Disk' step.\n\n\n"))
          << wizard.errorText().toStdString();
      click(wizard, 1104);
    });
    EXPECT_EQ(control().listDisks().size(), 1u);
  }
  EXPECT_TRUE(control().listDisks().empty());
}

// A storage made beforehand, as a recent item: the open wizard lists it by name, opens it by its
// PIN on the letter chosen, read-only when asked, and names the drive.
TEST_F(WizardTest, OpenWizardListsRecentStoragesAndOpensTheChosenOne) {
  const fs::path file = RealHost::instance().scratch() / "recent.vol";
  const fs::path gone = RealHost::instance().scratch() / "gone.vol";
  const fs::path plain = RealHost::instance().makeFile("plain.bin", 1 << 20);
  {
    client::DiskDevice disk(control().createDisk());
    createVidavez(disk, file, "a7a7a1", u"Recent Box");
  }
  control().removeAllDisks();
  std::ofstream(gone) << "x";
  recent.add(wide(gone));
  recent.add(wide(file));
  fs::remove(gone);

  openUi.pin = {7, 7, 1};
  OpenWizard wizard(env);
  const int result = run(wizard, [&] {
    shoot(wizard, "open-1-choose");
    VidavezList* list = wizard.list();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Recent Box");
    EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), file.string());
    EXPECT_EQ(wizard.letterChoice()->itemText(0), "First Available");
    EXPECT_FALSE(nextEnabled(wizard));

    // "Other" refuses a file that is no storage and keeps asking.
    filesToOpen = {QString::fromStdString(plain.string())};
    click(wizard, 1009);
    EXPECT_EQ(errors, QStringList{"Not Quorvane Disk"});
    EXPECT_EQ(list->topLevelItemCount(), 1);

    ASSERT_TRUE(list->selectPath(wide(file)));
    EXPECT_TRUE(nextEnabled(wizard));
    const int q = wizard.letterChoice()->findText("Q:");
    ASSERT_GE(q, 0);
    wizard.letterChoice()->setCurrentIndex(q);
    wizard.readOnlyChoice()->setChecked(true);
    click(wizard, 1158);
    ASSERT_EQ(wizard.currentPage(), wizard.page(OpenWizard::kCongratulations));
    shoot(wizard, "open-2-congratulations");
    EXPECT_EQ(find<QLabel>(wizard, 1164)->text(), "Your Quorvane Zudedud Vidavez is avaliable on drive Q:");
    EXPECT_EQ(wizard.findChild<QLabel*>("driveFolder")->text(), driveFolderLine(u'Q'));
    click(wizard, 1158);
  });
  EXPECT_EQ(result, WizardFrame::kResultExitToTray);
  EXPECT_EQ(wizard.driveLetter(), u'Q');
  EXPECT_EQ(openUi.arrived, u'Q');
  EXPECT_TRUE(openUi.arrivedReadOnly);
  const std::uint64_t disk = control().findDiskByDriveLetter(u'Q');
  ASSERT_NE(disk, client::kNoDisk);
  client::DiskDevice opened(disk);
  opened.queryInfo();
  EXPECT_TRUE(opened.readOnly);
  // The deleted recent item is gone from the stored list.
  EXPECT_EQ(recent.load(), std::vector<std::u16string>{wide(file)});
}

}  // namespace
}  // namespace quor::app
