#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QString>
#include <cstdint>
#include <optional>

#include "ui/window_control.h"

class QPainter;

namespace quor::ui {

// A round picture button with an optional caption: the picture is a horizontal strip of square
// frames (0 normal, 1 focused, 2 disabled, 3 hovered, 4 focused and hovered), the caption turns
// red under the mouse, the cursor becomes a hand, and the window is shaped to the circle and the
// caption.
class RoundButton : public WindowControl {
  public:
    static constexpr std::uint32_t kCaptionRight = 0x20;
    static constexpr std::uint32_t kSquareCorner = 0x02;

    struct State {
        bool disabled = false;
        bool selected = false;
        bool focus = false;
    };

    // Updates what is given and rebuilds the shape; with no picture ever given nothing happens.
    // A style of 0 keeps the current style.
    void setImage(std::optional<QPixmap> image, std::optional<QString> caption = std::nullopt, std::uint32_t style = 0);
    void drawItem(QPainter& painter, const QRect& rect, State state) const;

    static int frameIndex(State state, bool hover);
    // Left edge of a frame in the strip; frames the strip lacks show frame 0.
    int sourceX(int index) const;

    bool hover() const { return hover_; }
    const QString& caption() const { return caption_; }
    bool hasCaption() const { return hasCaption_; }
    std::uint32_t style() const { return style_; }
    int frameSize() const { return frameHeight_; }
    int radius() const { return radius_; }
    const QRegion& shape() const { return shape_; }
    const QPixmap& image() const { return image_; }

    QColor textColour{0, 0, 0};
    QColor hoverTextColour{221, 13, 13};

    bool onAttach() override;
    bool handleEvent(QEvent* event) override;

  private:
    void setCursor();
    State currentState() const;

    QPixmap image_;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    int radius_ = 0;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    bool hasCaption_ = false;
    bool hover_ = false;
    QString caption_;
    std::uint32_t style_ = 0x10;
    QRegion shape_;
};

}  // namespace quor::ui
