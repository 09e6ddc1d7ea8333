// The burn wizard's Identify page over real libburn pseudo drives, offscreen: the disc check of
// every state a recorder can be in, and the two messages that mean burning is impossible.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../ui/qt_test_app.h"
#include "app/gui/burn_wizard.h"
#include "ui/font_cache.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;

// The wizard with its link messages recorded instead of shown.
class RecordingBurnWizard : public BurnWizard {
 public:
  using BurnWizard::BurnWizard;
  // Filled by showLinkMessage during build(); both stay empty as long as the wizard has no message
  // to report.
  QString caption, html;

 protected:
  void showLinkMessage(QWidget*, const QString& c, const QString& h) override {
    caption = c;
    html = h;
  }
};

class BurnWizardTest : public ::testing::Test {
 protected:
  BurnWizardTest() {
    testApplication();
    fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
    // A writable array, because mkdtemp replaces the X characters in place. Each test gets a new
    // folder of its own.
    char pattern[] = "/tmp/quor-burnwizard-XXXXXX";
    folder = mkdtemp(pattern);
    image = folder / "storage.iso";
    // 65536 bytes, which the Identify page is expected to show as "64 kb".
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, 'i');
  }
  ~BurnWizardTest() override { fs::remove_all(folder); }

  // The folder is put in front before parsing, so options stay attached: "used.img;blank=0"
  // becomes that file in the test folder with blank=0. Real drives are left out, which makes the
  // recorder list the same on any machine.
  BurnSettings settingsFor(const std::vector<std::string>& drives) {
    BurnSettings settings;
    settings.config.scanOpticalDrives = false;
    for (const std::string& text : drives)
      settings.config.pseudoDrives.push_back(*burning::parsePseudoDrive((folder / text).string()));
    return settings;
  }

  // Runs the wizard modally; `steps` drives it and closes it.
  static void run(BurnWizard& wizard, const std::function<void()>& steps) {
    // Waits for the modal loop of wizard.run to start. If an ASSERT in the steps fails, it leaves
    // only the steps, and done(0) still closes the wizard; the second timer ends steps that hang.
    QTimer::singleShot(0, &wizard, [&] {
      steps();
      wizard.done(0);
    });
    QTimer::singleShot(20000, &wizard, [&] { wizard.done(-99); });
    wizard.run(nullptr);
  }

  // The cast is unchecked, so the id must belong to a label on the Identify page.
  static QString text(BurnWizard& wizard, int id) {
    return static_cast<QLabel*>(wizard.identifyPage()->control(id))->text();
  }
  static bool nextEnabled(BurnWizard& wizard) { return wizard.button(WizardFrame::kNextButton)->isEnabled(); }

  ui::FontCache fonts;
  fs::path folder;
  fs::path image;
};

TEST_F(BurnWizardTest, TheDiscCheckShowsEachStateOfTheRecorder) {
  // The folder has to exist while build() lists the drives. Removing it afterwards produces the
  // last case, a recorder that was found and then stopped working.
  fs::create_directories(folder / "gone");
  RecordingBurnWizard wizard(fonts, nullptr,
                             settingsFor({"blank.img", "empty-tray.img;medium=none", "used.img;blank=0",
                                          "pressed.img;medium=4", "gone/disc.img"}));
  ASSERT_TRUE(wizard.build());
  ASSERT_EQ(wizard.recorders().size(), 5u);
  wizard.setImage(QString::fromStdString(image.string()));
  fs::remove_all(folder / "gone");  // the last drive's target goes away after it was listed

  // Each index is the drive's position in the list given to settingsFor. An empty message stands
  // for an accepted disc: control 1183 is then hidden and Next enabled, and any message reverses
  // both.
  const struct {
    int index;
    QString disc, size, message;
  } cases[] = {
      {0, "DVD-R", "4.38 Gb", ""},
      {1, "No disc", "", "There is no media in the device"},
      {2, "DVD-R", "4.38 Gb", "Inserted disc is not empty"},
      {3, "DVD", "4.38 Gb", "Current disc type (DVD) is not supported by the recorder"},
      {4, "No disc", "", "No recorder"},
  };
  QStringList errorBoxes;
  // An error box blocks the step that caused it, so a timer has to note its text and dismiss it.
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      errorBoxes << box->windowTitle() + ": " + box->text();
      box->reject();
    }
  });
  boxes.start(20);
  run(wizard, [&] {
    ASSERT_EQ(wizard.currentPage(), wizard.identifyPage());
    EXPECT_EQ(text(wizard, 1007), "storage.iso");
    EXPECT_EQ(text(wizard, 1108), "64 kb");
    EXPECT_TRUE(wizard.timerRunning());
    auto* box = static_cast<QComboBox*>(wizard.identifyPage()->control(1101));
    EXPECT_EQ(box->count(), 5);
    // The full name is the tooltip; what the box shows fits into it.
    const QString full = box->itemData(0, Qt::ToolTipRole).toString();
    EXPECT_TRUE(full.startsWith(QString::fromStdString((folder / "blank.img").string()) + " [")) << full.toStdString();
    EXPECT_EQ(box->toolTip(), full);
    // The item text must fit into the box less 40 pixels of its width, while the drop-down list,
    // checked next, must be wide enough for the full name.
    EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(box->itemText(0)), box->width() - 40);
    EXPECT_GE(box->view()->minimumWidth(), QFontMetrics(box->font()).horizontalAdvance(full));
    for (const auto& c : cases) {
      // Changing the index triggers the disc check, and the labels are read straight afterwards
      // with no wait, so the check has to finish within this call.
      box->setCurrentIndex(c.index);
      if (c.index == 0) wizard.checkDisc();  // index 0 was already chosen: no change signal
      SCOPED_TRACE(c.index);
      EXPECT_EQ(text(wizard, 1109), c.disc);
      EXPECT_EQ(text(wizard, 1110), c.size);
      EXPECT_EQ(text(wizard, 1182), c.message);
      // Visibility is asked relative to the page, so the answer does not depend on whether the
      // window itself is on screen.
      EXPECT_EQ(wizard.identifyPage()->control(1183)->isVisibleTo(wizard.identifyPage()), !c.message.isEmpty());
      EXPECT_EQ(nextEnabled(wizard), c.message.isEmpty());
    }
  });
  // One box in all, from the drive whose folder was removed; the other four states are reported on
  // the page alone.
  EXPECT_EQ(errorBoxes, QStringList{"Quorvane Error: The system cannot find the path specified.\r\n"});
}

