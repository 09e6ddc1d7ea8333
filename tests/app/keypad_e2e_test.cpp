// The keypad dialog opening storages on a real driver host: a person clicks the keys that show the
// PIN's pictures on a freshly drawn layout; the driver decides. Offscreen Qt, real `quorvane`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../client/real_host.h"
#include "offscreen_application.h"
#include "app/creation_task.h"
#include "app/gui/keypad_dialog.h"
#include "app/vidavez_open.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "ui/font_cache.h"

namespace quor::app {
namespace {

using client::test::RealHost;

// Every pair of the password names an animal (letter b): the storage opens only by the keys that
// show animals 3, 7, 1 and 5, whatever digits those keys carry.
constexpr const char* kAnimalPassword = "b3b7b1b5";
constexpr std::array<std::uint32_t, 4> kPinAnimals{3, 7, 1, 5};
constexpr const char16_t* kVidavezName = u"Animal Box";

QApplication& application() { return test::offscreenApplication(); }

client::ControlDevice& control() {
  RealHost::instance();
  static client::ControlDevice device;
  if (!device.isOpen()) device.open();
  return device;
}

class DoneSink : public ProgressSink {
 public:
  void begin(std::uint64_t, std::uint32_t) override {}
  void progress(std::uint64_t) override {}
  void done(bool ok, const std::u16string& text) override {
    success = ok;
    message = text;
  }
  bool cancelled() override { return false; }
  bool confirm(const std::u16string&, const std::u16string&) override { return false; }

  bool success = false;
  std::u16string message;
};

// The keypad as the desktop program shows it, with a script that plays the person at the keys
// once the keypad is up. Error boxes and failure texts are recorded instead of waiting for a click.
class ScriptedKeypadUi : public OpenUi {
 public:
  explicit ScriptedKeypadUi(ui::FontCache& fonts) : keypad(fonts) {}

  void showError(const std::u16string& text) override { errors.push_back(platform::utf16ToUtf8(text)); }
  bool runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                 const std::string& prompt, PinValidator& validator) override {
    keypad.setLayout(layout);
    keypad.setName(QString::fromStdU16String(name));
    keypad.setLocation(QString::fromStdU16String(location));
    keypad.setPrompt(prompt);
    keypad.setValidator(&validator);
    QTimer::singleShot(0, &keypad, [this] {
      if (script) script();
      // A script that ended early (a failed assertion) must not leave the keypad waiting.
      if (keypad.isVisible()) keypad.closeWith(0);
    });
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        errors.push_back(box->text().toStdString());
        box->reject();
      }
    });
    boxes.start(50);
    return keypad.run(nullptr) == 1;
  }
  void driveArrived(char16_t letter, bool) override { arrived = letter; }

  void click(int k) {
    QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + k)), Qt::LeftButton);
  }
  // Clicks the keys that show these animals on the layout shown now, then OK.
  template <typename Animals>
  void enterAnimals(const Animals& animals) {
    const KeypadLayout shown = keypad.layout();
    for (std::uint32_t animal : animals) click(static_cast<int>(shown.digitOfAnimal(animal)));
    click(KeypadDialog::kOkKey);
  }
  QString field(int id) const { return keypad.findChild<QLineEdit*>(QString::number(id))->text(); }

  KeypadDialog keypad;
  std::function<void()> script;
  std::vector<std::string> errors;
  char16_t arrived = 0;
};

bool isMountPoint(const std::filesystem::path& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == folder.string()) return true;
  }
  return false;
}

class KeypadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
    control().removeAllDisks();
  }
  void TearDown() override { control().removeAllDisks(); }

  // A formatted storage whose PIN is the four animals, created as the create wizard does and then
  // removed from the driver, so that only the file remains.
  std::u16string createAnimalVidavez(const std::string& file) {
    const std::filesystem::path path = RealHost::instance().scratch() / file;
    std::filesystem::remove(path);
    const std::u16string wide = platform::utf8ToUtf16(path.string());
    const std::uint64_t number = control().createDisk();
    DoneSink sink;
    {
      client::DiskDevice disk(number);
      VolumeFileTask task(sink, disk, kAnimalPassword, wide, 4 << 20, kVidavezName);
      task.join();
    }
    control().removeDisk(number);
    EXPECT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
    EXPECT_TRUE(control().listDisks().empty());
    return wide;
  }

  ui::FontCache fonts;
};

