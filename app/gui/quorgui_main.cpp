// The entry of `quorgui`, the desktop program: the elevated service process first, then the
// application object, whose failures are shown once in a "Quorvane Error" box (exit code 1).
#include <signal.h>

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "app/driver_management.h"
#include "app/gui/desktop_application.h"
#include "app/gui/program_entry.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"

int main(int argc, char** argv) {
    // The elevated copy does its service work and nothing else, with or without a display.
    if (std::optional<int> code = quor::app::runCallService(argc, argv)) return *code;

    // Qt takes some options of its own out of argv; the program's command line is read before.
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(quor::platform::utf8ToUtf16(argv[i]));
    QApplication qt(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The end of the desktop session ends the loop like Exit does: the listener stops, and
    // storages go when the option says so.
    quor::app::exitLoopOnSignals(&qt, {SIGTERM, SIGHUP});

    std::unique_ptr<quor::app::DesktopApplication> app;
    try {
        app = std::make_unique<quor::app::DesktopApplication>(arguments);
    } catch (const quor::client::QuorError& error) {
        quor::app::showProgramError(error);
        return 1;
    }
    int exitCode = 1;
    try {
        exitCode = app->run();
    } catch (const quor::client::QuorError& error) {
        app.reset();
        quor::app::showProgramError(error);
        return 1;
    }
    app.reset();
    return exitCode;
}
