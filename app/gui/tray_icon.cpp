// The tray icon over QSystemTrayIcon.
#include "app/gui/tray_icon.h"

#include <QAction>

namespace quor::app {

// Wires the icon and menu to this object's signals but shows nothing; the icon appears only with
// add().
TrayIcon::TrayIcon(const QIcon& icon, const QString& tip, QObject* parent) : QObject(parent) {
    icon_.setIcon(icon);
    // Keeps at most 127 characters, one less than kMaxTip.
    icon_.setToolTip(tip.left(kMaxTip - 1));
    icon_.setContextMenu(&menu_);
    connect(&menu_, &QMenu::aboutToShow, this, [this] { emit menuRequested(menu_); });
    connect(&menu_, &QMenu::triggered, this, [this](QAction* action) {
        // addCommand stores the id as the action's data; an action without data, such as a plain
        // submenu entry, is ignored here.
        if (action->data().isValid()) emit command(action->data().toInt());
    });
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other activation reasons, such as a double click or the context menu, emit nothing.
        if (reason == QSystemTrayIcon::Trigger) emit clicked();
    });
    connect(&icon_, &QSystemTrayIcon::messageClicked, this, &TrayIcon::balloonClicked);
}

TrayIcon::~TrayIcon() { remove(); }

bool TrayIcon::areaAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TrayIcon::add() {
    if (!areaAvailable()) return false;
    icon_.show();
    return true;
}

void TrayIcon::remove() { icon_.hide(); }

bool TrayIcon::balloon(const QString& title, const QString& text) {
    // Stored before the visibility test, so lastBalloonTitle() and lastBalloonText() hold the cut
    // texts (at most 63 and 255 characters) even when false is returned.
    lastTitle_ = title.left(kMaxBalloonTitle - 1);
    lastText_ = text.left(kMaxBalloonText - 1);
    if (!icon_.isVisible()) return false;
    icon_.showMessage(lastTitle_, lastText_, QSystemTrayIcon::Information, kBalloonMilliseconds);
    return true;
}

QAction* TrayIcon::addCommand(QMenu& menu, const QString& text, int id) {
    QAction* action = menu.addAction(text);
    action->setData(id);
    return action;
}

}  // namespace quor::app
