// The wizards that `-wizard N` names, by kind number: each entry runs its wizard modally and
// returns when it closes. A number without an entry shows nothing.
//
// To add a wizard: write `WizardOutcome runMyWizard(ApplicationBase&, const std::vector<std::u16string>&)`
// (the values are those of -wizard: the kind first, then any extra, e.g. the burn wizard's image
// path), build its frame, and run it with runWizardFrame so that Home and Cancel bring back the
// first instance's main window; then add {kind, runMyWizard} to the table in wizard_kinds.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quor::app {

class ApplicationBase;
class WizardFrame;

enum WizardKind : int {
    kWizardOpen = 0,
    kWizardCreate = 1,
    kWizardOptions = 2,
    kWizardBurn = 3,
};

enum class WizardOutcome {
    Closed,
    // The wizard cannot work on this system (the burn wizard without a recorder): the main window
    // is shown instead.
    NotPossible,
};

using WizardFunction = WizardOutcome (*)(ApplicationBase& app, const std::vector<std::u16string>& values);

const std::map<int, WizardFunction>& wizardKinds();

// Runs a wizard frame modally; a close other than Exit to Tray asks for the main window.
int runWizardFrame(ApplicationBase& app, WizardFrame& frame);

}  // namespace quor::app