TEST_F(KeypadE2eTest, KeysShowingThePinsAnimalsOnAFreshLayoutOpenTheStorageAndItsDriveAppears) {
  const std::u16string path = createAnimalVidavez("animals.vol");
  ScriptedKeypadUi ui(fonts);
  KeypadLayout shown;
  ui.script = [&] {
    EXPECT_EQ(ui.field(1059), QString::fromStdU16String(kVidavezName));
    EXPECT_EQ(ui.field(1058), QString::fromStdU16String(path));
    shown = ui.keypad.layout();
    ui.enterAnimals(kPinAnimals);
    EXPECT_EQ(ui.keypad.result(), 1) << ui.keypad.display()->message().toStdString();
  };

  const OpenResult result = openVidavez(control(), ui, path, 0, false);
  EXPECT_TRUE(ui.errors.empty()) << ui.errors.front();
  ASSERT_EQ(result.outcome, OpenResult::Opened);

  // What went to the driver were the digits of the keys that carried the animals.
  std::string keys;
  for (std::uint32_t animal : kPinAnimals) keys += static_cast<char>('0' + shown.digitOfAnimal(animal));
  EXPECT_EQ(ui.keypad.digitsText(), keys);

  EXPECT_EQ(control().listDisks(), std::vector<std::uint64_t>{result.disk});
  EXPECT_EQ(control().findDiskByPath(path), result.disk);
  client::DiskDevice disk(result.disk);
  disk.queryInfo();
  EXPECT_EQ(client::toWin32Path(disk.containerPath), path);
  EXPECT_FALSE(disk.readOnly);
  EXPECT_EQ(disk.userData.getString(client::TAG_DESCRIPTION), kVidavezName);

  // The drive appears: a letter, announced, and the storage's FAT file system mounted under it.
  ASSERT_NE(result.letter, 0) << "the host gave the opened storage no drive letter";
  EXPECT_EQ(ui.arrived, result.letter);
  EXPECT_EQ(disk.driveLetter, result.letter);
  EXPECT_EQ(control().findDiskByDriveLetter(result.letter), result.disk);
  const std::filesystem::path drive =
      std::filesystem::path(platform::runtimeDirectory()) / "drives" / std::string(1, static_cast<char>(result.letter));
  EXPECT_TRUE(isMountPoint(drive)) << drive;
  std::ofstream(drive / "note.txt") << "kept by animals";
  std::ifstream back(drive / "note.txt");
  std::string text;
  std::getline(back, text);
  EXPECT_EQ(text, "kept by animals");
}

TEST_F(KeypadE2eTest, WrongPinsAreRefusedWithAGrowingPauseOnNewLayoutsAndLeaveNoDisk) {
  const std::u16string path = createAnimalVidavez("refusals.vol");
  ScriptedKeypadUi ui(fonts);
  MessageDisplay& display = *ui.keypad.display();

  // One wrong entry: "Invalid Pincode" for the stated time on a new layout, no disk kept, and
  // every click meanwhile ignored; afterwards the keypad takes input again.
  auto expectRefusal = [&](const KeypadLayout& before, unsigned milliseconds) {
    EXPECT_EQ(display.message(), "Invalid Pincode");
    EXPECT_EQ(ui.keypad.messageDuration(), milliseconds);
    // Shown for the refusal's time, but never shorter than the 1.5 s a person needs to read it.
    EXPECT_EQ(display.remainingTicks(), std::max(milliseconds, 1500u) / 100);
    EXPECT_NE(ui.keypad.layout(), before);
    EXPECT_TRUE(ui.keypad.digits().empty());
    EXPECT_TRUE(control().listDisks().empty());

    // The blink cannot end before its time, so 200 ms in the keypad is still refusing.
    QTest::qWait(200);
    ASSERT_TRUE(display.messageShowing());
    const KeypadLayout during = ui.keypad.layout();
    ui.enterAnimals(kPinAnimals);
    EXPECT_TRUE(ui.keypad.digits().empty());
    EXPECT_TRUE(display.stars().isEmpty());
    EXPECT_EQ(ui.keypad.layout(), during);
    EXPECT_TRUE(control().listDisks().empty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.messageShowing(); }, 5000));
    ui.click(0);
    EXPECT_EQ(ui.keypad.digitsText(), "0");
    ui.click(KeypadDialog::kClearKey);
  };

  ui.script = [&] {
    // The animals' own numbers typed as digits: the driver matches pictures, so this is refused
    // unless the keys happen to show the very same animals.
    bool shownOnOwnDigits = true;
    for (std::uint32_t animal : kPinAnimals) shownOnOwnDigits &= ui.keypad.layout().animal[animal] == animal;
    if (shownOnOwnDigits) ui.keypad.setLayout(KeypadLayout());
    KeypadLayout before = ui.keypad.layout();
    for (std::uint32_t animal : kPinAnimals) ui.click(static_cast<int>(animal));
    ui.click(KeypadDialog::kOkKey);
    expectRefusal(before, 520);

    // Keys showing other animals (the last one wrong): refused, and the pause grows.
    before = ui.keypad.layout();
    ui.enterAnimals(std::array<std::uint32_t, 4>{3, 7, 1, 6});
    expectRefusal(before, 540);

    ui.enterAnimals(kPinAnimals);
  };

  const OpenResult result = openVidavez(control(), ui, path, 0, false);
  EXPECT_TRUE(ui.errors.empty()) << ui.errors.front();
  ASSERT_EQ(result.outcome, OpenResult::Opened);
  EXPECT_EQ(control().listDisks(), std::vector<std::uint64_t>{result.disk});
}

}  // namespace
}  // namespace quor::app

// fontconfig keeps a few caches for the life of the process; under the leak checker they are not
// the test's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
