// The desktop program's application object.
#include "app/gui/desktop_application.h"

#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>

#include "app/gui/main_window.h"
#include "app/gui/manager_window.h"
#include "app/gui/tray_icon.h"
#include "app/gui/wizard_kinds.h"
#include "app/traveler_autorun.h"
#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"

namespace quor::app {
namespace {

// Errors that the driver's event thread hands to the main thread to show.
constexpr int kShowErrorMessage = kWmApp + 100;

// Bit 0 stands for A and the scan runs upward, so a mask of 0b10100 (C and E) gives C. Zero comes
// back when none of the 26 low bits is set, and callers take that as "no letter".
char16_t lowestLetter(std::uint32_t mask) {
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) return static_cast<char16_t>(u'A' + i);
    }
    return 0;
}

void showErrorBox(QWidget* owner, const std::u16string& text) {
    QMessageBox::critical(owner, QString::fromStdU16String(kErrorCaption), QString::fromStdU16String(text));
}

// The working directory as a folder ending with '/'.
std::u16string workingFolder() {
    std::string folder(4096, '\0');
    // A getcwd that fails, for instance because the path does not fit the 4096 bytes, makes the
    // result an empty string instead of a folder.
    if (::getcwd(folder.data(), folder.size()) == nullptr) return {};
    // The buffer still has its full length here. It must be cut at the terminator before back() is
    // tested, or the slash would land behind the padding zeros.
    folder.resize(folder.find('\0'));
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return platform::utf8ToUtf16(folder);
}

}  // namespace

DesktopApplication::DesktopApplication(const std::vector<std::u16string>& arguments)
    : ApplicationBase(arguments), listener_(this), openUi_(*this), medium_(platform::utf16ToUtf8(moduleDirectory())) {
    // Children and the elevated service process never own the mailslot.
    if (!isChild() && !commandLine().has(u"callservice")) {
        // The result steers the rest of the run: false makes onInit forward its line and quit,
        // keeps onDeviceChange from looking at arriving drives and keeps removeDisksOnExit false.
        firstInstance_ = listener_.createMailslot(processMailslotName());
    }
}

DesktopApplication::~DesktopApplication() {
    // The driver's event thread calls onDiskEvent, which uses what goes away here: it ends first.
    control().setEventListener(nullptr);
    control().close();
}

// True is returned only once the windows, the listener and the medium watch are up. False means
// that this process has done its work, either by running a child's wizard or by handing its line
// to the first instance.
bool DesktopApplication::onInit() {
    // A relative storage path on a program's own command line names a file in its working
    // directory, as with every program here; it travels absolute to whoever opens it.
    CommandLine own = commandLine();
    const std::u16string cwd = workingFolder();
    std::vector<std::u16string> positional;
    for (const std::u16string& path : own.positional()) positional.push_back(resolveAgainst(path, cwd));
    own.setPositional(positional);

    // This test has to come before the one for the first instance: a child never creates the
    // mailslot, so firstInstance_ is false for it too and it would forward its line instead of
    // running its wizard.
    if (isChild()) {
        runWizard(own);
        return false;
    }
    if (!firstInstance_) {
        forwardCommandLine(own);
        return false;
    }
    mainWindow_ = std::make_unique<MainWindow>(*this);
    mainWindow_->createModeless(nullptr, false);
    managerWindow_ = std::make_unique<ManagerWindow>(*this);
    managerWindow_->createModeless(nullptr, false);
    connect(managerWindow_.get(), &WizardFrame::showMainWindowRequested, this, [this] { showMainWindow(); });
    const bool trayArea = TrayIcon::areaAvailable();
    mainWindow_->setStandalone(!trayArea);

    // Both windows exist by now, as the line may ask for either of them. The listener starts later
    // for the same reason, since forwarded lines go through the same dispatch.
    dispatch(own, moduleDirectory());
    // Without a notification area the program would run where nobody can reach it.
    if (!trayArea) showMainWindow();
    listener_.startListener();
    for (int message : {ForwardedCommandLine, VidavezsChanged, ShowManager, ShowMainWindow}) {
        threadMessages().insert(message);
    }
    connect(&mediumWatch_, &QTimer::timeout, this, [this] {
        if (!medium_.present()) QApplication::exit(0);
    });
    mediumWatch_.start(1000);
    // Set last, because onDiskEvent runs on the driver's event thread and drops its events until
    // this flag says that start-up is over.
    windowsReady_ = true;
    return true;
}

