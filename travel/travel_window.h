// The travel program's window for desktops without a notification area: the storage, the folder
// its drive is in (with a button that opens it), the latest notice, About and Exit, which the tray
// icon's balloons and menu give elsewhere.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace quor::travel {

class TravelWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TravelWindow(const QString& storagePath);

  // The drive's folder once the storage is open; empty while it is not.
  void setDriveFolder(const QString& folder);
  void showNotice(const QString& title, const QString& text);

  QString driveFolder() const { return folder_; }
  QString storageText() const { return storage_->text(); }
  QString noticeText() const { return notice_->text(); }
  QPushButton& openFolderButton() { return *openFolder_; }
  QPushButton& exitButton() { return *exit_; }

 signals:
  // Exit or About, by the tray menu's command numbers.
  void command(int id);

 protected:
  // Closing the window is Exit, which may still refuse.
  void closeEvent(QCloseEvent* event) override;

 private:
  QString folder_;
  QLabel* storage_;
  QLabel* folderLabel_;
  QLabel* notice_;
  QPushButton* openFolder_;
  QPushButton* exit_;
};

}  // namespace quor::travel
