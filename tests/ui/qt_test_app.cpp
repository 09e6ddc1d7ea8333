#include "qt_test_app.h"

#include <cstdlib>
#include <sys/stat.h>

#include <QDir>

namespace {

QApplication* makeApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static char dir[] = "/tmp/quor-ui-test-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            chmod(dir, 0700);
            qputenv("XDG_RUNTIME_DIR", dir);
        }
    }
    static int argc = 1;
    static char name[] = "quor-ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

// Made during static initialisation so that every test finds it.
QApplication* const application = makeApplication();

}  // namespace

QApplication& testApplication() { return *application; }

// fontconfig keeps a few caches for the life of the process; under the leak checker they are not
// the test's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
