#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>
#include <optional>

#include "app/pin_entry.h"
#include "ui/dialog_base.h"
#include "ui/image_button.h"
#include "ui/window_control.h"

namespace quor::ui {
class FontCache;
}

namespace quor::app {

// The strip above the keys: the prompt, the stars of the digits entered, or a blinking message.
class MessageDisplay : public QWidget {
    Q_OBJECT
  public:
    static inline const QColor kBackground{184, 182, 222};
    static inline const QColor kFrame{2, 2, 254};

    explicit MessageDisplay(QWidget* parent = nullptr);

    void setPrompt(const QString& text);
    void setStars(const QString& stars);
    // Shows `text` for `duration` ms, blinking every 100 ms; ignored while a message shows.
    void showMessage(const QString& text, unsigned duration);

    bool messageShowing() const { return count_ > 0; }
    const QString& message() const { return message_; }
    const QString& prompt() const { return prompt_; }
    const QString& stars() const { return stars_; }
    QColor background() const { return background_; }
    unsigned remainingTicks() const { return count_; }

    // One step of the blink timer.
    void tick();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString prompt_;
    QString stars_;
    QString message_;
    unsigned count_ = 0;
    QColor background_ = kBackground;
    QTimer timer_;
    std::optional<QFont> largeFont_;
    std::optional<QFont> starsFont_;
};

// The PIN keypad (dialog 129): ten digit keys with their pictures, clear and OK, the display, and
// the storage's name and location.
class KeypadDialog : public ui::DialogBase, public PinKeypad {
    Q_OBJECT
  public:
    static constexpr int kFirstKeyId = 1040;
    static constexpr int kClearKey = 10;
    static constexpr int kOkKey = 11;

    explicit KeypadDialog(ui::FontCache& fonts, QWidget* parent = nullptr);

    // PinKeypad
    const std::vector<std::uint32_t>& digits() const override { return digits_; }
    const KeypadLayout& layout() const override { return layout_; }
    void setLayout(const KeypadLayout& layout) override;
    void setPrompt(const std::string& text) override;
    void reset(bool redraw) override;
    void setMessageDuration(unsigned milliseconds) override { messageDuration_ = milliseconds; }
    unsigned messageDuration() const override { return messageDuration_; }
    void showError(const std::u16string& text) override;

    void setName(const QString& text);
    void setLocation(const QString& text);
    void setValidator(PinValidator* validator) { validator_ = validator; }
    // 1 when a validator accepted the PIN; anything else when the user closed the keypad.
    int run(QWidget* owner);

    // What key k (0-9 digits, 10 clear, 11 OK) does, whether clicked or typed.
    void onKey(int k);
    // The key index a keyboard key stands for, or -1.
    static int keyOf(int key, Qt::KeyboardModifiers modifiers);

    MessageDisplay* display() const { return display_; }
    const ui::ImageButton& key(int k) const { return keys_[k]; }
    // The face of digit key d under the current layout.
    QPixmap keyFace(std::uint32_t digit) const;

  protected:
    bool onInitDialog() override;
    bool onCommand(int id) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

  private:
    void releaseHeldKey();

    ui::FontCache& fonts_;
    std::vector<std::uint32_t> digits_;
    KeypadLayout layout_;
    int heldKey_ = -1;
    unsigned messageDuration_ = kDefaultMessageDuration;
    PinValidator* validator_ = nullptr;
    MessageDisplay* display_;
    std::array<ui::ImageButton, 12> keys_;
    ui::KeyForwardingControl nameControl_;
    ui::KeyForwardingControl locationControl_;
};

}  // namespace quor::app
