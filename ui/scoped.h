#pragma once

#include <QPointer>
#include <QWidget>

namespace quor::ui {

// Shows the busy cursor while set; setting it to the value it has does nothing, and one that
// ends while set restores the normal cursor.
class WaitCursor {
  public:
    WaitCursor() = default;
    explicit WaitCursor(bool on) { set(on); }
    ~WaitCursor() { set(false); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

    void set(bool on);
    bool isSet() const { return on_; }

  private:
    bool on_ = false;
};

// Lets a window that is being started come to the front. X11 has no input attachment between
// threads; what the window system allows is raising and activating the window, which happens
// when the scope ends and the window has been shown.
class ForegroundInputAttachment {
  public:
    explicit ForegroundInputAttachment(QWidget* window) : window_(window) {}
    ~ForegroundInputAttachment();
    ForegroundInputAttachment(const ForegroundInputAttachment&) = delete;
    ForegroundInputAttachment& operator=(const ForegroundInputAttachment&) = delete;

  private:
    QPointer<QWidget> window_;
};

}  // namespace quor::ui
