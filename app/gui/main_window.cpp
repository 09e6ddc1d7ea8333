// The main window.
#include "app/gui/main_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QUrl>
#include <algorithm>

#include "app/gui/application_base.h"
#include "app/gui/wizard_kinds.h"
#include "ui/about_dialog.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::app {
namespace {

struct Task {
    int id;
    int bitmap;
    const char* caption;
};
constexpr Task kTasks[6] = {
    {MainWindow::kCreate, 210, "Create new Quorvane Zudedud Vidavez"},
    {MainWindow::kExplore, 211, "Explore existing Quorvane Zudedud Vidavez"},
    {MainWindow::kManage, 212, "Manage active Quorvane Zudedud Vidavez"},
    {MainWindow::kOptions, 236, "Set options for Quorvane Zudedud Vidavez"},
    {MainWindow::kHelp, 232, "Need Help?"},
    {MainWindow::kAbout, 214, "About"},
};

constexpr int kWidth = 820;
constexpr int kColumnWidth = 380;
constexpr int kRowHeight = 100;
constexpr int kPictureSize = 64;
constexpr int kTasksHeight = 3 * kRowHeight + 20;
constexpr int kNoticeMinimumHeight = 56;
constexpr int kNoticeGap = 20;

// The task pictures are 64 pixels high; a smaller strip (help shares the wizards' 40-pixel one) is
// scaled up to match.
QPixmap taskPicture(int id) {
    const QPixmap strip = ui::bitmap(id);
    if (strip.isNull() || strip.height() >= kPictureSize) return strip;
    return strip.scaledToHeight(kPictureSize, Qt::SmoothTransformation);
}

}  // namespace

MainWindow::MainWindow(ApplicationBase& app) : ui::DialogBase(208), app_(app) {
    setWindowTitle(QStringLiteral("Quorvane Zudedud Vidavez - Where private content stays private"));
    setWindowIcon(ui::applicationIcon());
    for (int i = 0; i < 6; ++i) {
        buttons_[i] = ui::withId(new QPushButton(this), kTasks[i].id);
        // Tasks on the left and right of three rows: create and explore, manage and options, help and About.
        buttons_[i]->setGeometry(20 + (i % 2) * (kColumnWidth + 20), 20 + (i / 2) * kRowHeight, kColumnWidth, 80);
        buttons_[i]->setAutoDefault(false);
        bindCommand(buttons_[i]);
    }
    notice_ = ui::withId(new QLabel(this), kNotice);
    notice_->setGeometry(20, 20 + 3 * kRowHeight, kWidth - 40, kNoticeMinimumHeight);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("QLabel { background: #eef1fb; border: 1px solid #9aa6d8; padding: 4px; }"));
    notice_->setCursor(Qt::PointingHandCursor);
    notice_->installEventFilter(this);
    notice_->hide();
    // The window ends below the last row of tasks; a notice adds its own band while it shows.
    setFixedSize(kWidth, kTasksHeight);
}

bool MainWindow::onInitDialog() {
    const QFont& font = app_.fonts().getFont(900, ui::FontCache::kBold);
    for (int i = 0; i < 6; ++i) {
        round_[i].attach(buttons_[i]);
        round_[i].setFont(font);
        round_[i].setImage(taskPicture(kTasks[i].bitmap), QString::fromLatin1(kTasks[i].caption),
                           ui::RoundButton::kCaptionRight);
    }
    return false;
}

void MainWindow::showNotice(const QString& title, const QString& text, char16_t drive) {
    notice_->setText(QStringLiteral("<b>%1</b><br>%2")
                         .arg(title.toHtmlEscaped(), text.trimmed().toHtmlEscaped().replace(u'\n', "<br>")));
    noticeDrive_ = drive;
    // The band grows with the notice's lines (a drive's folder, read-only), none cut off.
    const int height = std::max(kNoticeMinimumHeight, notice_->heightForWidth(notice_->width()));
    notice_->resize(notice_->width(), height);
    notice_->show();
    setFixedSize(kWidth, kTasksHeight + height + kNoticeGap);
}

void MainWindow::driveRemoved(char16_t drive) {
    if (drive == 0 || drive != noticeDrive_ || notice_->isHidden()) return;
    hideNotice();
}

void MainWindow::hideNotice() {
    notice_->hide();
    noticeDrive_ = 0;
    setFixedSize(kWidth, kTasksHeight);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // As with a balloon, a click on the notice closes it.
    if (watched == notice_ && event->type() == QEvent::MouseButtonRelease) hideNotice();
    return ui::DialogBase::eventFilter(watched, event);
}

bool MainWindow::onCommand(int id) {
    bool task = true;
    app_.guarded([&] {
        switch (id) {
            case kCreate:
                app_.spawnWizard(kWizardCreate, u"");
                break;
            case kExplore:
                app_.spawnWizard(kWizardOpen, u"");
                break;
            case kManage:
                app_.postAppMessage(ShowManager);
                break;
            case kOptions:
                app_.spawnWizard(kWizardOptions, u"");
                break;
            case kHelp:
                task = false;
                ui::openUrl(QUrl::fromLocalFile(QString::fromStdU16String(app_.moduleDirectory()) +
                                                QStringLiteral("quorvanehelp.html")));
                break;
            case kAbout: {
                task = false;
                ui::AboutDialog about(app_.fonts());
                about.runModal(this);
                break;
            }
            default:
                task = false;
                break;
        }
    });
    if (task) {
        taskClose_ = true;
        closeWith(1);
        taskClose_ = false;
    }
    return true;
}

bool MainWindow::onClose(int) {
    if (!standalone_) return true;
    if (taskClose_) {
        // The wizard's Home brings the window back; meanwhile it waits in the task bar.
        showMinimized();
        return false;
    }
    if (app_.confirmExit(this)) QCoreApplication::exit(0);
    return false;
}

}  // namespace quor::app
