// The travel program's entry.
#include "travel/travel_program.h"

#include <signal.h>

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "app/driver_management.h"
#include "app/gui/program_entry.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"
#include "travel/travel_application.h"

namespace quor::travel {

int runTravelProgram(int argc, char** argv, const std::function<void(TravelApplication&)>& beforeRun) {
  if (std::optional<int> code = app::runCallService(argc, argv)) return *code;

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
