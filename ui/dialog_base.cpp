/*
 * Carries a dialog from opening to closing. runModal and createModeless record modal_, settle the
 * owner and call initDialog, so a subclass fills its controls before anything is shown. Bound
 * buttons, Enter and Escape arrive at onCommand through command(), while the close box goes
 * through closeWith, where onClose may refuse and modal_ decides between ending the modal loop and
 * hiding.
 */
#include "ui/dialog_base.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace quor::ui {

DialogBase::DialogBase(int templateId, QWidget* parent) : QDialog(parent), templateId_(templateId) {
    // Every dialog and its edits, lists, buttons and texts are painted on white.
    QPalette white = palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
        white.setColor(role, Qt::white);
    setPalette(white);
    // Qt fills the background of windows by itself but not of child widgets, which createModeless
    // can make of this dialog.
    setAutoFillBackground(true);
}

void DialogBase::initDialog() {
    // A title given through setText wins; otherwise the caption set on the window is taken over.
    // This runs before onInitDialog, which may still replace it.
    if (title_.isEmpty())
        title_ = windowTitle();
    else
        setWindowTitle(title_);
    onInitDialog();
}

int DialogBase::runModal(QWidget* owner) {
    modal_ = true;
    // setParent without flags would drop the window type and embed the dialog in its owner, so the
    // present flags are passed along.
    if (owner != parentWidget()) setParent(owner, windowFlags());
    initDialog();
    return exec();
}

void DialogBase::createModeless(QWidget* owner, bool show, bool child) {
    modal_ = false;
    if (child) {
        setParent(owner, Qt::Widget);
    } else if (owner != parentWidget()) {
        setParent(owner, windowFlags());
    }
    initDialog();
    if (show) this->show();
}

bool DialogBase::closeWith(int result) {
    if (!onClose(result)) return false;
    // Modeless dialogs are hidden, not destroyed, so they can be shown again with their contents.
    if (modal_)
        done(result);
    else
        hide();
    return true;
}

void DialogBase::closeEvent(QCloseEvent* event) {
    // Qt must not close the dialog itself, or a refusal by onClose would have no effect.
    event->ignore();
    closeWith(0);
}

// Neither key closes the dialog by itself: onCommand must call done or closeWith, and its default
// does nothing.
void DialogBase::accept() { command(1); }
void DialogBase::reject() { command(2); }

bool DialogBase::command(int id) { return onCommand(id); }

void DialogBase::applyFont(const QFont& font) {
    for (QWidget* child : findChildren<QWidget*>()) child->setFont(font);
}

void DialogBase::setText(const QString& text) {
    title_ = text;
    setWindowTitle(text);
    update();
}

QWidget* DialogBase::control(int id) const { return findChild<QWidget*>(QString::number(id)); }

void DialogBase::bindCommand(QAbstractButton* button) {
    bool ok = false;
    // The id is read once, so withId must name the button before this call. A name that is not a
    // number leaves the button unbound, and binding twice would report each click twice.
    const int id = button->objectName().toInt(&ok);
    if (!ok) return;
    connect(button, &QAbstractButton::clicked, this, [this, id] { command(id); });
}

void DialogBase::centreOverOwner() {
    auto ownerOf = [](QWidget* w) -> QWidget* {
        QWidget* parent = w->parentWidget();
        return parent ? parent->window() : nullptr;
    };
    QWidget* owner = ownerOf(this);
    while (owner && (!owner->isVisible() || owner->isMinimized())) owner = ownerOf(owner);

    QRect reference;
    if (owner) {
        reference = owner->frameGeometry();
    } else if (QScreen* where = QWidget::screen() ? QWidget::screen() : QGuiApplication::primaryScreen()) {
        reference = where->availableGeometry();
    }
    const QRect own = frameGeometry();
    // The midpoint of the reference less half the dialog: for a reference from 100 to 900 and a
    // width of 400, x is (100 + 900 - 400) / 2 = 300, which leaves 200 on either side.
    const int right = reference.x() + reference.width();
    const int bottom = reference.y() + reference.height();
    move((reference.x() + right - own.width()) / 2, (reference.y() + bottom - own.height()) / 2);
}

}  // namespace quor::ui
