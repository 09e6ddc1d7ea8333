/*
 * Supplies the wizards' four dialog callbacks from Qt's message boxes and file dialogs.
 * useSystemDialogs assigns each one a lambda that runs a modal dialog over the given owner and
 * turns its outcome into a plain value. Choosing a file to open goes through a QFileDialog
 * subclass that lets the caller's check veto the confirmation. None of the lambdas captures
 * anything, so they do not depend on the lifetime of the environment.
 */
#include "app/gui/wizard_environment.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace quor::app {

namespace {

// The file-open dialog whose confirmation a check can refuse; the dialog then stays open.
class CheckedOpenDialog : public QFileDialog {
  public:
    // The check is copied into the dialog, so the dialog does not depend on the caller's function
    // object.
    CheckedOpenDialog(QWidget* owner, const QString& filter, const std::function<bool(const QString&)>& acceptable)
        : QFileDialog(owner, {}, {}, filter), acceptable_(acceptable) {
        setObjectName(QStringLiteral("openStorageDialog"));
        // The check runs inside the dialog, which a desktop's own dialog would not allow.
        setOption(QFileDialog::DontUseNativeDialog);
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::ExistingFile);
        setDefaultSuffix(QStringLiteral("vol"));
    }

    void accept() override {
        // Returning without the base call leaves exec() running, which is what keeps the dialog
        // open. The check is asked only for a single existing file.
        const QStringList files = selectedFiles();
        // A folder or a name still being typed goes the dialog's own way.
        if (files.size() == 1 && QFileInfo(files.front()).isFile() && !acceptable_(files.front())) return;
        QFileDialog::accept();
    }

  private:
    std::function<bool(const QString&)> acceptable_;
};

}  // namespace

void WizardEnvironment::useSystemDialogs() {
    askYesNo = [](QWidget* owner, const QString& caption, const QString& text) {
        // Anything but Yes, including closing the box, counts as a refusal.
        return QMessageBox::warning(owner, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    showError = [](QWidget* owner, const QString& text) {
        QMessageBox::critical(owner, QStringLiteral("Quorvane Error"), text);
    };
    saveFile = [](QWidget* owner, const QString& folder, const QString& file, const QString& filter) {
        QFileDialog dialog(owner, {}, folder, filter);
        dialog.setObjectName(QStringLiteral("saveStorageDialog"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // A typed name "data" comes back as "data.vol", while "data.img" is kept as typed.
        dialog.setDefaultSuffix(QStringLiteral("vol"));
        if (!file.isEmpty()) dialog.selectFile(file);
        // Cancelling gives a null QString, which callers see as empty.
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().front()
                                                                                       : QString();
    };
    openFile = [](QWidget* owner, const QString& filter, const std::function<bool(const QString&)>& acceptable) {
        // Blocks in exec() until a file passes the check or the user cancels.
        CheckedOpenDialog dialog(owner, filter, acceptable);
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().front()
                                                                                       : QString();
    };
}

}  // namespace quor::app
