// The create and open wizards as the desktop program runs them for `-wizard 1` and `-wizard 0`.
#pragma once

#include <string>
#include <vector>

#include "app/gui/wizard_kinds.h"

namespace quor::app {

WizardOutcome runOpenWizard(ApplicationBase& app, const std::vector<std::u16string>& values);
WizardOutcome runCreateWizard(ApplicationBase& app, const std::vector<std::u16string>& values);

}  // namespace quor::app
