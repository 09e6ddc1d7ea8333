/*
 * Drives the keypad dialog with simulated clicks and key presses, and checks the digits it
 * collects, its message display, its key pictures and its work with PIN validators. The fixture
 * gives each test its own dialog and fonts. OK or Enter hands the collected digits to the
 * validator, which may change the prompt and layout, show a message or end the dialog. Input is
 * refused while a message shows, so tests tick the display by hand or let Qt's event loop run
 * before they type on. Stub drivers and validators supply the failures.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "../ui/qt_test_app.h"
#include "app/gui/keypad_dialog.h"
#include "quor/client/quor_error.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

using namespace quor::app;

namespace {

struct KeypadFixture : ::testing::Test {
  KeypadFixture() {
    testApplication();
    fonts.initialize({}, {}, QStringLiteral("Arial"), quor::ui::FontCache::kBold);
  }
  // Buttons are found by object name, which is 1040 plus the key number: click(3) looks for
  // "1043".
  void click(int k) { QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(1040 + k)), Qt::LeftButton); }
  void type(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(&keypad, key, modifiers); }
  // Holds for 0 to 9 only, where Qt's key codes are consecutive; 10 would give the colon key.
  void typeDigit(std::uint32_t d) { type(Qt::Key(Qt::Key_0 + d)); }
  // Lets the display's message run out.
  void waitForMessageEnd() {
    while (keypad.display()->messageShowing()) keypad.display()->tick();
  }

  // Declared before the keypad because members are built in this order and the keypad's
  // constructor takes the fonts.
  quor::ui::FontCache fonts;
  KeypadDialog keypad{fonts};
};

}  // namespace

TEST_F(KeypadFixture, DigitsFromKeysAndKeyboardClearAndOk) {
  click(3);
  typeDigit(5);
  type(Qt::Key_7, Qt::KeypadModifier);
  EXPECT_EQ(keypad.digitsText(), "357");
  EXPECT_EQ(keypad.display()->stars(), "***");

  type(Qt::Key_Escape);
  EXPECT_TRUE(keypad.digits().empty());
  EXPECT_TRUE(keypad.display()->stars().isEmpty());
  // A digit goes in before each clearing key, so that the empty list afterwards shows that this
  // key did the clearing.
  typeDigit(1);
  type(Qt::Key_Period, Qt::KeypadModifier);
  EXPECT_TRUE(keypad.digits().empty());
  typeDigit(2);
  click(KeypadDialog::kClearKey);
  EXPECT_TRUE(keypad.digits().empty());
  typeDigit(9);
  type(Qt::Key_Delete);
  EXPECT_TRUE(keypad.digits().empty());

  // Keys that mean nothing to the keypad change nothing.
  type(Qt::Key_A);
  type(Qt::Key_Backspace);
  EXPECT_TRUE(keypad.digits().empty());
  EXPECT_FALSE(keypad.display()->messageShowing());

  // OK with nothing entered: a blank message blinking for 600 ms, input refused meanwhile.
  type(Qt::Key_Return);
  ASSERT_TRUE(keypad.display()->messageShowing());
  EXPECT_TRUE(keypad.display()->message().isEmpty());
  // A tick stands for 100 ms, so 600 ms is 6 ticks.
  EXPECT_EQ(keypad.display()->remainingTicks(), 6u);
  typeDigit(4);
  EXPECT_TRUE(keypad.digits().empty());
  std::vector<QColor> blink;
  while (keypad.display()->messageShowing()) {
    keypad.display()->tick();
    blink.push_back(keypad.display()->background());
  }
  const QColor n = MessageDisplay::kBackground, w = Qt::white;
  // One colour for each of the six ticks: white on the second and fourth, and the normal
  // background on the last, so the blink never ends on white.
  EXPECT_EQ(blink, (std::vector<QColor>{n, w, n, w, n, n}));
  typeDigit(4);
  EXPECT_EQ(keypad.digitsText(), "4");
}

TEST_F(KeypadFixture, AHeldKeyBlocksOthersAndShowsPressed) {
  // Press and release are sent apart to keep the key down; keyClick would send both at once.
  QTest::keyPress(&keypad, Qt::Key_4);
  EXPECT_TRUE(keypad.key(4).pressed());
  QTest::keyClick(&keypad, Qt::Key_6);  // refused while 4 is down
  QTest::keyRelease(&keypad, Qt::Key_4);
  EXPECT_FALSE(keypad.key(4).pressed());
  QTest::keyClick(&keypad, Qt::Key_6);
  // Had the 6 typed during the hold counted, this would read "466".
  EXPECT_EQ(keypad.digitsText(), "46");
}

TEST_F(KeypadFixture, ThirtySecondDigitIsTooLong) {
  for (int i = 0; i < 31; ++i) typeDigit(i % 10);
  EXPECT_EQ(keypad.digits().size(), 31u);
  typeDigit(1);
  EXPECT_EQ(keypad.digits().size(), 31u);
  EXPECT_EQ(keypad.display()->message(), "Too Long");
  EXPECT_EQ(keypad.display()->remainingTicks(), 6u);
  // The refused digit adds no star, and the 31 accepted ones survive the message.
  EXPECT_EQ(keypad.display()->stars(), QString(31, QLatin1Char('*')));
}

TEST_F(KeypadFixture, KeyFacesCarryTheLayoutsPictures) {
  // Each array is indexed by digit: here digit 0 carries animal 3 and object 2, digit 5 carries
  // animal 9 and object 9.
  const KeypadLayout layout({3, 1, 4, 0, 5, 9, 2, 6, 8, 7}, {2, 7, 1, 8, 0, 9, 4, 5, 3, 6});
  keypad.setLayout(layout);
  for (std::uint32_t d : {0u, 5u, 9u}) {
    // Both sides are converted to one format, since QImage treats images of different formats as
    // unequal.
    const QImage face = keypad.keyFace(d).toImage().convertToFormat(QImage::Format_RGB32);
    // Animals are bitmaps 107 to 116, objects 118 to 127, with the blank key at 117 between them.
    // Digit 0 here takes 107 + 3 = 110 and 118 + 2 = 120.
    const QImage animal = quor::ui::bitmap(107 + layout.animal[d]).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage object = quor::ui::bitmap(118 + layout.object[d]).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(face.size(), QSize(70, 69));
    const int w = animal.width(), h = animal.height();
    EXPECT_EQ(face.copy(70 - w - 1, 69 - h - 1, w, h), animal) << d;
    EXPECT_EQ(face.copy(2, 1, object.width(), object.height()), object) << d;
    // The digit is drawn in the free bottom-left corner.
    const QImage blank = quor::ui::bitmap(117).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(face.copy(4, 40, 26, 26), blank.copy(4, 40, 26, 26)) << d;
  }
  EXPECT_NE(keypad.keyFace(1).toImage().copy(4, 40, 26, 26), keypad.keyFace(7).toImage().copy(4, 40, 26, 26));
}

TEST_F(KeypadFixture, DoubleEntryByAnimalsOnTheSecondLayout) {
  CreatePinValidator validator;
  keypad.setValidator(&validator);
  validator.startEntry(keypad);
  EXPECT_EQ(keypad.display()->prompt(), "Enter Pincode");
  const KeypadLayout first = keypad.layout();
  const std::vector<std::uint32_t> pin{2, 8, 8};
  int result = -1;
  // Queued before run(), which blocks in its own event loop; the script fires inside that loop and
  // its last click ends it.
  QTimer::singleShot(0, &keypad, [&] {
    for (auto d : pin) typeDigit(d);
    type(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(keypad.display()->prompt(), "Re-Enter Pin code");
    EXPECT_TRUE(keypad.display()->stars().isEmpty());
    const KeypadLayout second = keypad.layout();
    // Every digit must change both pictures, so retyping the same digits cannot pass for the same
    // animals.
    for (std::uint32_t d = 0; d < 10; ++d) {
      EXPECT_NE(second.animal[d], first.animal[d]);
      EXPECT_NE(second.object[d], first.object[d]);
    }
    // The second entry follows the pictures: for each PIN digit, click the key that now shows the
    // animal that digit showed at first.
    for (auto d : pin) click(static_cast<int>(second.digitOfAnimal(first.animal[d])));
    click(KeypadDialog::kOkKey);
  });
  result = keypad.run(nullptr);
  EXPECT_EQ(result, 1);
  std::string expected;
  // Each entry becomes the letter b and the animal's number: if digits 2 and 8 first showed
  // animals 4 and 0, the PIN 2 8 8 gives "b4b0b0".
  for (auto d : pin) expected += std::string("b") + char('0' + first.animal[d]);
  EXPECT_EQ(validator.password(), expected);
}

TEST_F(KeypadFixture, MismatchStartsOverOnANewLayout) {
  CreatePinValidator validator;
  keypad.setValidator(&validator);
  validator.startEntry(keypad);
  typeDigit(1);
  typeDigit(2);
  type(Qt::Key_Return);
  const KeypadLayout second = keypad.layout();
  // One digit against two cannot match, whatever layouts were drawn.
  typeDigit(1);
  type(Qt::Key_Return);
  EXPECT_EQ(keypad.display()->message(), "Mismatch");
  EXPECT_EQ(keypad.display()->remainingTicks(), 15u);  // the refusal is short; the word stays readable
  EXPECT_EQ(keypad.display()->prompt(), "Enter Pincode");
  EXPECT_TRUE(keypad.digits().empty());
  EXPECT_NE(keypad.layout(), second);
  EXPECT_FALSE(validator.firstEntryDone());
  EXPECT_TRUE(validator.password().empty());
}

namespace {

// Refuses the PIN for as long as wrong is set and counts the disks taken away again; the other
// calls succeed without doing anything.
struct WrongPinDriver : OpenPinDriver {
  int removed = 0;
  bool wrong = true;
  std::uint64_t createDisk() override { return 1; }
  void attach(std::uint64_t, const std::string&, bool, std::uint64_t, std::uint64_t) override {}
  void openWithPin(std::uint64_t, const std::string&, const std::string&) override {
    if (wrong) throw quor::client::QuorError(kInvalidPasswordCode, u"The specified network password is not correct.");
  }
  std::uint32_t usedDriveLetters() override { return 0; }
  void assignDriveLetter(std::uint64_t, char) override {}
  char driveLetter(std::uint64_t) override { return 'C'; }
  void removeDisk(std::uint64_t) override { ++removed; }
};

}  // namespace

TEST_F(KeypadFixture, WrongPinRefusesInputForAWhileOnANewLayout) {
  WrongPinDriver driver;
  OpenPinValidator validator(driver, "/tmp/x.vol", 0, 0, 0, false);
  keypad.setValidator(&validator);
  const KeypadLayout before = keypad.layout();
  typeDigit(1);
  typeDigit(2);
  type(Qt::Key_Return);
  EXPECT_EQ(keypad.display()->message(), "Invalid Pincode");
  EXPECT_EQ(keypad.messageDuration(), 520u);
  // The disk created for the attempt must go when the PIN is refused, or each wrong try would
  // leave one behind.
  EXPECT_EQ(driver.removed, 1);
  EXPECT_NE(keypad.layout(), before);
  EXPECT_TRUE(keypad.digits().empty());

  // Input is refused while the message blinks: the 0.52 s the refusal takes at least, stretched
  // so that the words can be read; then it is taken again.
  QTest::qWait(1000);
  // After 1000 ms the 520 ms refusal is over, yet the message still has part of its 1.5 s to run.
  EXPECT_EQ(keypad.display()->message(), "Invalid Pincode");
  typeDigit(3);
  EXPECT_TRUE(keypad.digits().empty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !keypad.display()->messageShowing(); }, 3000));
  typeDigit(3);
  EXPECT_EQ(keypad.digitsText(), "3");

  // The same validator and dialog go on after the refusal; the 3 already entered is now accepted.
  driver.wrong = false;
  type(Qt::Key_Return);
  EXPECT_EQ(keypad.result(), 1);
}

namespace {

// Fails with an error other than a wrong PIN, which the dialog reports in a modal box instead of
// on its display.
struct FailingValidator : PinValidator {
  bool validate(PinKeypad&, std::string&) override { throw quor::client::QuorError(5, u"Access is denied."); }
};

}  // namespace

// The error box takes the release of the Enter key that opened it; the next key press still counts.
TEST_F(KeypadFixture, AKeyAfterTheErrorBoxIsTaken) {
  FailingValidator validator;
  keypad.setValidator(&validator);
  typeDigit(7);
  // Scheduled before the key press, because the box runs its own event loop and the press does not
  // return until the box is closed.
  QTimer::singleShot(50, [] {
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  QTest::keyPress(&keypad, Qt::Key_Return);
  // A key left marked as pressed would block the others, and the 8 below would be lost.
  EXPECT_FALSE(keypad.key(KeypadDialog::kOkKey).pressed());
  typeDigit(8);
  // The 7 is still there: a validator that throws does not clear the entry.
  EXPECT_EQ(keypad.digitsText(), "78");
}
