// The one QApplication of a windowed test program: offscreen unless the caller chose a platform
// (QT_QPA_PLATFORM=xcb shows the windows on a real X server), with a runtime folder of its own
// that goes when the program ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quor::app::test {

inline QApplication& offscreenApplication() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static char dir[] = "/tmp/quor-gui-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    chmod(dir, 0700);
    qputenv("XDG_RUNTIME_DIR", dir);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    static int argc = 1;
    static char name[] = "quor-gui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace quor::app::test
