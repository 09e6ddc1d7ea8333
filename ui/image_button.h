#pragma once

#include <QPixmap>
#include <QRect>

#include "ui/window_control.h"

class QPainter;

namespace quor::ui {

// A flat picture button with a raised edge while hovered and a sunken edge while pressed; the
// keys of the PIN keypad. Keys typed on it go to its parent.
class ImageButton : public WindowControl {
  public:
    static constexpr unsigned kDark = 0x7A7A7A;
    static constexpr unsigned kLight = 0xB3B3B3;

    void setImage(const QPixmap& image);
    const QPixmap& image() const { return image_; }
    void drawButton(QPainter& painter, const QRect& rect) const;

    bool pressed() const { return pressed_; }
    bool hover() const { return hover_; }
    // The keypad draws a key pressed while its physical key is held.
    void setPressed(bool pressed);

    bool onAttach() override;
    bool handleEvent(QEvent* event) override;

  private:
    bool pressed_ = false;
    bool hover_ = false;
    QPixmap image_;
};

}  // namespace quor::ui
