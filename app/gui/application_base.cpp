// The application object's spine: start-up, the loop, messages, the open queue and the exit.
#include "app/gui/application_base.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>

#include "app/driver_management.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/tray_icon.h"
#include "app/gui/wait_window.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/utf.h"
#include "ui/resources.h"

namespace quor::app {
namespace {

// A drive that comes and goes between two polls is not noticed.
constexpr int kDriveWatchMilliseconds = 1000;
constexpr int kChildReapMilliseconds = 500;

std::string toUtf8(const std::u16string& text) { return platform::utf16ToUtf8(text); }

// Restores a flag when the scope ends, also through an exception.
class FlagGuard {
  public:
    // The destructor sets the flag to false whatever it was before, so guards must not be nested
    // on one flag; addOpenRequest tests the flag first.
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

  private:
    bool& flag_;
};

}  // namespace

ApplicationBase* ApplicationBase::self_ = nullptr;

QEvent::Type AppMessageEvent::eventType() {
    // Registered once, in a static whose initialization is thread-safe, since queueOpen may build
    // the first event on another thread.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

AppMessageEvent::AppMessageEvent(int messageNumber, std::intptr_t w, std::optional<std::u16string> t,
                                 std::optional<OpenRequest> r)
    : QEvent(eventType()), message(messageNumber), wParam(w), text(std::move(t)), request(std::move(r)) {}

const std::u16string& processMailslotName() {
    static const std::u16string name =
        platform::sessionMailslotName(platform::kMailslotBaseName, platform::sessionNumber());
    return name;
}

ApplicationBase::ApplicationBase(const std::vector<std::u16string>& arguments, bool requireInstallation)
    : commandLine_(CommandLine::fromArguments(arguments)), settings_(requireInstallation) {
    std::string path;
    if (std::int32_t status = platform::ownExecutablePath(path)) throw client::QuorError(status);
    modulePath_ = platform::utf8ToUtf16(path);
    moduleDirectory_ = folderOf(modulePath_);
    moduleFileName_ = modulePath_.substr(moduleDirectory_.size());
    fonts_.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
    tray_ = std::make_unique<TrayIcon>(ui::applicationIcon(), QString::fromStdU16String(kApplicationTitle));
    // Qt does not support exceptions passing through its signal delivery, so guarded stores a
    // QuorError and ends the loop; run() raises it afterwards.
    connect(tray_.get(), &TrayIcon::clicked, this, [this] { guarded([this] { onTrayClick(); }); });
    connect(tray_.get(), &TrayIcon::menuRequested, this, [this](QMenu& menu) { onTrayMenu(menu); });
    connect(tray_.get(), &TrayIcon::command, this, [this](int id) { guarded([&] { onCommand(id); }); });
    connect(&driveWatch_, &QTimer::timeout, this, &ApplicationBase::pollDrives);
    // A wizard child that ended is reaped at once, not left a zombie until the program exits.
    connect(&childReaper_, &QTimer::timeout, this, [this] { job_.runningProcesses(); });
    // The slot calls runningProcesses() for its side effect of collecting ended children and drops
    // the list. The timer fires only while an event loop runs.
    childReaper_.start(kChildReapMilliseconds);
    // Set last, so self() does not hand out an object whose constructor is still running or has
    // thrown.
    self_ = this;
}

ApplicationBase::~ApplicationBase() {
    // Detached first, so control_ cannot call back into an object being destroyed.
    control_.setEventListener(nullptr);
    if (self_ == this) self_ = nullptr;
}

int ApplicationBase::run() {
    // Service work is done before any connection to the driver or wait window; a missing or zero
    // number ends with 0.
    if (commandLine_.has(u"callservice")) {
        const std::optional<long long> bits = commandLine_.number(u"callservice");
        return bits && *bits != 0 ? serviceOperation(static_cast<std::uint32_t>(*bits), false) : 0;
    }
    QtWaitWindow wait(fonts_);
    // Kept until the end: it records what this run started or installed, and the wind-down undoes
    // no more than that.
    const DriverStartResult start = connectDriver(wait);
    // startDriver gives 2 when no service is installed and none may be, and 50 when a driver of
    // another version answers; 5 is a refusal for lack of rights.
    switch (start.code) {
        case 0:
            break;
        case 2:
            throw client::QuorError(2, u"Quorvane driver not found");
        case 5:
            throw client::QuorError(5, u"Cannot install Quorvane driver without administrator privileges");
        case 50:
            throw client::QuorError(50, u"Installed Quorvane driver has wrong version");
        default:
            throw client::QuorError(start.code);
    }
    control_.setEventListener(this);

    int exitCode = 0;
    try {
        if (onInit()) {
            exitCode = messageLoop();
            // Also runs after failLoop ended the loop, before the stored error is raised. When
            // onInit returns false, both the loop and this call are skipped and the exit code is
            // 0.
            onExit();
        }
    } catch (const client::QuorError&) {
        // The connection is wound down on every way out: a service this run installed, or a
        // storage it opened, must not outlive it because a request failed.
        control_.setEventListener(nullptr);
        disconnectAfterFailure(wait, start);
        throw;
    }
    // Events caused by removing the disks must not reach a program that has already run onExit.
    control_.setEventListener(nullptr);
    if (loopError_) {
        disconnectAfterFailure(wait, start);
        throw *loopError_;
    }
    // No earlier error is pending here, so a QuorError from the wind-down reaches the caller,
    // unlike on the failure paths.
    disconnectDriver(wait, start);
    return exitCode;
}

void ApplicationBase::disconnectAfterFailure(WaitWindow& wait, const DriverStartResult& start) {
    try {
        disconnectDriver(wait, start);
    } catch (const client::QuorError&) {
        // The failure that ended the run is the one to report.
    }
}

DriverStartResult ApplicationBase::connectDriver(WaitWindow& wait) {
    return startDriver(control_, &wait, mayInstallDriver(), mustInstallDriver());
}

void ApplicationBase::disconnectDriver(WaitWindow& wait, const DriverStartResult& start) {
    // A service found stopped gives started true and installed false, so it is at most stopped
    // again, not deleted; one found running is left running.
    stopDriver(control_, &wait, removeDisksOnExit(), removeDriverOnExit() && start.started,
               removeDriverOnExit() && start.installed);
}

int ApplicationBase::messageLoop() {
    tray_->add();
    // Taken before the timer starts, so drives already present are not reported as arrivals.
    knownDrives_ = client::logicalDrives();
    if (driveWatchOn_) driveWatch_.start(kDriveWatchMilliseconds);
    const int result = QApplication::exec();
    driveWatch_.stop();
    tray_->remove();
    return result;
}

void ApplicationBase::setDriveWatch(bool on) {
    // messageLoop reads the flag when it starts; switching off also stops a timer already running.
    driveWatchOn_ = on;
    if (!on) driveWatch_.stop();
}

void ApplicationBase::pollDrives() {
    // The mount manager's letters stand in for the volume arrival and removal broadcasts.
    const std::uint32_t now = client::logicalDrives();
    // Bit 0 is A. With A and C known (binary 0101) and A and D present now (1001), arrived is 1000
    // for D and gone is 0100 for C.
    const std::uint32_t arrived = now & ~knownDrives_;
    const std::uint32_t gone = knownDrives_ & ~now;
    // Updated before the hooks run: a hook that opens its own event loop can let this poll run
    // again, and the same change must not be reported twice.
    knownDrives_ = now;
    for (int i = 0; i < 26; ++i) {
        if (arrived & (1u << i)) guarded([&] { onDeviceChange(true, 1u << i); });
        if (gone & (1u << i)) guarded([&] { onDeviceChange(false, 1u << i); });
    }
}

bool ApplicationBase::event(QEvent* event) {
    if (event->type() != AppMessageEvent::eventType()) return QObject::event(event);
    auto* message = static_cast<AppMessageEvent*>(event);
    // Tested first, so a program that registers a number takes it over, even that of an open
    // request. Numbers nobody handles are still consumed.
    if (threadMessages_.count(message->message) != 0) {
        guarded([&] { onThreadMessage(message->message, message->wParam, message->text); });
    } else if (message->message == OpenRequestMessage && message->request) {
        guarded([&] { addOpenRequest(std::move(*message->request)); });
    }
    return true;
}

void ApplicationBase::onThreadMessage(int, std::intptr_t, const std::optional<std::u16string>&) {}

void ApplicationBase::onNoticeWithoutTray(const std::u16string&, const std::u16string&) {}

void ApplicationBase::failLoop(const client::QuorError& error) {
    // The first error is kept; later ones, raised while the loop is ending, are dropped.
    if (!loopError_) loopError_ = error;
    QApplication::exit(1);
}

void ApplicationBase::addOpenRequest(OpenRequest request) {
    for (const OpenRequest& queued : openQueue_) {
        // Only the path counts, not the letter or mode. The entry being opened is still in the
        // queue, so a repeated request for it is dropped too.
        if (queued.path == request.path) return;
    }
    openQueue_.push_back(std::move(request));
    // A keypad runs its own loop, so a request that arrives meanwhile lands here again: it is queued
    // and this pass opens it after the keypad closes, never a second keypad at the same time.
    if (processing_) return;
    FlagGuard processing(processing_);
    while (!openQueue_.empty()) {
        // The reference stays valid while a nested call appends, because push_back on a deque does
        // not invalidate references to its elements.
        const OpenRequest& front = openQueue_.front();
        openVidavez(control_, openUi(), front.path, front.letter, front.readOnly);
        openQueue_.pop_front();
    }
}

void ApplicationBase::queueOpen(const std::u16string& path, char16_t letter, bool readOnly) {
    // postEvent may be called from any thread and takes ownership of the event, hence the bare
    // new.
    QCoreApplication::postEvent(
        this, new AppMessageEvent(OpenRequestMessage, 0, std::nullopt, OpenRequest{path, letter, readOnly}));
}

void ApplicationBase::spawnWizard(int kind, const std::u16string& extra) {
    CommandLine line;
    // Makes isChild() true in the new process, so its messages are forwarded to the first
    // instance.
    line.add(u"restart");
    std::vector<std::u16string> values{platform::utf8ToUtf16(std::to_string(kind))};
    if (!extra.empty()) values.push_back(extra);
    line.add(u"wizard", values);
    std::vector<std::string> arguments;
    for (const std::u16string& argument : line.arguments()) arguments.push_back(toUtf8(argument));
    // Required by spawn but not used afterwards; job_ tracks the child, and confirmExit asks it.
    pid_t pid = 0;
    if (std::int32_t status = job_.spawn(toUtf8(modulePath_), arguments, pid)) throw client::QuorError(status);
}

void ApplicationBase::postAppMessage(int message) {
    if (isChild()) {
        CommandLine line;
        // Sent as decimal text: VidavezsChanged, 0x8000 + 6, travels as 32774.
        line.add(u"postmessage", {platform::utf8ToUtf16(std::to_string(message))});
        forwardCommandLine(line);
        return;
    }
    QCoreApplication::postEvent(this, new AppMessageEvent(message, 0));
}

void ApplicationBase::notifyDriveArrival(char16_t letter, bool readOnly) {
    if (isChild()) {
        CommandLine line;
        line.add(u"devicearrival", {std::u16string(1, letter), readOnly ? u"1" : u"0"});
        forwardCommandLine(line);
        return;
    }
    // Set only for the duration of the balloon call, so that onNoticeWithoutTray can ask
    // noticeDrive() which drive is meant.
    noticeDrive_ = letter;
    balloon(u"New Quorvane Drive Available " + std::u16string(1, letter) + u":",
            std::u16string(u"\n") + driveFolderLine(letter).toStdU16String() + u"\n" +
                (readOnly ? u"Drive is readonly.\n\n" : u"") + u"Click here to close this message.");
    noticeDrive_ = 0;
}

void ApplicationBase::balloon(const std::u16string& title, const std::u16string& text) {
    if (!tray_->balloon(QString::fromStdU16String(title), QString::fromStdU16String(text))) {
        onNoticeWithoutTray(title, text);
    }
}

void ApplicationBase::showMainWindow() {
    // An empty line carries just the program path to the first instance. Outside a child the base
    // does nothing and leaves the window to the derived program.
    if (isChild()) forwardCommandLine(CommandLine());
}

void ApplicationBase::showManager() {}

bool ApplicationBase::confirmExit(QWidget* owner) {
    if (job_.runningProcesses().empty()) return true;
    QMessageBox::warning(owner, QString::fromStdU16String(kWarningCaption),
                         QString::fromStdU16String(kWizardsRunningText));
    return false;
}

bool ApplicationBase::forwardCommandLine(const CommandLine& line) {
    // The quoted program path comes first, so the receiver gets a full command line even when the
    // path contains spaces.
    return platform::sendToMailslot(processMailslotName(), quoteArgument(modulePath_) + u" " + line.serialize());
}

}  // namespace quor::app
