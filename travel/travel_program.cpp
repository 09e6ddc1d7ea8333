// The travel program's entry.
#include "travel/travel_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <memory>
#include <string>
#include <vector>

#include "app/driver_management.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"
#include "travel/travel_application.h"

namespace quor::travel {
namespace {

void showError(const client::QuorError& error) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(app::kErrorCaption),
                  QString::fromStdU16String(error.wideMessage()));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

int terminationPipe[2] = {-1, -1};

void onTermination(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

// The end of the desktop session (SIGTERM, SIGHUP, Ctrl-C) ends the loop as Exit does, so the
// program still takes its disks away and stops what it started.
void exitOnTermination(QObject* parent) {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QApplication::exit(0); });
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int runTravelProgram(int argc, char** argv, const std::function<void(TravelApplication&)>& beforeRun) {
  if (std::optional<int> code = app::runCallService(argc, argv)) return *code;

  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::utf8ToUtf16(argv[i]));
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  exitOnTermination(&qt);

  std::unique_ptr<TravelApplication> application;
  try {
    application = std::make_unique<TravelApplication>(arguments);
  } catch (const client::QuorError& error) {
    showError(error);
    return 1;
  }
  if (beforeRun) beforeRun(*application);
  int exitCode = 1;
  try {
    exitCode = application->run();
  } catch (const client::QuorError& error) {
    application.reset();
    showError(error);
    return 1;
  }
  application.reset();
  return exitCode;
}

}  // namespace quor::travel
