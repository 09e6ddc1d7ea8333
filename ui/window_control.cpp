/*
 * Routes a widget's events through an overridable handler by means of a Qt event filter, and reads
 * or writes its text and font. Attaching installs the filter, which asks handleEvent about each
 * event; the key-forwarding handler diverts chosen keys to the parent widget.
 */
#include "ui/window_control.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <memory>

namespace quor::ui {

WindowControl::~WindowControl() {
    if (window_) window_->removeEventFilter(this);
}

bool WindowControl::attach(QWidget* widget) {
    // A null widget only detaches, yet onAttach still runs.
    if (window_) window_->removeEventFilter(this);
    window_ = widget;
    if (widget) widget->installEventFilter(this);
    return onAttach();
}

QString WindowControl::getText() const {
    if (!window_) return {};
    if (auto* button = qobject_cast<QAbstractButton*>(window_)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(window_)) return edit->text();
    if (auto* label = qobject_cast<QLabel*>(window_)) return label->text();
    return window_->windowTitle();
}

void WindowControl::setText(const QString& text) {
    if (!window_) return;
    if (auto* button = qobject_cast<QAbstractButton*>(window_))
        button->setText(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(window_))
        edit->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(window_))
        label->setText(text);
    else
        window_->setWindowTitle(text);
}

bool WindowControl::handleEvent(QEvent*) { return true; }

void WindowControl::setFont(const QFont& font) {
    if (window_) {
        window_->setFont(font);
        window_->update();
    }
    // Remembered even with no widget attached; from then on getFont returns this copy, not the
    // widget's own font.
    font_ = font;
    hasFont_ = true;
}

QFont WindowControl::getFont() const {
    if (hasFont_) return font_;
    return window_ ? window_->font() : QFont();
}

bool WindowControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    // The two results have opposite senses: a forwarded Escape makes handleEvent return false,
    // which becomes true here and stops Qt's delivery.
    return !handleEvent(event);
}

void WindowControl::redraw() {
    if (window_) window_->update();
}

void forwardToParent(QWidget* widget, QEvent* event) {
    if (!widget || !widget->parentWidget()) return;
    // sendEvent does not take ownership, so the copy is freed here.
    std::unique_ptr<QEvent> copy(event->clone());
    QCoreApplication::sendEvent(widget->parentWidget(), copy.get());
}

bool KeyForwardingControl::isForwardedKey(int key, Qt::KeyboardModifiers modifiers) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return true;
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    // Digits count from either part of the keyboard, but a main-keyboard period falls through to
    // the switch and gives false.
    if (keypad && (key == Qt::Key_Period || key == Qt::Key_Comma)) return true;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Delete:
        case Qt::Key_Escape:
        case Qt::Key_Backspace:
        case Qt::Key_NumLock:
            return true;
        default:
            return false;
    }
}

bool KeyForwardingControl::handleEvent(QEvent* event) {
    // Releases are taken along with presses, so the widget sees neither half of a forwarded
    // keystroke.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isForwardedKey(key->key(), key->modifiers())) {
            forwardToParent(window(), event);
            return false;
        }
    }
    return true;
}

}  // namespace quor::ui
