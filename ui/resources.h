#pragma once

#include <QIcon>
#include <QPixmap>
#include <QUrl>
#include <functional>

namespace quor::ui {

// The program's pictures by their bitmap id (a null pixmap for an unknown id).
QPixmap bitmap(int id);
// The application icon.
QIcon applicationIcon();

// Opens an address in the user's browser or viewer. Tests put their own opener in its place.
bool openUrl(const QUrl& url);
void setUrlOpener(std::function<bool(const QUrl&)> opener);

}  // namespace quor::ui
