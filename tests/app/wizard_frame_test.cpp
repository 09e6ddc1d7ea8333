/*
 * Runs a WizardFrame modally with three scripted pages and checks its captions, navigation, error
 * page and results. Each test passes run() a function that a timer starts inside the modal loop;
 * it clicks buttons by their object names, and its closing click or close() makes run() return the
 * result. The fields of the pages, set beforehand or between clicks, are the answers the frame
 * gets when it enters a page, leaves it or looks for the next one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>

#include "../ui/qt_test_app.h"
#include "app/gui/wizard_frame.h"
#include "quor/client/quor_error.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

using namespace quor::app;

namespace {

// A page whose answers the test sets.
struct Page : WizardPage {
  // Handed to the frame on entry. As the tests expect, 0 hides Back and shows Home, 1 shows Back
  // and Cancel, and 2 makes Next read Exit to Tray.
  int pageMode = 1;
  bool leave = true, finishAllowed = true, cancelAllowed = true, enterThrows = false;
  // Indexes in the order of the addPage calls; -1 means stay on this page.
  int next = -1, previous = -1;
  Page(WizardFrame& frame, const QString& title) : WizardPage(frame, 300, title) {}
  bool enter() override {
    // Thrown before setMode, so a failed entry leaves the frame's mode untouched by this page.
    if (enterThrows) throw quor::client::QuorError(5, u"Access is denied.");
    wizard().setMode(pageMode);
    return true;
  }
  bool mayLeave() override { return leave; }
  int nextPage() override { return next; }
  int previousPage() override { return previous; }
  bool mayFinish() override { return finishAllowed; }
  bool mayCancel() override { return cancelAllowed; }
};

struct FrameFixture : ::testing::Test {
  FrameFixture() {
    testApplication();
    fonts.initialize({}, {}, QStringLiteral("Arial"), quor::ui::FontCache::kBold);
    // This order gives the pages the indexes 0, 1 and 2, which the links below and showPage(2)
    // rely on.
    for (auto* p : {first, second, last}) frame.addPage(p);
    first->pageMode = 0;
    first->next = 1;
    second->previous = 0;
    second->next = 2;
    last->pageMode = 2;
  }
  // The object names are the numeric ids as text: 1158 is Next, 1159 Back, 1104 Cancel or Home,
  // and 9 opens the help.
  void click(int id) { QTest::mouseClick(frame.findChild<QPushButton*>(QString::number(id)), Qt::LeftButton); }
  // Runs the frame modally; `steps` drives it and must close it.
  int run(const std::function<void()>& steps) {
    // A zero delay still waits for an event loop, so the steps begin only once frame.run is
    // serving events.
    QTimer::singleShot(0, &frame, steps);
    // A frame the steps failed to close ends the run instead of hanging the test.
    QTimer::singleShot(5000, &frame, [&] { frame.done(-99); });
    return frame.run(nullptr);
  }

  quor::ui::FontCache fonts;
  WizardFrame frame{fonts};
  // Declared after `frame` because members are built in order of declaration, and the pages and
  // the spy need a constructed frame.
  Page* first = new Page(frame, "Step One");
  Page* second = new Page(frame, "Step Two");
  Page* last = new Page(frame, "Done");
  QSignalSpy mainWindow{&frame, &WizardFrame::showMainWindowRequested};
};

}  // namespace

TEST_F(FrameFixture, ButtonModesAndCaptions) {
  const int result = run([&] {
    EXPECT_EQ(frame.currentPage(), first);
    EXPECT_EQ(frame.windowTitle(), "Step One");
    EXPECT_FALSE(frame.button(WizardFrame::kBackButton)->isVisibleTo(&frame));
    EXPECT_EQ(frame.roundButton(WizardFrame::kCancelButton).caption(), "Home");
    EXPECT_EQ(frame.roundButton(WizardFrame::kNextButton).caption(), "Next");
    EXPECT_EQ(frame.roundButton(3).caption(), "Need Help?");
    click(1158);
    EXPECT_EQ(frame.currentPage(), second);
    EXPECT_TRUE(frame.button(WizardFrame::kBackButton)->isVisibleTo(&frame));
    EXPECT_EQ(frame.roundButton(WizardFrame::kCancelButton).caption(), "Cancel");
    EXPECT_EQ(frame.roundButton(WizardFrame::kBackButton).caption(), "Back");
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    // The page must cover exactly the area of the widget named 1154.
    EXPECT_EQ(second->geometry(), frame.findChild<QWidget*>("1154")->geometry());
    click(1159);
    EXPECT_EQ(frame.currentPage(), first);
    click(1104);
  });
  EXPECT_EQ(result, WizardFrame::kResultCancel);
  EXPECT_EQ(mainWindow.count(), 1);
}

TEST_F(FrameFixture, APageThatRefusesToLeaveKeepsEveryWayOut) {
  const int result = run([&] {
    click(1158);
    // A failed ASSERT returns from the lambda only; the frame then stays open until the
    // five-second timer ends the run.
    ASSERT_EQ(frame.currentPage(), second);
    // The page has both a previous and a next index, so only its refusal can keep the clicks below
    // from moving.
    second->leave = false;
    for (int id : {1159, 1158, 1104}) {
      click(id);
      EXPECT_EQ(frame.currentPage(), second) << id;
    }
    frame.close();
    EXPECT_TRUE(frame.isVisible());
    second->leave = true;
    frame.close();
  });
  EXPECT_EQ(result, WizardFrame::kResultTitleBar);
  // Only the accepted close asks for the main window; the refused Cancel and the refused close
  // must not have done so.
  EXPECT_EQ(mainWindow.count(), 1);
}

TEST_F(FrameFixture, NextOnALastPage) {
  frame.setStartPage(last);
  last->finishAllowed = false;
  const int result = run([&] {
    EXPECT_TRUE(frame.lastPage());
    EXPECT_EQ(frame.roundButton(WizardFrame::kNextButton).caption(), "Exit to Tray");
    click(1158);  // may not finish, and nextPage says stay
    EXPECT_EQ(frame.currentPage(), last);
    last->next = 0;
    click(1158);  // may not finish: goes where nextPage leads
    EXPECT_EQ(frame.currentPage(), first);
    // Jumps straight to the last page by index, since Next from the first page would lead to the
    // second.
    frame.showPage(2);
    last->finishAllowed = true;
    click(1158);
  });
  EXPECT_EQ(result, WizardFrame::kResultExitToTray);
  EXPECT_EQ(mainWindow.count(), 0);
}

TEST_F(FrameFixture, ErrorFromTheSecondPageEndsOnTheErrorPageAndHomeBringsTheMainWindow) {
  last->enterThrows = true;
  const int result = run([&] {
    click(1158);
    click(1158);  // entering the last page fails
    ASSERT_EQ(frame.currentPage(), frame.errorPage());
    EXPECT_EQ(frame.windowTitle(), "Quorvane Zudedud Vidavez - Error");
    // The message names the page that was current when the entry failed, Step Two, and not the
    // page that could not be entered.
    const QString expected = "An error occur while processing 'Step Two' step.\n\n\nAccess is denied.";
    EXPECT_EQ(frame.errorText(), expected);
    EXPECT_EQ(frame.errorPage()->findChild<QLabel*>("1187")->text(), expected);
    // The last page threw before it could set a mode, so this 2 does not come from it.
    EXPECT_EQ(frame.mode(), 2);
    EXPECT_FALSE(frame.button(WizardFrame::kBackButton)->isVisibleTo(&frame));
    EXPECT_EQ(frame.roundButton(WizardFrame::kCancelButton).caption(), "Home");
    click(1104);
  });
  EXPECT_EQ(result, WizardFrame::kResultCancel);
  EXPECT_GE(mainWindow.count(), 1);
}

// A signal's handler that fails with any exception ends on the error page, also while the page
// refuses to be left (unapplied changes must not hide why they could not be applied).
TEST_F(FrameFixture, AFailingHandlerEndsOnTheErrorPageWhateverItRaisesAndWhereverItIs) {
  const int result = run([&] {
    click(1158);
    second->leave = false;
    // guard runs the function and turns what it throws into the error page, even though the
    // current page has just refused to be left.
    frame.guard([] {
      throw std::filesystem::filesystem_error("cannot remove",
                                              std::make_error_code(std::errc::device_or_resource_busy));
    });
    ASSERT_EQ(frame.currentPage(), frame.errorPage());
    EXPECT_TRUE(frame.errorText().startsWith("An error occur while processing 'Step Two' step.\n\n\n"))
        << frame.errorText().toStdString();
    // Only a part is compared, because the standard library may add its own words to what() of a
    // filesystem_error.
    EXPECT_TRUE(frame.errorText().contains("cannot remove: Device or resource busy"))
        << frame.errorText().toStdString();
    second->leave = true;
    click(1104);
  });
  EXPECT_EQ(result, WizardFrame::kResultCancel);
}

TEST_F(FrameFixture, ErrorWithoutAPageAndHelp) {
  std::vector<QUrl> opened;
  quor::ui::setUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  // No page has been shown yet, so the text stands alone, without the line that names a step.
  frame.showError("Disk is full.");
  EXPECT_EQ(frame.errorText(), "Disk is full.");
  const int result = run([&] {
    click(9);
    last->enterThrows = true;
    // Leads from the first page directly to the failing last one, so the message names Step One.
    first->next = 2;
    click(1158);
    ASSERT_EQ(frame.currentPage(), frame.errorPage());
    click(1158);  // Exit to Tray from the error page
  });
  EXPECT_EQ(result, WizardFrame::kResultExitToTray);
  EXPECT_EQ(frame.errorText(), "An error occur while processing 'Step One' step.\n\n\nAccess is denied.");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/quorvanehelp.html"));
  // The opener set above refers to the local `opened`, so it is replaced before that vector goes
  // out of scope.
  quor::ui::setUrlOpener([](const QUrl&) { return false; });
}
