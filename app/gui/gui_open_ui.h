// The open and remove flows as the desktop programs show them: error boxes, the keypad, the
// application messages and balloons around an open or a removal, and the file manager afterwards.
#pragma once

#include <QString>

#include "app/vidavez_open.h"

namespace quor::app {

class ApplicationBase;

class GuiOpenUi : public OpenUi {
  public:
    explicit GuiOpenUi(ApplicationBase& app) : app_(app) {}

    void showError(const std::u16string& text) override;
    bool runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                   const std::string& prompt, PinValidator& validator) override;
    void openCancelled() override;
    void vidavezsChanged() override;
    void driveArrived(char16_t letter, bool readOnly) override;
    void driveRemovePending(char16_t letter) override;

    // How long after an open the file manager shows the new drive.
    static constexpr int kExploreDelayMilliseconds = 3000;

  private:
    ApplicationBase& app_;
};

// Opens the file manager on a drive's root folder.
void exploreDrive(char16_t letter);
// The folder a drive letter's files are in here (a letter alone tells a person nothing).
std::u16string driveFolder(char16_t letter);
// "Folder: <the drive's folder>", the line the windows that name a drive add; "No folder: <why>" when the
// driver host could not mount the drive's file system and says why.
QString driveFolderLine(char16_t letter);

}  // namespace quor::app
