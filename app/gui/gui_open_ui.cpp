// The desktop programs' OpenUi.
#include "app/gui/gui_open_ui.h"

#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "app/driver_management.h"
#include "app/gui/application_base.h"
#include "app/gui/keypad_dialog.h"
#include "quor/platform/files.h"
#include "quor/platform/utf.h"
#include "ui/resources.h"

namespace quor::app {

std::u16string driveFolder(char16_t letter) {
    // The letter becomes a drive root before the lookup, so 'Q' is passed to localPath as "Q:\".
    std::string root = platform::localPath(std::u16string(1, letter) + u":\\");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The letter's link names the folder where the files are; that folder is what a person opens.
    std::error_code error;
    // canonical() follows the links but fails when the path does not exist. The error_code form
    // reports that without throwing, and the unresolved root is returned instead.
    const std::filesystem::path folder = std::filesystem::canonical(root, error);
    return platform::utf8ToUtf16(error ? root : folder.string());
}

QString driveFolderLine(char16_t letter) {
    // The failure text is asked for first, because a drive whose file system did not mount has no
    // folder worth resolving.
    const std::string failure = driveMountFailureText(letter);
    if (!failure.empty()) return QStringLiteral("No folder: ") + QString::fromStdString(failure);
    return QStringLiteral("Folder: ") + QString::fromStdU16String(driveFolder(letter));
}

void exploreDrive(char16_t letter) {
    const std::string root = platform::localPath(std::u16string(1, letter) + u":\\");
    ui::openUrl(QUrl::fromLocalFile(QString::fromStdString(root)));
}

void GuiOpenUi::showError(const std::u16string& text) {
    QMessageBox::critical(nullptr, QString::fromStdU16String(kErrorCaption), QString::fromStdU16String(text));
}

bool GuiOpenUi::runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                          const std::string& prompt, PinValidator& validator) {
    // The dialog lives only for this call. Everything the user sees is set before run(), which
    // blocks, and the validator is borrowed by pointer, so it must outlive run().
    KeypadDialog keypad(app_.fonts());
    keypad.setLayout(layout);
    keypad.setName(QString::fromStdU16String(name));
    keypad.setLocation(QString::fromStdU16String(location));
    keypad.setPrompt(prompt);
    keypad.setValidator(&validator);
    // Only 1 means an accepted PIN: onKey() passes it to done() after the validator agrees.
    // Closing the keypad in another way gives false.
    return keypad.run(nullptr) == 1;
}

void GuiOpenUi::openCancelled() { app_.postAppMessage(OpenCancelled); }

void GuiOpenUi::vidavezsChanged() { app_.postAppMessage(VidavezsChanged); }

void GuiOpenUi::driveArrived(char16_t letter, bool readOnly) {
    app_.notifyDriveArrival(letter, readOnly);
    // The arrival notice above goes out whatever this option says; the option decides only about
    // the file manager.
    if (app_.settings().getOption(client::kOptionOpenExplorer)) {
        // The file manager comes after the drive has settled; the program stays responsive meanwhile.
        QTimer::singleShot(kExploreDelayMilliseconds, [letter] { exploreDrive(letter); });
    }
}

void GuiOpenUi::driveRemovePending(char16_t letter) {
    app_.balloon(u"Removing Quorvane Drive " + std::u16string(1, letter) + u":",
                 u"\nClick here to close this message.");
}

}  // namespace quor::app
