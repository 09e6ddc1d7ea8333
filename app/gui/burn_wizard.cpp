/*
 * Runs a three-page wizard that writes an image file to a blank disc. build must succeed before
 * the frame is shown: it loads the disc layer and lists the usable drives. On the Identify page a
 * one-second timer re-checks the disc and decides whether Next is enabled. Entering the Writing
 * page starts a BurnTask, whose thread sends progress, failure or completion back as queued calls,
 * so widgets are touched on the main thread only. Leaving that page after a finished write joins
 * the thread and ejects the disc. The disc check, the task and the eject all share recorder_.
 */
#include "app/gui/burn_wizard.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStyle>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <algorithm>

#include "app/gui/application_base.h"
#include "quor/burning/com_error.h"
#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/client/thread.h"
#include "quor/platform/utf.h"
#include "ui/font_cache.h"
#include "ui/link_message_dialog.h"

namespace quor::app {

namespace {

constexpr int kPageWidth = 600;
// Put into shownMessage_ as a text that no disc check produces, so the next showMessage call sees
// a difference and updates the page even when the new message is empty.
constexpr char16_t kImpossibleMessage[] = u"<IMPOSSIBLE VALUE>";
// The HRESULT form of Win32 error 995 (0x3E3, operation aborted), reported when a cancel is
// noticed before the write has begun.
constexpr std::int32_t kOperationAborted = static_cast<std::int32_t>(0x800703E3);

// An id of 0 marks fixed text that is not looked up again; any other id is the one the page's
// control() lookup uses later.
QLabel* addLabel(QWidget* page, int id, const QString& text, QRect place) {
    auto* label = id ? ui::withId(new QLabel(text, page), id) : new QLabel(text, page);
    label->setGeometry(place);
    label->setWordWrap(true);
    return label;
}

QLabel* addWarningText(QWidget* page, int id, QRect place) {
    QLabel* label = addLabel(page, id, QString(), place);
    label->setStyleSheet(QStringLiteral("color: #d00000;"));
    return label;
}

QString fromWide(const std::u16string& text) { return QString::fromStdU16String(text); }

QString sizeText(std::uint64_t bytes) { return fromWide(client::formatSize(bytes, true)); }

client::QuorError pageError(const burning::ComError& error) { return client::QuorError(error.hr(), error.message()); }

}  // namespace

// The thread that writes the image: it takes a storage that is open on the image away first, then
// writes, and reports to the Writing page through queued calls on the main thread.
class BurnTask : public client::Thread {
  public:
    BurnTask(QObject* page, client::ControlDevice* control, std::shared_ptr<burning::DiscRecorder> recorder,
             std::u16string imagePath, std::function<void(int, burning::ProgressRecord)> progress,
             std::function<void(std::int32_t)> failed, std::function<void()> completed)
        : client::Thread(true),
          page_(page),
          control_(control),
          recorder_(std::move(recorder)),
          imagePath_(std::move(imagePath)),
          progress_(std::move(progress)),
          failed_(std::move(failed)),
          completed_(std::move(completed)) {}
    // Joins here, in the derived class, because run() uses the members below; by the time a base
    // destructor ran they would already be gone.
    ~BurnTask() override { join(); }

    // Set by the main thread; read by the task before the write starts.
    std::atomic<bool> cancelled{false};

  protected:
    // Runs on the worker thread. Each way out of the try block posts exactly one final call,
    // completed_ or failed_, after all progress calls; queued calls to one receiver keep their
    // order, so the wizard sees the end last.
    std::uint32_t run() override {
        try {
            if (control_) {
                const std::uint64_t disk = control_->findDiskByPath(imagePath_);
                if (disk != client::kNoDisk) {
                    post([this] { progress_(BurnWizard::kClosingDevice, {}); });
                    control_->removeDisk(disk);
                }
            }
            // Looked at after the disk removal, which can take time: a cancel given meanwhile must
            // stop the task before the disc is touched. Once write() has started, cancelWrite() on
            // the recorder does this job instead.
            if (cancelled) {
                postFailure(kOperationAborted);
                return 0;
            }
            // The record is copied into the queued call, because the reference is only good during
            // this callback while the main thread reads the data later.
            recorder_->write(imagePath_, [this](int action, const burning::ProgressRecord& record) {
                post([this, action, record] { progress_(action, record); });
            });
            post([this] { completed_(); });
        } catch (const burning::ComError& error) {
            postFailure(error.hr());
        } catch (const client::QuorError& error) {
            std::fprintf(stderr, "quorvane burning: %s\n", error.what());
            // A positive code is a Win32 error and is turned into an HRESULT, which is what
            // onFailure describes; zero and negative codes are passed on as they are.
            postFailure(error.code() > 0 ? burning::hresultFromWin32(error.code()) : error.code());
        }
        return 0;
    }

