// The open-storage wizard: a list of storages, drives and recent files (or any file through
// "Other"), the drive letter and read-only choices, the keypad, and the page that names the drive.
#pragma once

#include <string>

#include "app/gui/wizard_environment.h"
#include "app/gui/wizard_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace quor::app {

class VidavezList;

class OpenWizard : public WizardFrame {
    Q_OBJECT
  public:
    enum Page { kChoose, kCongratulations };

    explicit OpenWizard(WizardEnvironment& environment, QWidget* parent = nullptr);

    const std::u16string& location() const { return location_; }
    char16_t driveLetter() const { return letter_; }
    VidavezList* list() const { return list_; }
    QComboBox* letterChoice() const { return letters_; }
    QCheckBox* readOnlyChoice() const { return readOnly_; }
    WizardPage* page(Page which) const { return pages_[which]; }

    // "Other": the file dialog until a storage or nothing is chosen.
    void chooseOtherFile();

    bool pageEnter(WizardPage& page) override;
    int pageNext(WizardPage& page) override;
    bool pageCommand(WizardPage& page, int id) override;

  private:
    WizardEnvironment& env_;
    ui::RoundButton otherRound_;
    WizardPage* pages_[2]{};
    VidavezList* list_ = nullptr;
    QComboBox* letters_ = nullptr;
    QCheckBox* readOnly_ = nullptr;
    QLabel* driveLine_ = nullptr;
    QLabel* folderLine_ = nullptr;
    std::u16string location_;
    char16_t letter_ = 0;
};

}  // namespace quor::app