void DesktopApplication::onExit() { listener_.stopListener(); }

bool DesktopApplication::removeDisksOnExit() const {
    // Only the first instance's exit takes the storages down: a second copy or a wizard child that
    // ends must not close every storage of the session behind the user's back.
    return firstInstance_ && settings().getOption(client::kOptionUnmountOnExit);
}

void DesktopApplication::showMainWindow() {
    if (isChild() || !mainWindow_) {
        ApplicationBase::showMainWindow();
        return;
    }
    mainWindow_->showNormal();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

void DesktopApplication::showManager() {
    if (isChild() || !managerWindow_) return;
    managerWindow_->show();
    managerWindow_->raise();
    managerWindow_->activateWindow();
    // After a failed Remove, Refresh or Burn the manager ended on its error page: the list again.
    managerWindow_->guard([this] {
        if (managerWindow_->currentPage() != managerWindow_->listPage())
            managerWindow_->showPage(managerWindow_->listPage());
        else
            managerWindow_->refresh();
    });
}

void DesktopApplication::dispatch(const CommandLine& line, const std::u16string& base) {
    dispatchStorages(line.positional(), base, line.has(u"readonly"));
    // The manager wins when a line carries both switches. A line that is not empty but names
    // neither, such as one with just a storage path, opens no window here.
    if (line.has(u"manager")) {
        showManager();
    } else if (line.has(u"wizard")) {
        runWizard(line);
    } else if (line.empty()) {
        showMainWindow();
    }
}

void DesktopApplication::dispatchStorages(const std::vector<std::u16string>& paths, const std::u16string& base,
                                          bool readOnly) {
    for (const std::u16string& path : paths) {
        const std::u16string resolved = resolveAgainst(path, base);
        if (vidavezKind(control(), resolved) != 0) queueOpen(resolved, 0, readOnly);
    }
}

void DesktopApplication::handleForwarded(const std::u16string& text) {
    std::size_t pos = 0;
    const std::optional<std::u16string> sender = nextToken(text, pos);
    if (!sender) return;
    // nextToken has moved pos past the sender's program path, so only the sender's arguments are
    // parsed.
    const CommandLine line = CommandLine::parse(std::u16string_view(text).substr(pos));
    // Relative paths are resolved against the folder of the sender's program, not this one's.
    dispatch(line, folderOf(*sender));
    if (const std::optional<long long> message = line.number(u"postmessage")) {
        postAppMessage(static_cast<int>(*message));
    }
    const std::vector<std::u16string>& arrival = line.values(u"devicearrival");
    // Two values are needed, the drive and a flag: "E" and "1" give notifyDriveArrival('E', true).
    // Only the first character of the drive counts, and a flag other than "1" means false.
    if (arrival.size() >= 2 && !arrival[0].empty()) notifyDriveArrival(arrival[0][0], arrival[1] == u"1");
}

void DesktopApplication::runWizard(const CommandLine& line) {
    const std::optional<long long> kind = line.number(u"wizard");
    if (!kind) return;
    const auto found = wizardKinds().find(static_cast<int>(*kind));
    if (found == wizardKinds().end()) return;
    // A missing number or an unknown kind has already returned without showing anything; only a
    // wizard that reports NotPossible falls back to the main window.
    if (found->second(*this, line.values(u"wizard")) == WizardOutcome::NotPossible) showMainWindow();
}

void DesktopApplication::checkTravelerMedia(char16_t letter) {
    {
        // The set is shared with the driver's event thread, which also gets here through
        // onDiskEvent. The lock covers just the insertion, so reading the medium does not hold up
        // the other thread.
        std::lock_guard<std::mutex> lock(travelerMutex_);
        // The letter is marked before the medium is read. A drive without traveler media, or one
        // whose reading threw, is therefore not looked at again until its letter is erased from
        // the set.
        if (!travelerChecked_.insert(letter).second) return;
    }
    const std::optional<CommandLine> line = travelerCommandLine(letter);
    if (!line) return;
    dispatchStorages(line->positional(), std::u16string(1, letter) + u":", line->has(u"readonly"));
}

void DesktopApplication::onDeviceChange(bool arrival, std::uint32_t unitMask) {
    const char16_t letter = lowestLetter(unitMask);
    if (letter == 0) return;
    if (!arrival) {
        if (mainWindow_) mainWindow_->driveRemoved(letter);
        std::lock_guard<std::mutex> lock(travelerMutex_);
        // Forgetting the letter lets the next medium that appears under it be checked again.
        travelerChecked_.erase(letter);
        return;
    }
    // Removal is handled in every instance, arrival only in the first, so that a second copy does
    // not queue the same storage as well.
    if (!firstInstance_) return;
    try {
        checkTravelerMedia(letter);
    } catch (const client::QuorError& error) {
        showErrorBox(nullptr, error.wideMessage());
    }
}

void DesktopApplication::onDiskEvent(const std::uint8_t* buffer) {
    if (!windowsReady_) return;
    const std::uint8_t kind = buffer[8];
    const std::uint8_t detail = buffer[9];
    // The length counts bytes, low byte first: 0x2A and 0x01 give 42 + 256 = 298 bytes, or 149
    // UTF-16 units.
    const std::size_t nameBytes = static_cast<std::size_t>(buffer[10] | (buffer[11] << 8));
    std::u16string name;
    // Reading stops at the stated length or at byte 4095 of the buffer, whichever comes first. An
    // odd last byte is dropped: a length of 5 gives two units.
    for (std::size_t i = 0; i + 1 < nameBytes && 12 + i + 1 < 4096; i += 2) {
        name.push_back(static_cast<char16_t>(buffer[12 + i] | (buffer[12 + i + 1] << 8)));
    }
    try {
        if (kind != 0) {
            // The driver's own virtual disks carry no interface name.
            if (name.empty()) return;
            const client::PhysicalDrive drive = control().getPhysicalDrive(name);
            const char16_t letter = lowestLetter(drive.driveMask);
            // Nothing has been marked as checked yet, so a letter that appears later can still be
            // examined through onDeviceChange.
            if (letter == 0) return;
            // A nonzero detail queues the drive itself, as "E:"; zero looks for traveler media on
            // it instead.
            if (detail != 0) {
                queueOpen(std::u16string(1, letter) + u":", 0, false);
            } else {
                checkTravelerMedia(letter);
            }
            return;
        }
        // Letters whose drives are gone leave the set. With C and E present the mask is 0b10100,
        // so a remembered C stays and a remembered D, bit 3, is erased.
        const std::uint32_t present = client::logicalDrives();
        {
            std::lock_guard<std::mutex> lock(travelerMutex_);
            for (auto it = travelerChecked_.begin(); it != travelerChecked_.end();) {
                it = (present & (1u << (*it - u'A'))) ? std::next(it) : travelerChecked_.erase(it);
            }
        }
        // A program that runs from a drive ends when that drive goes away.
        if (!medium_.present())
            QMetaObject::invokeMethod(
                qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    } catch (const client::QuorError& error) {
        postError(error);
    }
}

void DesktopApplication::postError(const client::QuorError& error) {
    // postEvent may be called from any thread, and Qt deletes the event after delivery, so it has
    // to be allocated with new. The text travels inside it to event() on this object's thread.
    QCoreApplication::postEvent(this, new AppMessageEvent(kShowErrorMessage, error.code(), error.wideMessage()));
}

bool DesktopApplication::event(QEvent* event) {
    if (event->type() == AppMessageEvent::eventType()) {
        auto* message = static_cast<AppMessageEvent*>(event);
        // Only the error message is consumed here; other application messages go on to the base
        // class.
        if (message->message == kShowErrorMessage) {
            showErrorBox(nullptr, message->text.value_or(u""));
            return true;
        }
    }
    return ApplicationBase::event(event);
}

void DesktopApplication::onThreadMessage(int message, std::intptr_t, const std::optional<std::u16string>& text) {
    switch (message) {
        case ForwardedCommandLine:
            if (text) handleForwarded(*text);
            break;
        case ShowMainWindow:
            showMainWindow();
            break;
        case ShowManager:
            showManager();
            break;
        case VidavezsChanged:
            if (isChild()) {
                postAppMessage(VidavezsChanged);
            } else if (managerWindow_) {
                managerWindow_->guard([this] { managerWindow_->refresh(); });
            }
            break;
        default:
            break;
    }
}

void DesktopApplication::onNoticeWithoutTray(const std::u16string& title, const std::u16string& text) {
    if (!mainWindow_) return;
    mainWindow_->showNotice(QString::fromStdU16String(title), QString::fromStdU16String(text), noticeDrive());
    // A running wizard stays in front; the notice waits in the main window behind it.
    if (!job().runningProcesses().empty() || QApplication::activeModalWidget() != nullptr) return;
    showMainWindow();
}

void DesktopApplication::onCommand(int id) {
    if (id == kCommandExit) {
        if (confirmExit(mainWindow_.get())) QApplication::exit(0);
    } else if (id == kCommandOpen) {
        showMainWindow();
    } else if (id >= kCommandRemoveDiskA && id < kCommandRemoveDiskA + 26) {
        // The command ids run in letter order, so kCommandRemoveDiskA + 3 means D.
        const std::uint64_t disk =
            control().findDiskByDriveLetter(static_cast<char16_t>(u'A' + (id - kCommandRemoveDiskA)));
        // The disk may have gone between the building of the menu and the click.
        if (disk == client::kNoDisk) return;
        // A storage that could not be removed stays open; the program goes on after telling why.
        try {
            removeVidavez(control(), openUi(), disk, true);
        } catch (const client::QuorError& error) {
            showErrorBox(nullptr, error.wideMessage());
        }
    }
}

void DesktopApplication::onTrayClick() { showMainWindow(); }

void DesktopApplication::buildTrayMenu(QMenu& menu) {
    menu.clear();
    TrayIcon::addCommand(menu, QStringLiteral("&Open"), kCommandOpen);
    menu.addSeparator();
    std::uint32_t letters = 0;
    try {
        for (std::uint64_t number : control().listDisks()) {
            try {
                const char16_t letter = client::DiskDevice(number).getDriveLetter();
                // Disks without a letter from A to Z get no entry, and the test keeps the shift
                // between 0 and 25. Collecting the letters in a mask puts the entries in
                // alphabetical order, whatever order listDisks gives.
                if (letter >= u'A' && letter <= u'Z') letters |= 1u << (letter - u'A');
            } catch (const client::QuorError&) {
                // A disk being removed right now is left out; the menu still appears.
            }
        }
    } catch (const client::QuorError&) {
        // Without the list the menu still offers Open and Exit.
    }
    for (int i = 0; i < 26; ++i) {
        if (letters & (1u << i)) {
            const QChar letter(u'A' + i);
            TrayIcon::addCommand(menu, QStringLiteral("Remove Disk %1:").arg(letter), kCommandRemoveDiskA + i);
        }
    }
    // Without removable disks the separator after Open is enough; a second one would stand
    // directly beneath it.
    if (letters != 0) menu.addSeparator();
    TrayIcon::addCommand(menu, QStringLiteral("E&xit"), kCommandExit);
}

}  // namespace quor::app
