// The travel program's entry.
#include "travel/travel_program.h"

#include <signal.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/driver_management.h"
#include "app/gui/program_entry.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"
#include "travel/travel_application.h"

namespace quor::travel {

namespace {

void showNothingToOpen(const std::u16string& why) {
  std::fprintf(stderr, "quortravel: %s\n", platform::utf16ToUtf8(why).c_str());
  QMessageBox box(QMessageBox::Information, QStringLiteral("Quorvane Travel Mode"), QString::fromStdU16String(why));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

}  // namespace

int runTravelProgram(int argc, char** argv, const std::function<void(TravelApplication&)>& beforeRun) {
  if (std::optional<int> code = app::runCallService(argc, argv)) return *code;

  // The program asks for a PIN on the screen; without one it says so rather than fail in Qt.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    std::fprintf(stderr,
                 "quortravel: no display to ask for the PIN on (neither DISPLAY nor WAYLAND_DISPLAY is set). "
                 "Start it from the desktop, or open the storage with quorctl where Quorvane is installed.\n");
    return 1;
  }
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::utf8ToUtf16(argv[i]));
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The end of the desktop session (SIGTERM, SIGHUP, Ctrl-C) ends the loop as Exit does, so the
  // program still takes its disks away and stops what it started.
  app::exitLoopOnSignals(&qt, {SIGTERM, SIGHUP, SIGINT});

  std::unique_ptr<TravelApplication> application;
  try {
    application = std::make_unique<TravelApplication>(arguments);
  } catch (const client::QuorError& error) {
    app::showProgramError(error);
    return 1;
  }
  if (beforeRun) beforeRun(*application);
  // Checked before the driver starts: a folder without a storage asks nobody for a password.
  if (!application->medium().commandLine) {
    showNothingToOpen(application->medium().whyNot);
    return 0;
  }
  int exitCode = 1;
  try {
    exitCode = application->run();
  } catch (const client::QuorError& error) {
    application.reset();
    app::showProgramError(error);
    return 1;
  }
  application.reset();
  return exitCode;
}

}  // namespace quor::travel
