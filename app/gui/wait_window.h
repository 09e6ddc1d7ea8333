#pragma once

#include <QLabel>
#include <QPointer>

#include "app/wait_window.h"
#include "ui/dialog_base.h"

namespace quor::ui {
class FontCache;
}

namespace quor::app {

// Dialog 140: one line of text (1037), a separator and "Quorvane 2009".
class WaitDialog : public ui::DialogBase {
    Q_OBJECT
  public:
    explicit WaitDialog(ui::FontCache& fonts, QWidget* parent = nullptr);
    void setMessage(const QString& text);
    QString message() const;
    void setBusy(bool busy) { busy_ = busy; }

  protected:
    bool onInitDialog() override;
    bool onClose(int) override { return !busy_; }
    bool onCommand(int) override { return true; }

  private:
    ui::FontCache& fonts_;
    bool busy_ = false;
};

// The wait window of the desktop programs. Qt keeps every widget on the GUI thread, so the
// roles are turned around: the work runs on a thread of its own while the GUI thread keeps the
// window painted and responsive in a local event loop. The work must not touch widgets.
class QtWaitWindow : public WaitWindow {
  public:
    explicit QtWaitWindow(ui::FontCache& fonts, QWidget* owner = nullptr);
    ~QtWaitWindow() override;

    int runWhile(const std::string& text, const std::function<int()>& work) override;

    WaitDialog& dialog() { return *dialog_; }

  private:
    QPointer<WaitDialog> dialog_;
};

}  // namespace quor::app
