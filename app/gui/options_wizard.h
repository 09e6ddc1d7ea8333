// The options wizard (kind 2): one page of check boxes over the settings store and the start-up
// entry, with APPLY and RESET; the page cannot be left while changes are not applied.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/wizard_frame.h"
#include "app/gui/wizard_kinds.h"
#include "ui/round_button.h"

namespace quor::client {
class SettingsStore;
}

namespace quor::app {

class ApplicationBase;

class OptionsWizard : public WizardFrame {
    Q_OBJECT
  public:
    static constexpr int kApply = 1165;
    static constexpr int kReset = 1176;
    // The check boxes of the four bits, in bit order.
    static constexpr std::array<int, 4> kBitBoxes{1169, 1168, 1171, 1175};

    // moduleDirectory decides whether the start-up box is offered (only to an installed program);
    // administrator, whether the machine's start-up entry may be written (by default: running as
    // root).
    OptionsWizard(ui::FontCache& fonts, client::SettingsStore& settings, const std::u16string& moduleDirectory,
                  std::optional<bool> administrator = std::nullopt);

    unsigned savedBits() const { return saved_; }
    unsigned currentBits() const { return current_; }
    const std::u16string& runKey() const { return runKey_; }

    // Reads the options and the start-up entry into both bit sets and the boxes.
    void load();
    // Writes the changes; QuorError when the start-up entry could not follow (what was written
    // counts as saved).
    void apply();
    // The note that the start-up entry is the person's own, where the machine's was configured.
    QLabel* startupNote() const { return startupNote_; }

    bool pageEnter(WizardPage& page) override;
    bool pageMayLeave(WizardPage& page) override;
    bool pageCommand(WizardPage& page, int id) override;

  private:
    void updateButtons();

    client::SettingsStore& settings_;
    std::u16string runKey_;
    WizardPage* page_;
    std::array<QCheckBox*, 4> boxes_{};
    QLabel* startupNote_;
    QPushButton* applyButton_;
    QPushButton* resetButton_;
    ui::RoundButton applyRound_;
    ui::RoundButton resetRound_;
    unsigned saved_ = 0;
    unsigned current_ = 0;
};

WizardOutcome runOptionsWizard(ApplicationBase& app, const std::vector<std::u16string>& values);

}  // namespace quor::app
