// The notification-area icon of a program: its tooltip, its menu (rebuilt before every showing),
// its clicks and balloons; it knows whether a notification area exists at all.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

namespace quor::app {

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    static constexpr int kBalloonMilliseconds = 4000;
    static constexpr int kMaxTip = 128;
    static constexpr int kMaxBalloonTitle = 64;
    static constexpr int kMaxBalloonText = 256;

    TrayIcon(const QIcon& icon, const QString& tip, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Whether the desktop has a notification area now.
    static bool areaAvailable();
    // Shows the icon; false when there is no notification area to show it in.
    bool add();
    void remove();
    bool shown() const { return icon_.isVisible(); }

    // A balloon on the icon; false when the icon is not shown (the caller finds another way).
    bool balloon(const QString& title, const QString& text);
    const QString& lastBalloonTitle() const { return lastTitle_; }
    const QString& lastBalloonText() const { return lastText_; }

    QMenu& menu() { return menu_; }
    // Adds an entry that reports `id` as a command.
    static QAction* addCommand(QMenu& menu, const QString& text, int id);
    // Asks for the menu's entries as they are now, as before each showing.
    void rebuildMenu() { emit menuRequested(menu_); }

  signals:
    void clicked();
    void menuRequested(QMenu& menu);
    void command(int id);
    void balloonClicked();

  private:
    QSystemTrayIcon icon_;
    QMenu menu_;
    QString lastTitle_;
    QString lastText_;
};

}  // namespace quor::app
