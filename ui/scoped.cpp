/*
 * Ties a busy cursor and a window raise to object lifetimes.
 */
#include "ui/scoped.h"

#include <QGuiApplication>

namespace quor::ui {

void WaitCursor::set(bool on) {
    // Qt stacks override cursors, so an unmatched push would leave one behind.
    if (on == on_) return;
    on_ = on;
    if (on)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

ForegroundInputAttachment::~ForegroundInputAttachment() {
    if (window_ && window_->isVisible()) {
        window_->raise();
        window_->activateWindow();
    }
}

}  // namespace quor::ui
