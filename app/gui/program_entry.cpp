// The desktop programs' shared entry helpers.
#include "app/gui/program_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "app/gui/application_base.h"
#include "quor/client/quor_error.h"

namespace quor::app {
namespace {

// Read end, then write end; -1 means the pipe has not been created yet.
int terminationPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; Qt must
// not be called from here.
void onTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

void showProgramError(const client::QuorError& error) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(kErrorCaption),
                    QString::fromStdU16String(error.wideMessage()));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

// The pipe is made before the handlers that write to it; if that fails, no handler is installed
// and the signals keep their former effect. O_NONBLOCK keeps the handler from hanging on a full
// pipe, and O_CLOEXEC keeps the pipe out of programs started later.
void exitLoopOnSignals(QObject* parent, std::initializer_list<int> signalNumbers) {
    if (terminationPipe[0] < 0 && ::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QApplication::exit(0); });
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : signalNumbers) ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace quor::app
