/*
 * Loads pictures from the compiled-in resources by number and sends addresses to a replaceable
 * opener, by default the desktop's.
 */
#include "ui/resources.h"

#include <QDesktopServices>

namespace quor::ui {

namespace {
// The static is created on first use and returned by reference, so setUrlOpener replaces it for
// later openUrl calls.
std::function<bool(const QUrl&)>& urlOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}
}  // namespace

QPixmap bitmap(int id) { return QPixmap(QStringLiteral(":/bitmaps/%1.png").arg(id)); }

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 256}) icon.addFile(QStringLiteral(":/bitmaps/icon%1.png").arg(size));
    return icon;
}

bool openUrl(const QUrl& url) { return urlOpener()(url); }

void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener() = std::move(opener); }

}  // namespace quor::ui
