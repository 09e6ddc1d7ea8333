/*
 * Runs work of a known length under a wait window and checks that the Qt event loop keeps turning
 * meanwhile. The work's result or exception must come back out of runWhile, and the dialog must be
 * hidden again after both.
 */
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "../ui/qt_test_app.h"
#include "app/gui/wait_window.h"
#include "ui/font_cache.h"

using namespace quor::app;

TEST(WaitWindow, StaysResponsiveWhileTheWorkRuns) {
  testApplication();
  quor::ui::FontCache fonts;
  fonts.initialize({}, {}, QStringLiteral("Arial"), quor::ui::FontCache::kBold);
  QtWaitWindow wait(fonts);

  int ticks = 0;
  bool shownWithText = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    // Collected over the ticks, so one tick that sees the dialog with its text is enough.
    shownWithText |= wait.dialog().isVisible() && wait.dialog().message() == kStartingDriverText;
  });
  timer.start(10);
  const int result = wait.runWhile(kStartingDriverText, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 1056;
  });
  timer.stop();
  EXPECT_EQ(result, 1056);
  // 300 ms of work leaves room for about 30 ticks of 10 ms; asking for 5 tolerates a slow machine.
  EXPECT_GE(ticks, 5);
  EXPECT_TRUE(shownWithText);
  EXPECT_FALSE(wait.dialog().isVisible());

  // The window cannot be closed while the work runs; a failure of the work reaches the caller.
  EXPECT_THROW(wait.runWhile(kStoppingDriverText,
                             [&]() -> int {
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               throw std::runtime_error("service manager failed");
                             }),
               std::runtime_error);
  EXPECT_FALSE(wait.dialog().isVisible());
}
