/*
 * Runs the open and create wizards on top of the application object. Each entry point gathers the
 * application's services into a WizardEnvironment, builds its wizard on that and passes it to
 * runWizardFrame. The environment is declared before the wizard, so it is destroyed after it. Both
 * ignore their values argument and return Closed whenever runWizardFrame returns.
 */
#include "app/gui/storage_wizards.h"

#include <QDir>
#include <QStandardPaths>

#include "app/gui/application_base.h"
#include "app/gui/create_wizard.h"
#include "app/gui/open_wizard.h"
#include "app/gui/wizard_kinds.h"

namespace quor::app {

namespace {

// The documents folder, made when missing; the current folder when there is none.
std::u16string documentsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) return QDir::currentPath().toStdU16String();
    return folder.toStdU16String();
}

WizardEnvironment environmentOf(ApplicationBase& app) {
    client::SettingsStore& settings = app.settings();
    // Filled by position: the four empty braces are askYesNo, showError, saveFile and openFile, so
    // the order must follow the struct's fields. The lambdas keep references to settings and app,
    // which must outlive env.
    WizardEnvironment env{app.fonts(),
                          app.control(),
                          app.openUi(),
                          settings.recentItems(),
                          [&settings](int id) { return settings.getOption(id); },
                          documentsFolder(),
                          app.moduleDirectory(),
                          {},
                          {},
                          {},
                          {},
                          [&app](const std::u16string& image) { app.spawnWizard(kWizardBurn, image); }};
    // Gives the four callbacks left empty above their targets; calling an empty std::function
    // throws.
    env.useSystemDialogs();
    return env;
}

}  // namespace

WizardOutcome runOpenWizard(ApplicationBase& app, const std::vector<std::u16string>&) {
    WizardEnvironment env = environmentOf(app);
    OpenWizard wizard(env);
    runWizardFrame(app, wizard);
    return WizardOutcome::Closed;
}

WizardOutcome runCreateWizard(ApplicationBase& app, const std::vector<std::u16string>&) {
    WizardEnvironment env = environmentOf(app);
    CreateWizard wizard(env);
    runWizardFrame(app, wizard);
    return WizardOutcome::Closed;
}

}  // namespace quor::app
