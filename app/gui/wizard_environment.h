// What the create and open wizards take from the program around them: the driver, the open flow's
// windows, the settings, the folders, and the message boxes (which tests answer in their place).
#pragma once

#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace quor::client {
class ControlDevice;
class RecentList;
}  // namespace quor::client

namespace quor::ui {
class FontCache;
}

namespace quor::app {

class OpenUi;

struct WizardEnvironment {
    ui::FontCache& fonts;
    client::ControlDevice& control;
    // The keypad and the notifications of opening (balloon, main window's list, file manager).
    OpenUi& openUi;
    client::RecentList& recent;
    // An option of the settings store by its check box id (the traveler software 1169, ...).
    std::function<bool(int)> option;
    // The documents folder (the current directory when it cannot be had).
    std::u16string documentsFolder;
    // The program's own folder: the traveler program "quortravel.exe" and "quorvane.ico".
    std::u16string programFolder;

    // A warning question with Yes and No; true for Yes. Message boxes by default.
    std::function<bool(QWidget* owner, const QString& caption, const QString& text)> askYesNo;
    // An error box captioned "Quorvane Error".
    std::function<void(QWidget* owner, const QString& text)> showError;
    // The system's file dialogs: the chosen path, empty when cancelled. The save dialog asks before
    // overwriting and adds ".vol" to a name without an extension; the open dialog keeps itself
    // open while `acceptable` refuses the confirmed file (which says why itself).
    std::function<QString(QWidget* owner, const QString& folder, const QString& file, const QString& filter)> saveFile;
    std::function<QString(QWidget* owner, const QString& filter, const std::function<bool(const QString&)>& acceptable)>
        openFile;

    // Starts the burn wizard for an ISO image in a wizard child of its own.
    std::function<void(const std::u16string& image)> burnImage;

    // Fills the four dialogs with the system's message boxes and file dialogs.
    void useSystemDialogs();
};

}  // namespace quor::app
