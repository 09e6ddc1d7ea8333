#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "ui/dialog_base.h"
#include "ui/round_button.h"

namespace quor::ui {
class FontCache;
}

namespace quor::app {

class WizardFrame;

// One step of a wizard: a dialog inside the frame's page area. Its questions go to the wizard
// object by default, so each wizard answers for all its pages in one place.
class WizardPage : public ui::DialogBase {
    Q_OBJECT
  public:
    WizardPage(WizardFrame& wizard, int templateId, const QString& title);

    WizardFrame& wizard() const { return wizard_; }

    // Fills the page, sets the button mode; false stops the switch to it.
    virtual bool enter();
    // Asked before the page is hidden and before the frame closes.
    virtual bool mayLeave();
    // Where Next and Back lead (-1 stays).
    virtual int nextPage();
    virtual int previousPage();
    // Asked by Exit to Tray on a last page, and by Cancel or Home.
    virtual bool mayFinish();
    virtual bool mayCancel();
    // The page's control that gets the focus, or 0 for the frame's Next button.
    virtual int focusControl();

  protected:
    bool onCommand(int id) override;

  private:
    WizardFrame& wizard_;
};

// The frame of every multi-step window: the page area (1154), Cancel/Home (1104), Next/Exit to
// Tray (1158), Back (1159) and help (9). Closing returns 1 (Exit to Tray), 1104 (Cancel or Home)
// or 0 (title bar); any result but 1 asks the first instance to show its main window again.
class WizardFrame : public ui::DialogBase {
    Q_OBJECT
  public:
    static constexpr int kCancelButton = 0;
    static constexpr int kNextButton = 1;
    static constexpr int kBackButton = 2;
    static constexpr int kResultExitToTray = 1;
    static constexpr int kResultCancel = 1104;
    static constexpr int kResultTitleBar = 0;

    explicit WizardFrame(ui::FontCache& fonts, QWidget* parent = nullptr);
    ~WizardFrame() override;

    int run(QWidget* owner);
    // Takes ownership; returns the page's index.
    int addPage(WizardPage* page);
    void setStartPage(WizardPage* page) { startPage_ = page; }
    bool showPage(int index);
    bool showPage(WizardPage* page);

    void setMode(int mode);
    void showButton(int index, bool show);
    void enableButton(int index, bool enable);
    // No picture or no caption restores the button's normal one.
    void setButton(int index, std::optional<QPixmap> picture, std::optional<QString> caption);
    // Ends on the error page with the message; a page that refuses to be left (unsaved changes)
    // does not keep the error out of view.
    void showError(const QString& message);
    // Runs a handler of a signal, timer or queued call; whatever it raises ends on the error page,
    // since nothing may leave Qt's event handlers by an exception.
    void guard(const std::function<void()>& handler);

    WizardPage* currentPage() const { return current_; }
    WizardPage* errorPage() const { return errorPage_; }
    int pageIndex(const WizardPage* page) const;
    int mode() const { return mode_; }
    bool lastPage() const { return lastPage_; }
    const QString& errorText() const { return errorText_; }
    QPushButton* button(int index) const { return buttons_[index]; }
    const ui::RoundButton& roundButton(int index) const { return round_[index]; }

    // The wizard's answers for its pages; pages that do not answer themselves ask these.
    virtual bool pageEnter(WizardPage&) { return true; }
    virtual bool pageMayLeave(WizardPage&) { return true; }
    virtual int pageNext(WizardPage&) { return -1; }
    virtual int pagePrevious(WizardPage&) { return -1; }
    virtual bool pageMayFinish(WizardPage&) { return true; }
    virtual bool pageMayCancel(WizardPage&) { return true; }
    virtual int pageFocusControl(WizardPage&) { return 0; }
    virtual bool pageCommand(WizardPage&, int) { return false; }

    // "Are you sure you wish to cancel the set up ...?" with Yes and No; true for Yes.
    static bool askCancelSetUp(QWidget* owner);

  signals:
    // The first instance should show its main window again.
    void showMainWindowRequested();

  protected:
    bool onInitDialog() override;
    bool onCommand(int id) override;
    bool onClose(int result) override;

  private:
    bool handleCommand(int id);
    void finish(int result);
    void openHelp();
    void adopt(WizardPage* page);

    ui::FontCache& fonts_;
    std::vector<WizardPage*> pages_;
    std::set<WizardPage*> created_;
    WizardPage* current_ = nullptr;
    WizardPage* startPage_ = nullptr;
    WizardPage* errorPage_ = nullptr;
    int mode_ = 1;
    bool lastPage_ = false;
    bool leaveAsked_ = false;
    QString errorText_;
    std::array<QPushButton*, 4> buttons_{};
    std::array<ui::RoundButton, 4> round_;
};

}  // namespace quor::app
