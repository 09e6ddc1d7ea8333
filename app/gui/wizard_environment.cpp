#include "app/gui/wizard_environment.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quor::app {

void WizardEnvironment::useSystemDialogs() {
    askYesNo = [](QWidget* owner, const QString& caption, const QString& text) {
        return QMessageBox::warning(owner, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    showError = [](QWidget* owner, const QString& text) {
        QMessageBox::critical(owner, QStringLiteral("Quorvane Error"), text);
    };
    saveFile = [](QWidget* owner, const QString& folder, const QString& file, const QString& filter) {
        return QFileDialog::getSaveFileName(owner, {}, file.isEmpty() ? folder : file, filter);
    };
    openFile = [](QWidget* owner, const QString& filter) { return QFileDialog::getOpenFileName(owner, {}, {}, filter); };
}

}  // namespace quor::app
