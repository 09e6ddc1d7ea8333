/*
 * Drives a wizard: a fixed frame with four buttons around one visible page at a time. Commands
 * from the frame or a page run through runGuarded, which turns exceptions into a switch to the
 * error page. showPage is the one place that changes current_, and handleCommand asks that page
 * where to go or whether the wizard may end. Page methods that are not overridden call back into
 * the frame with the page as argument, so a wizard can keep its logic in either class.
 */
#include "app/gui/wizard_frame.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

#include "quor/client/quor_error.h"
#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::app {

namespace {

// Id of the placeholder widget whose geometry each page takes over when it is first shown.
constexpr int kPageArea = 1154;
constexpr int kHelp = 9;
// In the order Cancel, Next, Back, help. This array, kNormal, places, buttons_ and round_ share
// one index, so they must be reordered together.
constexpr int kButtonIds[4] = {1104, 1158, 1159, kHelp};
constexpr int kHelpIndex = 3;
constexpr int kFrameWidth = 600;
constexpr int kFrameHeight = 440;
constexpr int kPageAreaHeight = 360;

struct Normal {
    const char* caption;
    int bitmap;
};
// The resting look of each button, which setButton falls back on.
constexpr Normal kNormal[4] = {{"Cancel", 220}, {"Next", 218}, {"Back", 219}, {"Need Help?", 232}};

// The page a failed wizard ends on (dialog 243).
class ErrorPage : public WizardPage {
  public:
    explicit ErrorPage(WizardFrame& wizard)
        : WizardPage(wizard, 243, QStringLiteral("Quorvane Zudedud Vidavez - Error")) {
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
        icon->setGeometry(24, 24, 32, 32);
        text_ = ui::withId(new QLabel(this), 1187);
        text_->setWordWrap(true);
        text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text_->setGeometry(72, 24, kFrameWidth - 96, kPageAreaHeight - 48);
    }
    // Mode 2 makes the frame treat this as the last page. The text is fetched on every entry, so a
    // later error replaces an earlier one.
    bool enter() override {
        wizard().setMode(2);
        text_->setText(wizard().errorText());
        return true;
    }
    bool mayLeave() override { return true; }
    bool mayFinish() override { return true; }
    bool mayCancel() override {
        emit wizard().showMainWindowRequested();
        return true;
    }
    // -1 means there is no page to go to. Next still works here, because on a last page
    // handleCommand finishes before it asks for a next page.
    int nextPage() override { return -1; }
    int previousPage() override { return -1; }
    // 0 asks the frame to focus its Next button.
    int focusControl() override { return 0; }

  private:
    QLabel* text_;
};

}  // namespace

// Runs a command and shows a QuorError or standard exception on the error page. It returns true
// after such a failure, so the command counts as handled. Exceptions of other types pass through,
// as do those thrown while the error page is being shown.
template <typename F>
bool runGuarded(WizardFrame& frame, F&& action) {
    try {
        return action();
    } catch (const client::QuorError& error) {
        frame.showError(QString::fromStdU16String(error.wideMessage()));
    } catch (const std::exception& error) {
        // File system and allocation failures carry their own text; it is all there is to show.
        frame.showError(QString::fromLocal8Bit(error.what()));
    }
    return true;
}

WizardPage::WizardPage(WizardFrame& wizard, int templateId, const QString& title)
    : ui::DialogBase(templateId), wizard_(wizard) {
    // This text becomes the window title while the page is shown and names the step in error
    // messages.
    setText(title);
}

// The defaults of all seven questions pass the page to the frame; a page that knows its own
// answers, such as ErrorPage, overrides them instead.
bool WizardPage::enter() { return wizard_.pageEnter(*this); }
bool WizardPage::mayLeave() { return wizard_.pageMayLeave(*this); }
int WizardPage::nextPage() { return wizard_.pageNext(*this); }
int WizardPage::previousPage() { return wizard_.pagePrevious(*this); }
bool WizardPage::mayFinish() { return wizard_.pageMayFinish(*this); }
bool WizardPage::mayCancel() { return wizard_.pageMayCancel(*this); }
int WizardPage::focusControl() { return wizard_.pageFocusControl(*this); }

bool WizardPage::onCommand(int id) {
    return runGuarded(wizard_, [&] { return wizard_.pageCommand(*this, id); });
}

