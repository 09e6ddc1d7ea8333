// The options wizard.
#include "app/gui/options_wizard.h"

#include <QLabel>
#include <unistd.h>

#include "app/gui/application_base.h"
#include "app/startup_entry.h"
#include "quor/client/quor_error.h"
#include "quor/client/settings_store.h"
#include "quor/platform/utf.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::app {
namespace {

// One row of the page: the control id and its caption.
struct Box {
    int id;
    const char* caption;
};
// Rows in display order. Only ids that also occur in kBitBoxes can be changed; the constructor
// disables the other four.
constexpr Box kBoxes[] = {
    {1169, "Include Traveler software on all removable storage"},
    {1168, "Launch the file manager window after opening"},
    {1171, "Remove Quorvane devices on exit"},
    {1175, "Launch Quorvane Zudedud Vidavez application on system startup"},
    {1172, "Automatically check for software update"},
    {1170, "Make Quorvane Zudedud Vidavez visible only to user that created it"},
    {1174, "Prompt for pass code hints when creating storage"},
    {1173, "Auto-expand storage by default"},
};

}  // namespace

// The run key is settled once, here, from the administrator argument or, without one, from the
// effective user being root. load and apply both use it, so they read and write the same start-up
// entry.
OptionsWizard::OptionsWizard(ui::FontCache& fonts, client::SettingsStore& settings,
                             const std::u16string& moduleDirectory, std::optional<bool> administrator)
    : WizardFrame(fonts),
      settings_(settings),
      runKey_(runKeyFor(client::SettingsStore::runKeyPath(), administrator.value_or(::geteuid() == 0))) {
    page_ = new WizardPage(*this, 1167, QStringLiteral("Quorvane Zudedud Vidavez - Options"));
    auto* heading = new QLabel(QStringLiteral("Options"), page_);
    heading->setGeometry(32, 16, 400, 28);
    QFont headingFont = fonts.getFont(1200, ui::FontCache::kBold);
    heading->setFont(headingFont);
    int y = 56;
    for (const Box& box : kBoxes) {
        auto* check = ui::withId(new QCheckBox(QString::fromLatin1(box.caption), page_), box.id);
        check->setGeometry(40, y, 520, 26);
        y += 30;
        // boxes_ is indexed by bit, not by row, so reordering kBoxes does not disturb the bit
        // sets. Only these boxes send commands to the page.
        for (std::size_t bit = 0; bit < kBitBoxes.size(); ++bit) {
            if (kBitBoxes[bit] == box.id) {
                boxes_[bit] = check;
                page_->bindCommand(check);
            }
        }
        if (std::find(kBitBoxes.begin(), kBitBoxes.end(), box.id) == kBitBoxes.end()) check->setEnabled(false);
    }
    boxes_[3]->setVisible(settings.runsFromInstallDirectory(moduleDirectory));
    startupNote_ = new QLabel(page_);
    startupNote_->setObjectName(QStringLiteral("startupNote"));
    startupNote_->setWordWrap(true);
    startupNote_->setStyleSheet(QStringLiteral("color: #555;"));
    startupNote_->setGeometry(40, y + 4, 310, 56);
    startupNote_->setText(
        QStringLiteral("Starts with your own desktop session only: starting it for every user "
                       "of this computer needs the administrator."));
    // isVisibleTo asks whether the box would show once the page does; isVisible would be false
    // here, as the page is not on screen yet. The note appears only with the start-up box and only
    // when the key differs from the machine's.
    startupNote_->setVisible(boxes_[3]->isVisibleTo(page_) && runKey_ != client::SettingsStore::runKeyPath());
    applyButton_ = ui::withId(new QPushButton(page_), kApply);
    resetButton_ = ui::withId(new QPushButton(page_), kReset);
    applyButton_->setGeometry(360, y + 4, 100, 56);
    resetButton_->setGeometry(470, y + 4, 100, 56);
    page_->bindCommand(applyButton_);
    page_->bindCommand(resetButton_);
    const QFont& font = fonts.getFont(833, ui::FontCache::kDefaultStyle);
    applyRound_.attach(applyButton_);
    applyRound_.setFont(font);
    applyRound_.setImage(ui::bitmap(215), QStringLiteral("APPLY"));
    resetRound_.attach(resetButton_);
    resetRound_.setFont(font);
    resetRound_.setImage(ui::bitmap(216), QStringLiteral("RESET"));
    addPage(page_);
}

