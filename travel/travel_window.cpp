// The travel program's window without a notification area.
#include "travel/travel_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "app/gui/application_base.h"
#include "travel/travel_application.h"
#include "ui/resources.h"

namespace quor::travel {
namespace {

constexpr char kNotOpenYet[] = "not open yet";

QLabel* pathLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The labels and buttons are made without a parent. Adding them to the layouts installed on this
// window makes the window their owner, so none is deleted by hand.
TravelWindow::TravelWindow(const QString& storagePath)
    : storage_(pathLabel(storagePath)),
      folderLabel_(pathLabel(QString::fromLatin1(kNotOpenYet))),
      notice_(new QLabel),
      openFolder_(new QPushButton(QStringLiteral("Open folder"))),
      exit_(new QPushButton(QStringLiteral("Exit"))) {
  setWindowTitle(QStringLiteral("Quorvane Travel Mode"));
  setWindowIcon(ui::applicationIcon());
  notice_->setWordWrap(true);
  // Disabled to match the empty folder_; setDriveFolder enables it once there is a folder to open.
  openFolder_->setEnabled(false);

  auto* details = new QFormLayout;
  details->addRow(QStringLiteral("Storage:"), storage_);
  details->addRow(QStringLiteral("Folder:"), folderLabel_);
  auto* about = new QPushButton(QStringLiteral("About"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(openFolder_);
  buttons->addStretch();
  buttons->addWidget(about);
  buttons->addWidget(exit_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(details);
  layout->addWidget(notice_);
  layout->addLayout(buttons);
  setMinimumWidth(460);

  // The folder is read at the click, so a later setDriveFolder needs no new connection.
  connect(openFolder_, &QPushButton::clicked, this,
          [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder_)); });
  connect(about, &QPushButton::clicked, this, [this] { emit command(kCommandAbout); });
  connect(exit_, &QPushButton::clicked, this, [this] { emit command(app::kCommandExit); });
}

void TravelWindow::setDriveFolder(const QString& folder) {
  // The constructor already shows the state for an empty folder, so an empty first call may return
  // here.
  if (folder == folder_) return;
  folder_ = folder;
  folderLabel_->setText(folder.isEmpty() ? QString::fromLatin1(kNotOpenYet) : folder);
  openFolder_->setEnabled(!folder.isEmpty());
}

void TravelWindow::showNotice(const QString& title, const QString& text) {
  // Escaping comes before the newlines are replaced, or the inserted line breaks would be escaped
  // too and show as text. Both values go into one arg call, so a %2 inside the title stays as it
  // is.
  notice_->setText(QStringLiteral("<b>%1</b><br>%2")
                       .arg(title.toHtmlEscaped(),
                            text.trimmed().toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
}

void TravelWindow::closeEvent(QCloseEvent* event) {
  // Qt hides a window whose close event is accepted. Ignoring it keeps the window on screen while
  // the receiver of the command decides.
  event->ignore();
  emit command(app::kCommandExit);
}

}  // namespace quor::travel
