/*
 * Turns the mouse events of the attached window into two flags, pressed_ and hover_, and draws a
 * picture button from them. A change of either flag or a new picture asks for a redraw, and the
 * paint event then calls drawButton, which only reads that state. Key events are handed on to the
 * parent.
 */
#include "ui/image_button.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>

namespace quor::ui {

bool ImageButton::onAttach() {
    // Without tracking, Qt reports moves only while a mouse button is down, and the hover check in
    // MouseMove would not run for a resting pointer that starts to move.
    if (window()) window()->setMouseTracking(true);
    return true;
}

void ImageButton::setImage(const QPixmap& image) {
    image_ = image;
    redraw();
}

void ImageButton::setPressed(bool pressed) {
    if (pressed_ == pressed) return;
    pressed_ = pressed;
    redraw();
}

void ImageButton::drawButton(QPainter& painter, const QRect& rect) const {
    // right and bottom lie one past the last pixel, while a QRect made from two points includes
    // both corners. That is why the edges below subtract 1 or 2: a width of 20 from 0 gives right
    // = 20 and a last column of 19.
    const int left = rect.x(), top = rect.y();
    const int right = rect.x() + rect.width(), bottom = rect.y() + rect.height();
    painter.fillRect(rect, QColor(0xFF, 0xFF, 0xFF));
    if (pressed_ || hover_) {
        // Pressed takes precedence over hover and swaps the two edge colours.
        const QColor a = QColor::fromRgb(pressed_ ? kDark : kLight);
        const QColor b = QColor::fromRgb(pressed_ ? kLight : kDark);
        // The first two lines stop one pixel short, at column 18 of 20, and leave the top right
        // and bottom left corners to the second colour.
        painter.fillRect(QRect(QPoint(left, top), QPoint(right - 2, top)), a);
        painter.fillRect(QRect(QPoint(left, top), QPoint(left, bottom - 2)), a);
        painter.fillRect(QRect(QPoint(right - 1, top), QPoint(right - 1, bottom - 1)), b);
        painter.fillRect(QRect(QPoint(left, bottom - 1), QPoint(right - 1, bottom - 1)), b);
    }
    if (image_.isNull()) return;
    const int width = image_.width(), height = image_.height();
    // Centres the picture: 48 pixels in a width of 60 start at 6, or at 7 while pressed. A picture
    // wider than the button gets a negative offset and is cut by the clip below.
    int x = left + (rect.width() - width) / 2;
    int y = top + (rect.height() - height) / 2;
    if (pressed_) {
        x += 1;
        y += 1;
    }
    // Saving and restoring the painter keeps the clip from affecting whatever the caller draws
    // next.
    painter.save();
    // The picture stays inside the one-pixel border that pressing and hovering draw.
    painter.setClipRect(QRect(QPoint(std::max(x, left + 1), std::max(y, top + 1)), QPoint(right - 2, bottom - 2)));
    painter.drawPixmap(x, y, image_);
    painter.restore();
}

bool ImageButton::handleEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) setPressed(true);
            return true;
        case QEvent::MouseButtonRelease:
            // Qt sends the release to the widget that took the press, even when the pointer has
            // left it, so the pressed look ends wherever the button is let go.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) setPressed(false);
            return true;
        case QEvent::MouseButtonDblClick: {
            // A double click is a press followed by the double click itself.
            auto* click = static_cast<QMouseEvent*>(event);
            if (click->button() == Qt::LeftButton) {
                QMouseEvent press(QEvent::MouseButtonPress, click->position(), click->scenePosition(),
                                  click->globalPosition(), click->button(), click->buttons(), click->modifiers());
                // Qt sends the second press of a double click only as this event, so without a
                // made-up press the second click would not look pressed. sendEvent delivers before
                // it returns, so the event can live on the stack.
                QCoreApplication::sendEvent(window(), &press);
            }
            return true;
        }
        case QEvent::MouseMove:
            // Every move asks for hover again, so a key under a resting mouse lights up once the
            // program's window becomes active.
            if (!hover_ && QApplication::activeWindow() != nullptr) {
                hover_ = true;
                redraw();
            }
            return true;
        case QEvent::Enter:
            // No hover look while the program has no active window.
            if (!hover_ && QApplication::activeWindow() != nullptr) {
                hover_ = true;
                redraw();
            }
            return false;
        case QEvent::Leave:
            // Unlike entering, leaving does not ask for an active window, so the hover look also
            // ends after the program has lost activation.
            if (hover_) {
                hover_ = false;
                redraw();
            }
            return false;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            forwardToParent(window(), event);
            return false;
        case QEvent::FocusOut:
            return false;
        case QEvent::Paint: {
            // Qt allows painting on a widget only during its paint event, so the other cases just
            // ask for a redraw. The whole button is drawn each time, whatever part was exposed.
            QPainter painter(window());
            drawButton(painter, window()->rect());
            return false;
        }
        default:
            return true;
    }
}

}  // namespace quor::ui