WizardFrame::WizardFrame(ui::FontCache& fonts, QWidget* parent) : ui::DialogBase(213, parent), fonts_(fonts) {
    setWindowTitle(QStringLiteral("Quorvane Zudedud Vidavez - Wizard"));
    setFixedSize(kFrameWidth, kFrameHeight);
    auto* area = ui::withId(new QWidget(this), kPageArea);
    area->setGeometry(0, 0, kFrameWidth, kPageAreaHeight);

    // Back and Next on the right, Cancel or Home left of them, help at the left edge.
    const int y = kPageAreaHeight + 8;
    const QRect places[4] = {QRect(kFrameWidth - 330, y, 100, 62), QRect(kFrameWidth - 120, y, 100, 62),
                             QRect(kFrameWidth - 225, y, 100, 62), QRect(16, y, 110, 62)};
    for (int i = 0; i < 4; ++i) {
        buttons_[i] = ui::withId(new QPushButton(this), kButtonIds[i]);
        buttons_[i]->setGeometry(places[i]);
        buttons_[i]->setAutoDefault(false);
        bindCommand(buttons_[i]);
    }
    // Adopted but not put into pages_, so it has no index and cannot be reached through nextPage
    // or previousPage.
    errorPage_ = new ErrorPage(*this);
    adopt(errorPage_);
}

void WizardFrame::adopt(WizardPage* page) {
    // The frame owns its pages from the start; their windows are made on first show.
    page->setParent(this, Qt::Widget);
    // An explicit hide keeps the page from appearing together with the frame; showPage shows it
    // when its turn comes.
    page->hide();
}

WizardFrame::~WizardFrame() = default;

// The returned index, 0 for the first page, is what nextPage and previousPage must give to reach
// this page.
int WizardFrame::addPage(WizardPage* page) {
    adopt(page);
    pages_.push_back(page);
    return static_cast<int>(pages_.size()) - 1;
}

int WizardFrame::pageIndex(const WizardPage* page) const {
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == page) return static_cast<int>(i);
    return -1;
}

int WizardFrame::run(QWidget* owner) { return runModal(owner); }

bool WizardFrame::onInitDialog() {
    setWindowIcon(ui::applicationIcon());
    const QFont& font = fonts_.getFont(833, ui::FontCache::kDefaultStyle);
    for (int i = 0; i < 4; ++i) {
        round_[i].attach(buttons_[i]);
        round_[i].setFont(font);
        round_[i].setImage(ui::bitmap(kNormal[i].bitmap), QString::fromLatin1(kNormal[i].caption));
    }
    errorPage_->applyFont(fonts_.getFont(833, 0));
    // A start page set beforehand wins over the first one added; with neither, the frame opens
    // without a page.
    WizardPage* first = startPage_ ? startPage_ : (pages_.empty() ? nullptr : pages_.front());
    // If the first page throws on entry, current_ is still null and the error page shows the bare
    // message without a step name.
    if (first) runGuarded(*this, [&] { return showPage(first); });
    return false;
}

bool WizardFrame::showPage(int index) {
    if (index < 0 || index >= static_cast<int>(pages_.size())) return false;
    return showPage(pages_[index]);
}

// Switches pages in a fixed order: ask the old page, hide it, create the new one if needed, enter
// it, then show it. Returns false when either page refuses.
bool WizardFrame::showPage(WizardPage* page) {
    WizardPage* previous = current_;
    if (previous) {
        // The error page does not ask, so a page that refuses to be left cannot block an error
        // report.
        if (page != errorPage_ && !previous->mayLeave()) return false;
        previous->setEnabled(false);
        previous->hide();
    }
    // insert reports true only the first time, so a page's window is created once; later visits
    // only run enter() again.
    if (created_.insert(page).second) {
        page->createModeless(this, false, true);
        page->setGeometry(control(kPageArea)->geometry());
    }
    if (!page->enter()) {
        // The page refused: the one that was shown stays in view rather than an empty frame.
        if (previous) {
            previous->setEnabled(true);
            previous->show();
        }
        return false;
    }
    page->show();
    page->setEnabled(true);
    page->raise();
    setWindowTitle(page->text());
    // Set only after enter() has succeeded. Until then current_ is the previous page, and an error
    // thrown by enter() is reported under that page's title.
    current_ = page;

    const int focus = page->focusControl();
    if (QWidget* target = focus != 0 ? page->control(focus) : buttons_[kNextButton]) target->setFocus();
    return true;
}