  private:
    // page_ is the context object of the queued call: it decides the thread the call runs on, and
    // Qt drops calls still waiting when that object is destroyed. The worker does not wait for the
    // call, so the main thread can join it without a deadlock.
    template <typename F>
    void post(F&& call) {
        QMetaObject::invokeMethod(page_, std::forward<F>(call), Qt::QueuedConnection);
    }
    void postFailure(std::int32_t hr) {
        post([this, hr] { failed_(hr); });
    }

    QObject* page_;
    client::ControlDevice* control_;
    std::shared_ptr<burning::DiscRecorder> recorder_;
    std::u16string imagePath_;
    std::function<void(int, burning::ProgressRecord)> progress_;
    std::function<void(std::int32_t)> failed_;
    std::function<void()> completed_;
};

// One try block covers all values. An error part way through ends the reading, keeps what was read
// before it and leaves the rest at their defaults. A line of BurnTargets that does not parse is
// reported and skipped without losing the others.
BurnSettings BurnWizard::readSettings() {
    BurnSettings settings;
    try {
        const client::RegistryKey key(client::kUserSettingsKey, true, false);
        if (key.valueExists(u"BurnTargets")) {
            for (const std::u16string& line : key.readMultiString(u"BurnTargets")) {
                const std::string text = platform::utf16ToUtf8(line);
                if (auto drive = burning::parsePseudoDrive(text))
                    settings.config.pseudoDrives.push_back(*drive);
                else
                    std::fprintf(stderr, "quorvane burning: ignoring the pseudo drive \"%s\"\n", text.c_str());
            }
        }
        if (key.valueExists(u"ScanOpticalDrives"))
            settings.config.scanOpticalDrives = key.readDword(u"ScanOpticalDrives") != 0;
        if (key.valueExists(u"BurnLibrary"))
            settings.config.library = platform::utf16ToUtf8(key.readString(u"BurnLibrary"));
        if (key.valueExists(u"BurnLibraryHelpUrl"))
            settings.libraryHelpUrl = fromWide(key.readString(u"BurnLibraryHelpUrl"));
    } catch (const client::QuorError&) {
        // No settings key yet: every value keeps its default.
    }
    return settings;
}

BurnWizard::BurnWizard(ui::FontCache& fonts, client::ControlDevice* control, BurnSettings settings, QWidget* parent)
    : WizardFrame(fonts, parent), fonts_(fonts), control_(control), settings_(std::move(settings)) {
    burning::appendDiscDescriber();
    identify_ = new WizardPage(*this, 239, QStringLiteral("Quorvane Zudedud Vidavez - Identify"));
    writing_ = new WizardPage(*this, 240, QStringLiteral("Quorvane Zudedud Vidavez - Writing CD/DVD"));
    complete_ = new WizardPage(*this, 241, QStringLiteral("Quorvane Zudedud Vidavez - Complete writing CD/DVD"));
    addPage(identify_);
    addPage(writing_);
    addPage(complete_);
    buildIdentifyPage();
    buildWritingPage();
    buildCompletePage();
    shownMessage_ = fromWide(kImpossibleMessage);
    checkTimer_.setInterval(1000);
    // A tick that arrives while another page is current is ignored, so the recorder is not queried
    // during a write.
    connect(&checkTimer_, &QTimer::timeout, this, [this] {
        if (currentPage() == identify_) checkDisc();
    });
}

// The cancel goes out in both forms before the reset, since the reset joins the thread: the flag
// covers the time before the write, cancelWrite() the write itself. The recorder is released
// before the disc master that opened it, and the wait cursor is taken off because it belongs to
// the whole application.
BurnWizard::~BurnWizard() {
    checkTimer_.stop();
    if (task_) {
        task_->cancelled = true;
        if (recorder_) recorder_->cancelWrite();
        task_.reset();
    }
    recorder_.reset();
    discMaster_.reset();
    setWaitCursor(false);
}

void BurnWizard::buildIdentifyPage() {
    QWidget* page = identify_;
    addLabel(page, 0, QStringLiteral("Insert a blank CD or DVD into the recorder to write the image to it."),
             QRect(24, 16, kPageWidth - 48, 40));
    addLabel(page, 0, QStringLiteral("Image:"), QRect(24, 70, 120, 22));
    // Places keep a margin of 24 on both sides: the value column starts at 150 and is 600 - 174 =
    // 426 wide, so it ends at 576, which is 24 short of the page's 600.
    addLabel(page, 1007, QString(), QRect(150, 70, kPageWidth - 174, 22));
    addLabel(page, 0, QStringLiteral("Image size:"), QRect(24, 96, 120, 22));
    addLabel(page, 1108, QString(), QRect(150, 96, 200, 22));
    addLabel(page, 0, QStringLiteral("Recorder:"), QRect(24, 136, 120, 26));
    recorderBox_ = ui::withId(new QComboBox(page), 1101);
    recorderBox_->setGeometry(150, 136, kPageWidth - 174, 26);
    connect(recorderBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        recorderBox_->setToolTip(recorderBox_->itemData(index, Qt::ToolTipRole).toString());
        // Clearing and filling the box changes its index too; without this check each such change
        // would open a drive. pageEnter opens the first drive itself once the box is filled.
        if (fillingRecorderBox_) return;
        createRecorder(index);
        checkDisc();
    });
    addLabel(page, 0, QStringLiteral("Disc:"), QRect(24, 176, 120, 22));
    addLabel(page, 1109, QString(), QRect(150, 176, 200, 22));
    addLabel(page, 0, QStringLiteral("Disc size:"), QRect(24, 202, 120, 22));
    addLabel(page, 1110, QString(), QRect(150, 202, 200, 22));
    auto* icon = ui::withId(new QLabel(page), 1183);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    icon->setGeometry(24, 246, 32, 32);
    icon->hide();
    addWarningText(page, 1182, QRect(66, 252, kPageWidth - 90, 60))->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void BurnWizard::buildWritingPage() {
    QWidget* page = writing_;
    addLabel(page, 0, QStringLiteral("The image is being written to the disc. Do not remove the disc."),
             QRect(24, 16, kPageWidth - 48, 40));
    addLabel(page, 1106, QString(), QRect(24, 80, kPageWidth - 48, 22));
    auto* bar = ui::withId(new QProgressBar(page), 1018);
    bar->setGeometry(24, 110, kPageWidth - 120, 24);
    bar->setTextVisible(false);
    // A range of 0 to 1 shows an empty bar; 0 to 0 would make Qt show the moving busy display
    // before anything has started.
    bar->setRange(0, 1);
    bar->setValue(0);
    addLabel(page, 1019, QString(), QRect(kPageWidth - 86, 110, 62, 24));
    addWarningText(page, 1182, QRect(24, 160, kPageWidth - 48, 40));
}

void BurnWizard::buildCompletePage() {
    addLabel(complete_, 0,
             QStringLiteral("The image has been written and the disc ejected.\n\nInsert another blank disc and "
                            "choose Back to write one more copy."),
             QRect(24, 16, kPageWidth - 48, 120));
}

bool BurnWizard::build(QWidget* owner) {
    for (WizardPage* page : {identify_, writing_, complete_}) page->applyFont(fonts_.getFont(833, 0));
    try {
        // The ComError caught here is answered with the hint to install the library. The texts put
        // into the message are escaped because it is HTML, and the two-argument arg() fills both
        // places in one pass, so a "%2" inside the library name is not replaced.
        discMaster_ = std::make_unique<burning::DiscMaster>(settings_.config);
    } catch (const burning::ComError&) {
        const QString url = settings_.libraryHelpUrl.toHtmlEscaped();
        showLinkMessage(owner, QStringLiteral("Install libburn"),
                        QStringLiteral("The disc-writing library libburn (%1) cannot be loaded on this system.<br>"
                                       "To enable CD/DVD burning capabilities, install the package libburn4 with "
                                       "the system's package manager (apt install libburn4), see: "
                                       "<a href=\"%2\">%2</a>")
                            .arg(QString::fromStdString(settings_.config.library).toHtmlEscaped(), url));
        return false;
    }
    for (const std::u16string& id : discMaster_->recorderIds()) {
        try {
            const std::unique_ptr<burning::DiscRecorder> recorder = discMaster_->openRecorder(id);
            bool usable = false;
            // One usable profile is enough to list the drive. The recorder opened here lives for
            // one round of the loop only; createRecorder opens the chosen one again by its id.
            for (int profile : recorder->supportedProfiles()) usable = usable || burning::isUsableProfile(profile);
            if (!usable) continue;
            const std::vector<std::u16string> paths = recorder->volumePathNames();
            const QString name = (paths.empty() ? QString() : fromWide(paths.front())) + QStringLiteral(" [") +
                                 fromWide(recorder->vendorId()) + QLatin1Char(' ') + fromWide(recorder->productId()) +
                                 QLatin1Char(']');
            recorders_.push_back({id, name});
        } catch (const burning::ComError& error) {
            // A drive that fails while it is looked at is left out.
            std::fprintf(stderr, "quorvane burning: %s skipped: %s\n", platform::utf16ToUtf8(id).c_str(),
                         platform::utf16ToUtf8(error.message()).c_str());
        }
    }
    if (recorders_.empty()) {
        showLinkMessage(owner, QStringLiteral("No CD recorders"),
                        QStringLiteral("No compatible CD/DVD recorder hardware found in this system"));
        return false;
    }
    return true;
}

std::unique_ptr<ui::LinkMessageDialog> BurnWizard::linkMessage(const QString& caption, const QString& html) {
    auto dialog = std::make_unique<ui::LinkMessageDialog>(fonts_, caption, html);
    // Wide enough that the sentence and the address read in a few lines.
    dialog->setMinimumWidth(440);
    return dialog;
}

void BurnWizard::showLinkMessage(QWidget* owner, const QString& caption, const QString& html) {
    linkMessage(caption, html)->runModal(owner);
}

void BurnWizard::setImage(const QString& path) {
    imagePath_ = path;
    imageSize_ = client::getFileSize(path.toStdU16String());
}

// False both before a task exists and once its thread has finished, even if task_ still has to be
// released.
bool BurnWizard::taskRunning() const { return task_ && !task_->finished(); }

bool BurnWizard::pageEnter(WizardPage& page) {
    if (&page == identify_) {
        setMode(0);
        // Next stays off until checkDisc finds a disc that can be written; showMessage enables it
        // for an empty message.
        enableButton(kNextButton, false);
        identify_->control(1007)->setProperty("text", QFileInfo(imagePath_).fileName());
        identify_->control(1108)->setProperty("text", sizeText(imageSize_));
        // Coming back for another copy finds recorder_ still set, so the user's drive and the
        // filled box are kept. The box is filled on the first visit or when opening the drive had
        // failed.
        if (!recorder_) {
            fillingRecorderBox_ = true;
            recorderBox_->clear();
            // A long pseudo-drive path shows with its middle left out; the tooltip and the list,
            // as wide as its longest entry, show it whole.
            const QFontMetrics metrics(recorderBox_->font());
            // The box was laid out 426 wide, so names are shortened to fit 386 pixels.
            const int shown = recorderBox_->width() - 40;
            int widest = 0;
            for (const RecorderEntry& entry : recorders_) {
                recorderBox_->addItem(metrics.elidedText(entry.displayName, Qt::ElideMiddle, shown));
                recorderBox_->setItemData(recorderBox_->count() - 1, entry.displayName, Qt::ToolTipRole);
                widest = std::max(widest, metrics.horizontalAdvance(entry.displayName));
            }
            recorderBox_->view()->setMinimumWidth(widest + 40);
            recorderBox_->setCurrentIndex(0);
            // Set by hand because adding the first item already makes it current, before its
            // tooltip data exists, and choosing index 0 again then sends no change signal.
            recorderBox_->setToolTip(recorderBox_->itemData(0, Qt::ToolTipRole).toString());
            fillingRecorderBox_ = false;
            createRecorder(0);
        }
        // A page shown anew shows its check, even when the message is the one shown before.
        shownMessage_ = fromWide(kImpossibleMessage);
        // Checks at once, so the page does not sit for a second without a result until the first
        // tick.
        checkDisc();
        checkTimer_.start();
        return true;
    }
    if (&page == writing_) {
        setMode(1);
        enableButton(kBackButton, false);
        enableButton(kNextButton, false);
        writing_->control(1182)->setProperty("text", QString());
        writing_->control(1106)->setProperty("text", QString());
        writing_->control(1019)->setProperty("text", QString());
        auto* bar = static_cast<QProgressBar*>(writing_->control(1018));
        bar->setRange(0, 1);
        bar->setValue(0);
        // Starts last, when the labels and the bar have been cleared, so nothing from an earlier
        // copy shows beside the new one. With no open recorder this throws.
        startTask();
        return true;
    }
    if (&page == complete_) {
        setMode(2);
        showButton(kBackButton, true);
        enableButton(kBackButton, true);
        return true;
    }
    return true;
}

bool BurnWizard::pageMayLeave(WizardPage& page) {
    if (&page == identify_) {
        checkTimer_.stop();
        return true;
    }
    // The page cannot be left while a write is going on. After a success the task is joined before
    // the eject, and taskSucceeded_ stays set, so if the eject throws, leaving again tries the
    // eject again.
    if (&page == writing_) {
        // After a completed write the thread is only returning: it is waited for.
        if (taskRunning() && !taskSucceeded_) return false;
        const bool written = taskSucceeded_;
        releaseTask();
        setWaitCursor(false);
        if (written && recorder_) {
            try {
                recorder_->ejectMedia();
            } catch (const burning::ComError& error) {
                throw pageError(error);
            }
        }
    }
    return true;
}

int BurnWizard::pageNext(WizardPage& page) {
    if (&page == identify_) return pageIndex(writing_);
    if (&page == writing_) return pageIndex(complete_);
    return -1;
}

int BurnWizard::pagePrevious(WizardPage& page) {
    // Goes past the Writing page, because entering that page would start a write without a new
    // check of the disc.
    if (&page == complete_) return pageIndex(identify_);
    return -1;
}

// The write may end while the question is open, so the task is looked at again after a Yes. With
// no task the wizard may close. A finished task returns false, because its queued completion or
// failure still has to be handled. Otherwise the write is told to stop and the wizard stays open
// until the failure call arrives.
bool BurnWizard::pageMayCancel(WizardPage& page) {
    if (&page != writing_) return true;
    if (!askCancelSetUp(this)) return false;
    if (!task_) return true;
    if (task_->finished()) return false;
    writing_->control(1182)->setProperty("text", QStringLiteral("Burning is being cancelled"));
    setWaitCursor(true);
    task_->cancelled = true;
    recorder_->cancelWrite();
    enableButton(kCancelButton, false);
    return false;
}

void BurnWizard::createRecorder(int index) {
    // The old recorder is let go before another is opened. If opening fails, recorder_ stays empty
    // and checkDisc reports "No recorder".
    recorder_.reset();
    if (index < 0 || index >= static_cast<int>(recorders_.size())) return;
    try {
        recorder_ = discMaster_->openRecorder(recorders_[index].uniqueId);
    } catch (const burning::ComError& error) {
        QMessageBox::critical(this, QStringLiteral("Quorvane Error"), fromWide(error.message()));
    }
}

// Clears the old results first, so a check that throws half-way shows only what it learned itself.
// An error text wins over an unsupported disc, and that wins over a disc that is not blank.
void BurnWizard::checkDisc() {
    mediaTypeName_.clear();
    mediaSize_ = 0;
    mediaSupported_ = false;
    QString message;
    bool notBlank = false;
    if (!recorder_) {
        message = QStringLiteral("No recorder");
    } else {
        try {
            recorder_->refreshMedia();
            if (!recorder_->isRecorderSupported())
                throw burning::ComError(burning::E_RECORDER_NOT_SUPPORTED, u"IDiscFormat2Data::IsRecorderSupported");
            mediaTypeName_ = fromWide(burning::mediaTypeName(recorder_->currentPhysicalMediaType()));
            mediaSupported_ = recorder_->isCurrentMediaSupported();
            // Sectors hold 2048 bytes, and the count is widened before the multiplication: 360,000
            // sectors give 737,280,000 bytes.
            mediaSize_ = static_cast<std::uint64_t>(recorder_->totalSectorsOnMedia()) * 2048;
            notBlank = (recorder_->currentMediaStatus() & burning::kMediaStatusBlank) == 0;
        } catch (const burning::ComError& error) {
            message = fromWide(error.message());
        }
    }
    identify_->control(1109)->setProperty("text",
                                          mediaTypeName_.isEmpty() ? QStringLiteral("No disc") : mediaTypeName_);
    identify_->control(1110)->setProperty("text", mediaSize_ == 0 ? QString() : sizeText(mediaSize_));
    if (message.isEmpty()) {
        if (!mediaSupported_)
            message = QStringLiteral("Current disc type (") + mediaTypeName_ +
                      QStringLiteral(") is not supported by the recorder");
        else if (notBlank)
            message = QStringLiteral("Inserted disc is not empty");
    }
    showMessage(message);
}

void BurnWizard::showMessage(const QString& message) {
    // With an unchanged message the one-second check leaves the labels and the Next button alone.
    // Whoever changes Next outside this method must reset shownMessage_, as pageEnter does.
    if (message == shownMessage_) return;
    identify_->control(1182)->setProperty("text", message);
    shownMessage_ = message;
    identify_->control(1183)->setVisible(!message.isEmpty());
    enableButton(kNextButton, message.isEmpty());
}

void BurnWizard::startTask() {
    // Cleared before anything can fail, so an earlier copy's success cannot cause an eject for
    // this one.
    taskSucceeded_ = false;
    if (!recorder_)
        throw client::QuorError(
            fromWide(burning::discDescription(static_cast<std::int32_t>(0xC0AA0003))).toStdU16String());
    task_ = std::make_unique<BurnTask>(
        writing_, control_, recorder_, imagePath_.toStdU16String(),
        [this](int action, burning::ProgressRecord record) { onProgress(action, record); },
        [this](std::int32_t hr) { onFailure(hr); }, [this] { onCompleted(); });
    task_->resume();
}

// Blocks until the thread has returned. Calling it with no task does nothing.
void BurnWizard::releaseTask() {
    if (!task_) return;
    task_->join();
    task_.reset();
}

void BurnWizard::onProgress(int action, const burning::ProgressRecord& record) {
    QString status;
    int position = 0, range = 1;
    // kClosingDevice shares the action parameter with the recorder's own action numbers; it
    // carries no sector counts, so the bar stays at 0 of 1.
    if (action == kClosingDevice) {
        status = QStringLiteral("Closing Quorvane device");
    } else {
        status = fromWide(burning::writeActionName(action));
        position = record.sectorsWritten;
        range = record.sectorsToWrite;
    }
    auto* bar = static_cast<QProgressBar*>(writing_->control(1018));
    bar->setRange(0, range);
    bar->setValue(position);
    auto* statusLabel = static_cast<QLabel*>(writing_->control(1106));
    if (statusLabel->text() != status) {
        statusLabel->setText(status);
        emit writingStatusShown(status);
    }
    // The check avoids a division by zero when no total is known yet. The product is 64-bit, as
    // 100 times a large sector count can pass the int range; 45,000 of 360,000 sectors shows 12%.
    if (range > 0)
        writing_->control(1019)->setProperty("text", QString::number(position * 100LL / range) + QLatin1Char('%'));
}

void BurnWizard::onFailure(std::int32_t hr) {
    // The failure call is the last thing the thread posts, so this join is short. A write
    // cancelled by the user ends here as well.
    releaseTask();
    setWaitCursor(false);
    showError(fromWide(burning::describeError(hr)));
}

void BurnWizard::onCompleted() {
    taskSucceeded_ = true;
    // Queued rather than called directly: leaving the page destroys the task, and this code is
    // still running inside that task's own callback.
    QMetaObject::invokeMethod(
        this, [this] { command(1158); }, Qt::QueuedConnection);
}

void BurnWizard::setWaitCursor(bool on) {
    // Qt keeps override cursors on a stack, so each set needs exactly one restore; the flag keeps
    // repeated calls from unbalancing it.
    if (on == waitCursor_) return;
    waitCursor_ = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

WizardOutcome runBurnWizard(ApplicationBase& app, const std::vector<std::u16string>& values) {
    BurnWizard wizard(app.fonts(), &app.control(), BurnWizard::readSettings());
    if (!wizard.build()) return WizardOutcome::NotPossible;
    wizard.setImage(values.size() > 1 ? QString::fromStdU16String(values[1]) : QString());
    runWizardFrame(app, wizard);
    return WizardOutcome::Closed;
}

}  // namespace quor::app