TEST_F(BurnWizardTest, ABlankDiscPutInTheTrayEnablesNextWithinASecond) {
  // Any content makes the pseudo disc a used one; cutting the file to zero bytes below turns it
  // into a blank one.
  std::ofstream(folder / "disc.img") << "an earlier session";
  RecordingBurnWizard wizard(fonts, nullptr, settingsFor({"disc.img"}));
  ASSERT_TRUE(wizard.build());
  wizard.setImage(QString::fromStdString(image.string()));
  run(wizard, [&] {
    EXPECT_EQ(text(wizard, 1182), "Inserted disc is not empty");
    EXPECT_FALSE(nextEnabled(wizard));
    fs::resize_file(folder / "disc.img", 0);  // a blank disc now
    // The test does not call checkDisc itself. Waiting keeps the event loop running, so the
    // wizard's own timer must notice the change.
    EXPECT_TRUE(QTest::qWaitFor([&] { return nextEnabled(wizard); }, 1500));
    EXPECT_EQ(text(wizard, 1182), "");
  });
}

TEST_F(BurnWizardTest, OnlyDrivesThatWriteCdROrDvdRAreListed) {
  RecordingBurnWizard wizard(
      fonts, nullptr,
      settingsFor({"plus.img;profiles=0x1B", "rewritable.img;profiles=0x1A,0x12", "reader.img;profiles=0x08,0x10"}));
  ASSERT_TRUE(wizard.build());
  // Of the three drives only the one with profile 0x1B may remain; having two profiles does not
  // help the second. The name check then proves which one was kept.
  ASSERT_EQ(wizard.recorders().size(), 1u);
  EXPECT_TRUE(wizard.recorders()[0].displayName.startsWith(QString::fromStdString((folder / "plus.img").string())));
}

TEST_F(BurnWizardTest, BurningIsImpossibleWithoutRecordersOrWithoutTheLibrary) {
  // A drive is present, but its only profile is not one that writes, so the outcome is the same as
  // with no recorder at all.
  RecordingBurnWizard none(fonts, nullptr, settingsFor({"reader.img;profiles=0x08"}));
  EXPECT_FALSE(none.build());
  EXPECT_EQ(none.caption, "No CD recorders");
  EXPECT_EQ(none.html, "No compatible CD/DVD recorder hardware found in this system");

  // The drive itself is usable, which leaves the library name as the only reason for build() to
  // fail.
  BurnSettings settings = settingsFor({"disc.img"});
  settings.config.library = "libquor-missing-burn.so.4";
  // The ampersand is there on purpose: the message is HTML, so it must come out escaped both in
  // the link's target and in its visible text.
  settings.libraryHelpUrl = "https://example.org/install?a=1&b=2";
  RecordingBurnWizard missing(fonts, nullptr, settings);
  EXPECT_FALSE(missing.build());
  EXPECT_EQ(missing.caption, "Install libburn");
  EXPECT_TRUE(missing.html.contains("cannot be loaded on this system")) << missing.html.toStdString();
  EXPECT_TRUE(missing.html.contains("apt install libburn4"));
  EXPECT_TRUE(
      missing.html.endsWith("<a href=\"https://example.org/install?a=1&amp;b=2\">"
                            "https://example.org/install?a=1&amp;b=2</a>"))
      << missing.html.toStdString();
}

}  // namespace
}  // namespace quor::app