// Bits 0 to 2 come from the settings store, bit 3 from the start-up entry. With the first and
// third options on and the entry present, saved_ is 1 + 4 + 8 = 13. Both sets end up equal, so
// APPLY and RESET go off.
void OptionsWizard::load() {
    saved_ = 0;
    for (std::size_t bit = 0; bit < 3; ++bit) {
        if (settings_.getOption(kBitBoxes[bit])) saved_ |= 1u << bit;
    }
    if (startsWithSession(runKey_)) saved_ |= 1u << 3;
    current_ = saved_;
    for (std::size_t bit = 0; bit < boxes_.size(); ++bit) boxes_[bit]->setChecked((current_ >> bit) & 1u);
    updateButtons();
}

void OptionsWizard::apply() {
    for (std::size_t bit = 0; bit < 3; ++bit) settings_.setOption(kBitBoxes[bit], (current_ >> bit) & 1u);
    const bool startup = (current_ >> 3) & 1u;
    const bool followed = setStartsWithSession(runKey_, startup);
    // If the entry could not follow, bit 3 of saved_ is set to the opposite of what was wanted.
    // With current_ = 9 and a failed write saved_ becomes 1; with current_ = 1 and a failed
    // removal it becomes 9. The sets then still differ, so APPLY stays available for another try.
    saved_ = followed ? current_ : (current_ & ~(1u << 3)) | (startup ? 0u : 1u << 3);
    updateButtons();
    // Thrown last, after the three options are stored and the buttons match the new saved_.
    if (!followed)
        throw client::QuorError(u"The start-up entry " + platform::utf8ToUtf16(autostartEntryPath(runKey_)) +
                                u" could not be " + (startup ? u"written." : u"removed."));
}

// Pending changes enable APPLY and RESET and block Cancel and Next; without changes it is the
// other way round.
void OptionsWizard::updateButtons() {
    const bool changed = current_ != saved_;
    applyButton_->setEnabled(changed);
    resetButton_->setEnabled(changed);
    enableButton(kCancelButton, !changed);
    enableButton(kNextButton, !changed);
}

bool OptionsWizard::pageEnter(WizardPage&) {
    setMode(2);
    load();
    return true;
}

bool OptionsWizard::pageMayLeave(WizardPage&) { return current_ == saved_; }

// RESET is simply load: it reads the stored state again and drops what was not applied. A click on
// a box only changes current_; nothing is written until APPLY.
bool OptionsWizard::pageCommand(WizardPage&, int id) {
    if (id == kApply) {
        apply();
        return true;
    }
    if (id == kReset) {
        load();
        return true;
    }
    for (std::size_t bit = 0; bit < kBitBoxes.size(); ++bit) {
        if (kBitBoxes[bit] == id) {
            // Clears the box's bit, then sets it again if ticked: unticking id 1171 (bit 2) turns
            // 13 into 9.
            current_ = (current_ & ~(1u << bit)) | (boxes_[bit]->isChecked() ? 1u << bit : 0u);
            updateButtons();
            return true;
        }
    }
    return false;
}

// The values are not used, and the outcome is Closed whatever was applied.
WizardOutcome runOptionsWizard(ApplicationBase& app, const std::vector<std::u16string>&) {
    OptionsWizard wizard(app.fonts(), app.settings(), app.moduleDirectory());
    runWizardFrame(app, wizard);
    return WizardOutcome::Closed;
}

}  // namespace quor::app
