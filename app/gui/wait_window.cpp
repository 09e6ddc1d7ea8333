/*
 * Shows a small message window while a piece of work runs. runWhile puts the work on a worker
 * thread and spins a local event loop on the calling thread until the worker posts a quit, then
 * hides the window and hands back the result or the exception. The busy flag of the dialog
 * brackets that time and makes onClose refuse.
 */
#include "app/gui/wait_window.h"

#include <QEventLoop>
#include <QFrame>
#include <QVBoxLayout>
#include <exception>
#include <thread>

#include "ui/font_cache.h"
#include "ui/resources.h"
#include "ui/scoped.h"

namespace quor::app {

WaitDialog::WaitDialog(ui::FontCache& fonts, QWidget* parent) : ui::DialogBase(140, parent), fonts_(fonts) {
    setWindowTitle(QStringLiteral("Quorvane Zudedud Vidavez"));
    setWindowIcon(ui::applicationIcon());
    // setMessage and message find this label by its id and cast it to QLabel, so the id and the
    // type must stay together.
    auto* text = ui::withId(new QLabel(this), 1037);
    text->setMinimumWidth(300);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* year = new QLabel(QStringLiteral("Quorvane 2009"), this);
    year->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 10);
    layout->addWidget(text);
    layout->addSpacing(8);
    layout->addWidget(line);
    layout->addWidget(year);
}

void WaitDialog::setMessage(const QString& text) { static_cast<QLabel*>(control(1037))->setText(text); }

QString WaitDialog::message() const { return static_cast<QLabel*>(control(1037))->text(); }

bool WaitDialog::onInitDialog() {
    // The font decides the size and the size decides the centred position, so these three steps
    // keep this order.
    applyFont(fonts_.getFont(833, ui::FontCache::kDefaultStyle));
    adjustSize();
    centreOverOwner();
    return false;
}

QtWaitWindow::QtWaitWindow(ui::FontCache& fonts, QWidget* owner) : dialog_(new WaitDialog(fonts, owner)) {}

QtWaitWindow::~QtWaitWindow() {
    // A parent deletes the dialog itself; the QPointer is null if that has already happened.
    if (dialog_ && !dialog_->parentWidget()) delete dialog_.data();
}

int QtWaitWindow::runWhile(const std::string& text, const std::function<int()>& work) {
    dialog_->setMessage(QString::fromStdString(text));
    dialog_->setBusy(true);
    {
        ui::ForegroundInputAttachment foreground(dialog_);
        dialog_->createModeless(dialog_->parentWidget());
    }

    QEventLoop loop;
    int result = 0;
    // Carries an exception across the threads; one that escaped the thread function would end the
    // program.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued, so the quit runs in the loop's own thread. If the work ends before exec()
        // starts, the event waits and still stops the loop, where a direct quit() would be lost.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Input to other windows waits; the wait window keeps painting.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Must come before result and failure are read: the worker writes both, and it uses locals of
    // this function.
    worker.join();

    dialog_->setBusy(false);
    dialog_->hide();
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace quor::app
