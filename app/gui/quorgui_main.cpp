// The entry of `quorgui`, the desktop program: the elevated service process first, then the
// application object, whose failures are shown once in a "Quorvane Error" box (exit code 1).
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
#include "app/gui/application_base.h"
#include "app/gui/desktop_application.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"

namespace {

void showError(const quor::client::QuorError& error) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(quor::app::kErrorCaption),
                  QString::fromStdU16String(error.wideMessage()));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

int terminationPipe[2] = {-1, -1};

void onTermination(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

// The end of the desktop session (SIGTERM, SIGHUP) ends the message loop like Exit does, so the
// program winds down in order: the listener stops, and storages go when the option says so.
void exitOnTermination(QObject* parent) {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QApplication::exit(0); });
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The elevated copy does its service work and nothing else, with or without a display.
  if (std::optional<int> code = quor::app::runCallService(argc, argv)) return *code;

  // Qt takes some options of its own out of argv; the program's command line is read before.
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(quor::platform::utf8ToUtf16(argv[i]));
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  exitOnTermination(&qt);

  std::unique_ptr<quor::app::DesktopApplication> app;
  try {
    app = std::make_unique<quor::app::DesktopApplication>(arguments);
  } catch (const quor::client::QuorError& error) {
    showError(error);
    return 1;
  }
  int exitCode = 1;
  try {
    exitCode = app->run();
  } catch (const quor::client::QuorError& error) {
    app.reset();
    showError(error);
    return 1;
  }
  app.reset();
  return exitCode;
}