void WizardFrame::setMode(int mode) {
    mode_ = mode;
    lastPage_ = mode == 2;
    // Puts Cancel, Next and Back to their resting look first, so nothing from the last mode
    // lingers; help, at index 3, is left alone. Mode 0 hides Back and offers Home, mode 2 also
    // turns Next into Exit to Tray, and any other value gives the normal set.
    for (int i = 0; i < 3; ++i) setButton(i, std::nullopt, std::nullopt);
    switch (mode) {
        case 0:
            showButton(kBackButton, false);
            setButton(kCancelButton, ui::bitmap(230), QStringLiteral("Home"));
            break;
        case 2:
            showButton(kBackButton, false);
            setButton(kCancelButton, ui::bitmap(230), QStringLiteral("Home"));
            setButton(kNextButton, ui::bitmap(229), QStringLiteral("Exit to Tray"));
            break;
        default:
            showButton(kBackButton, true);
            enableButton(kBackButton, true);
            break;
    }
    // Undoes any hiding or disabling of these two by an earlier page, whatever the mode. A page
    // that wants them off must do so after calling setMode.
    for (int i : {kCancelButton, kNextButton}) {
        showButton(i, true);
        enableButton(i, true);
    }
}

void WizardFrame::showButton(int index, bool show) { buttons_[index]->setVisible(show); }

void WizardFrame::enableButton(int index, bool enable) { buttons_[index]->setEnabled(enable); }

void WizardFrame::setButton(int index, std::optional<QPixmap> picture, std::optional<QString> caption) {
    // A missing picture or caption falls back on its own, so a caller can replace one and keep the
    // other.
    round_[index].setImage(picture ? *picture : ui::bitmap(kNormal[index].bitmap),
                           caption ? *caption : QString::fromLatin1(kNormal[index].caption));
    buttons_[index]->update();
}

void WizardFrame::showError(const QString& message) {
    if (current_)
        errorText_ = QStringLiteral("An error occur while processing '") + current_->text() +
                     QStringLiteral("' step.\n\n\n") + message;
    else
        errorText_ = message;
    // The text must be complete before this call, since ErrorPage::enter reads it.
    showPage(errorPage_);
}

// Gives code that does not arrive through onCommand the same error handling. The wrapper returns
// true only because runGuarded expects a bool.
void WizardFrame::guard(const std::function<void()>& handler) {
    runGuarded(*this, [&] {
        handler();
        return true;
    });
}

bool WizardFrame::onCommand(int id) {
    return runGuarded(*this, [&] { return handleCommand(id); });
}

bool WizardFrame::handleCommand(int id) {
    // Help is answered before the page test, so it works even when no page is shown.
    if (id == kHelp) {
        openHelp();
        return true;
    }
    if (!current_) return false;
    switch (id) {
        case 1159: {
            const int index = current_->previousPage();
            if (index != -1) showPage(index);
            return true;
        }
        case 1158: {
            // If the last page refuses to finish or to be left, control falls through to nextPage,
            // where -1 keeps the page in place.
            if (lastPage_ && current_->mayFinish() && current_->mayLeave()) {
                finish(kResultExitToTray);
                return true;
            }
            const int index = current_->nextPage();
            if (index != -1) showPage(index);
            return true;
        }
        case 1104:
            // mayCancel comes first, so a declined cancel never reaches mayLeave.
            if (current_->mayCancel() && current_->mayLeave()) finish(kResultCancel);
            return true;
        default:
            return false;
    }
}

void WizardFrame::finish(int result) {
    // The buttons asked the page already; the close must not ask it a second time.
    leaveAsked_ = true;
    closeWith(result);
    leaveAsked_ = false;
}

bool WizardFrame::onClose(int result) {
    // A close that did not come through finish() has not asked the page yet, so it is asked here
    // and may refuse.
    if (!leaveAsked_ && current_ && !current_->mayLeave()) return false;
    // Every accepted close except Exit to Tray asks for the main window.
    if (result != kResultExitToTray) emit showMainWindowRequested();
    return true;
}

void WizardFrame::openHelp() {
    ui::openUrl(QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvanehelp.html")));
}

bool WizardFrame::askCancelSetUp(QWidget* owner) {
    return QMessageBox::warning(owner, QStringLiteral("Cancel?"),
                                QStringLiteral("Are you sure you wish to cancel the set up of your new Quorvane "
                                               "Zudedud Vidavez?"),
                                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace quor::app
