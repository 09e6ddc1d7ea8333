/*
 * Turns an ordinary widget into a round picture button cut from a strip of square frames. setImage
 * measures the widget, stores those sizes and masks the widget to the circle and its caption;
 * drawItem later relies on the stored sizes. Paint events draw the frame chosen from the widget's
 * state and hover_, which Enter and Leave events keep up to date.
 */
#include "ui/round_button.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace quor::ui {

bool RoundButton::onAttach() {
    // Hover is tracked through Enter and Leave in handleEvent, so Qt's own repaint on hover is not
    // needed.
    if (window()) window()->setAttribute(Qt::WA_Hover, false);
    return true;
}

// An absent image or caption and a style of 0 keep the earlier values. Without any image so far
// the call does nothing, not even store the caption. Without a window the values are stored but no
// mask is made.
void RoundButton::setImage(std::optional<QPixmap> image, std::optional<QString> caption, std::uint32_t style) {
    if (image) {
        image_ = *image;
        frameWidth_ = frameHeight_ = image_.height();
        radius_ = (image_.height() - 2) / 2;
    } else if (image_.isNull()) {
        return;
    }
    if (caption) {
        hasCaption_ = true;
        caption_ = *caption;
    }
    if (style != 0) style_ = style;
    QWidget* w = window();
    if (!w) return;

    // The size is read only here, so after the widget is resized setImage must run again for the
    // mask and the picture to fit.
    const QRect r = w->rect();
    clientWidth_ = r.width();
    clientHeight_ = r.height();
    // Leaves a box of 2 * radius + 4. For a 48 pixel widget and a 40 pixel frame the radius is 19,
    // dx is 3 and the box is 42 wide, which leaves room for the pressed picture's one-pixel shift.
    const int dx = (clientWidth_ - 2 * radius_) / 2 - 2;
    const int dy = (clientHeight_ - 2 * radius_) / 2 - 2;

    QRegion captionRegion;
    if (hasCaption_) {
        const QFontMetrics metrics(getFont());
        const int textWidth = metrics.horizontalAdvance(caption_);
        const int textHeight = metrics.height();
        QRect t;
        if (style_ & kCaptionRight) {
            const int left = r.left() + frameWidth_ + 10;
            const int top = r.top() + (clientHeight_ - textHeight) / 2;
            t = QRect(left, top, textWidth + 8, textHeight);
        } else {
            const int top = r.top() + frameHeight_ + 3;
            const int left = r.left() + (clientWidth_ - textWidth) / 2;
            t = QRect(left, top, textWidth, r.top() + clientHeight_ - top);
        }
        captionRegion = QRegion(t);
    }

    // The circle's box: the client area shrunk to the strip's size, pushed against the left edge
    // (caption on the right) or the top edge (caption below).
    int left = dx, top = dy, right = clientWidth_ - dx, bottom = clientHeight_ - dy;
    if (style_ & kCaptionRight) {
        left -= dx;
        right -= dx;
    } else {
        top -= dy;
        bottom -= dy;
    }
    const QRect e(QPoint(left, top), QPoint(right - 1, bottom - 1));
    QRegion circle(e, QRegion::Ellipse);
    // Adds the upper right quarter of the box to the circle, so that corner stays square.
    if (style_ & kSquareCorner)
        circle = circle.united(QRegion(QRect(QPoint(left + radius_, top), QPoint(right - 1, bottom - radius_ - 1))));
    // The exclusive-or acts as a union because the two areas do not overlap: with 40 pixel frames
    // a 42 pixel circle box ends at 41, while the caption starts at 43 below or 50 to the right.
    shape_ = hasCaption_ ? circle.xored(captionRegion) : circle;
    w->setMask(shape_);
    w->update();
}

int RoundButton::frameIndex(State state, bool hover) {
    if (state.disabled) return 2;
    if (state.focus) return hover ? 4 : 1;
    return hover ? 3 : 0;
}

// Falls back to the first frame when the strip is too short, so a single square picture serves for
// every state. In a 200 wide strip of 40 pixel frames, index 4 starts at 160.
int RoundButton::sourceX(int index) const {
    const int x = frameWidth_ * index;
    return x < image_.width() ? x : 0;
}

void RoundButton::drawItem(QPainter& painter, const QRect& rect, State state) const {
    QPixmap compose(rect.size());
    compose.fill(Qt::white);
    {
        // This painter must end before compose is drawn to the widget, hence the block.
        QPainter p(&compose);
        // Everything is composed relative to the item rectangle; a selected button draws its
        // picture one pixel right and down, its caption stays put.
        QRect r(QPoint(0, 0), rect.size());
        const QRect captionBase = r;
        if (!state.disabled && state.selected) r.translate(1, 1);
        const int index = frameIndex(state, hover_);
        if (!image_.isNull()) {
            QPoint at = (style_ & kCaptionRight) ? QPoint(r.left(), r.top() + (clientHeight_ - frameHeight_) / 2)
                                                 : QPoint(r.left() + (clientWidth_ - frameWidth_) / 2, r.top());
            p.drawPixmap(at, image_, QRect(sourceX(index), 0, frameWidth_, frameHeight_));
        }
        if (hasCaption_) {
            p.setFont(getFont());
            p.setPen(hover_ ? hoverTextColour : textColour);
            const QFontMetrics metrics(getFont());
            // "&" marks the mnemonic letter (underlined), as on a standard button.
            const int w = metrics.size(Qt::TextShowMnemonic | Qt::TextSingleLine, caption_).width();
            if (style_ & kCaptionRight) {
                const int left = captionBase.left() + frameWidth_ + 10;
                p.drawText(QRect(left, captionBase.top(), captionBase.right() - left + 1, captionBase.height()),
                           Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, caption_);
            } else {
                const int top = captionBase.top() + frameHeight_ + 3;
                const QRect band(captionBase.left() + (captionBase.width() - w) / 2, top, w,
                                 captionBase.bottom() - top + 1);
                p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip | Qt::TextShowMnemonic,
                           caption_);
            }
        }
    }
    painter.drawPixmap(rect.topLeft(), compose);
}

RoundButton::State RoundButton::currentState() const {
    State s;
    QWidget* w = window();
    if (!w) return s;
    s.disabled = !w->isEnabled();
    // A widget that is not a button keeps the default for selected.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) s.selected = button->isDown();
    s.focus = w->hasFocus();
    return s;
}

void RoundButton::setCursor() {
    if (window()) window()->setCursor(hover_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Paint, Enter and Leave return false; mouse events and the rest return true, the mouse ones after
// refreshing the cursor.
bool RoundButton::handleEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::Paint: {
            QPainter painter(window());
            drawItem(painter, window()->rect(), currentState());
            return false;
        }
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            setCursor();
            return true;
        case QEvent::Enter:
            // Redraws only on a real change of hover_, so a repeated Enter costs nothing.
            if (!hover_) {
                hover_ = true;
                setCursor();
                redraw();
            }
            return false;
        case QEvent::Leave:
            if (hover_) {
                hover_ = false;
                setCursor();
                redraw();
            }
            return false;
        default:
            return true;
    }
}

}  // namespace quor::ui
