// The table of wizard kinds.
#include "app/gui/wizard_kinds.h"

#include "app/gui/application_base.h"
#include "app/gui/burn_wizard.h"
#include "app/gui/options_wizard.h"
#include "app/gui/storage_wizards.h"
#include "app/gui/wizard_frame.h"

namespace quor::app {

const std::map<int, WizardFunction>& wizardKinds() {
    static const std::map<int, WizardFunction> kinds = {
        {kWizardOpen, runOpenWizard},
        {kWizardCreate, runCreateWizard},
        {kWizardOptions, runOptionsWizard},
        {kWizardBurn, runBurnWizard},
    };
    return kinds;
}

int runWizardFrame(ApplicationBase& app, WizardFrame& frame) {
    // Connected before run(), which returns only when the frame has closed, so a later connection
    // would miss a signal sent on closing. Each call adds another connection: running one frame
    // twice through here would post the message twice per signal.
    QObject::connect(&frame, &WizardFrame::showMainWindowRequested, &app,
                     [&app] { app.postAppMessage(ShowMainWindow); });
    return frame.run(nullptr);
}

}  // namespace quor::app
