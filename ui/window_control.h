#pragma once

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace quor::ui {

// Takes over an existing control: sees every event of the widget before the widget does. The
// control object must outlive nothing but its own attachment; a widget destroyed first simply
// stops delivering events.
class WindowControl : public QObject {
  public:
    WindowControl() = default;
    ~WindowControl() override;

    // Takes the widget over and answers onAttach().
    bool attach(QWidget* widget);
    QWidget* window() const { return window_; }

    virtual QString getText() const;
    virtual void setText(const QString& text);
    virtual bool onAttach() { return true; }
    // True lets the event go on to the widget; false answers it here.
    virtual bool handleEvent(QEvent* event);
    virtual void setFont(const QFont& font);
    virtual QFont getFont() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Repaints the whole control.
    void redraw();

  private:
    QPointer<QWidget> window_;
    QFont font_;
    bool hasFont_ = false;
};

// Hands digit and editing keys to the parent widget, so keys typed into a field reach the dialog.
class KeyForwardingControl : public WindowControl {
  public:
    bool handleEvent(QEvent* event) override;
    // The keys a keypad acts on (digits, numeric pad, Enter, Delete, Escape, Backspace, Num Lock).
    static bool isForwardedKey(int key, Qt::KeyboardModifiers modifiers);
};

// Sends a copy of the event to the widget's parent.
void forwardToParent(QWidget* widget, QEvent* event);

}  // namespace quor::ui
