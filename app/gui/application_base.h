// The application object shared by the desktop programs: driver connection, command line,
// settings, fonts, tray icon, the open queue, the application messages between threads and
// processes, wizard children and the orderly exit. Programs derive from it and fill in the hooks.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/driver_management.h"
#include "app/wait_window.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/quor_error.h"
#include "quor/client/settings_store.h"
#include "quor/platform/process.h"
#include "ui/font_cache.h"

class QMenu;
class QWidget;

namespace quor::app {

class TrayIcon;

// Application messages keep their Windows numbers (WM_APP + n): `-postmessage` carries them in
// decimal between processes, the travel program's included.
inline constexpr int kWmApp = 0x8000;
enum AppMessage : int {
    TrayNotify = kWmApp + 1,
    OpenRequestMessage = kWmApp + 2,
    ForwardedCommandLine = kWmApp + 3,
    ShowMainWindow = kWmApp + 4,
    ShowManager = kWmApp + 5,
    VidavezsChanged = kWmApp + 6,
    OpenCancelled = kWmApp + 7,
};

// Tray menu commands.
inline constexpr int kCommandExit = 40007;
inline constexpr int kCommandOpen = 40019;
inline constexpr int kCommandRemoveDiskA = 35000;  // + 0..25 for the letters A..Z

inline constexpr char16_t kErrorCaption[] = u"Quorvane Error";
inline constexpr char16_t kWarningCaption[] = u"Quorvane Warning";
inline constexpr char16_t kWizardsRunningText[] = u"Some wizards are not finished. Please exit all wizards before quit";
inline constexpr char16_t kApplicationTitle[] = u"Quorvane Zudedu Vidavez";

struct OpenRequest {
    std::u16string path;
    char16_t letter = 0;  // 0: the first letter free
    bool readOnly = false;
};

// A message posted to the main thread, the counterpart of a thread message: its number, wParam,
// and for some messages a text or an open request that the receiver then owns.
class AppMessageEvent : public QEvent {
  public:
    static QEvent::Type eventType();
    AppMessageEvent(int message, std::intptr_t wParam, std::optional<std::u16string> text = std::nullopt,
                    std::optional<OpenRequest> request = std::nullopt);

    int message;
    std::intptr_t wParam;
    std::optional<std::u16string> text;
    std::optional<OpenRequest> request;
};

// The session mailslot's name for this process, computed once (the session number cannot change).
const std::u16string& processMailslotName();

class ApplicationBase : public QObject, public client::DiskEventListener {
    Q_OBJECT
  public:
    // arguments: the program's argv without argv[0]. Reads the program's path, parses the command
    // line and opens the settings store (a missing machine key raises QuorError).
    // requireInstallation: whether a missing machine settings key (the product is not set up on
    // this machine) refuses the start; the travel program runs without it.
    explicit ApplicationBase(const std::vector<std::u16string>& arguments, bool requireInstallation = true);
    ~ApplicationBase() override;

    // The one application object of the process; null before construction.
    static ApplicationBase* self() { return self_; }

    // Connects to the driver, runs onInit and, if it asks, the message loop, then winds the
    // connection down. The exit code; QuorError for a failure the program entry shows.
    int run();

    // Starts `quorgui -restart -wizard kind [extra]` as a child in the job.
    void spawnWizard(int kind, const std::u16string& extra);
    // From a child: forwarded as -postmessage; in the first instance: posted to the main thread.
    void postAppMessage(int message);
    // From a child: forwarded as -devicearrival; in the first instance: the new-drive balloon.
    void notifyDriveArrival(char16_t letter, bool readOnly);
    virtual void showMainWindow();
    virtual void showManager();
    // Posts an open request to the main thread (any thread may call it).
    void queueOpen(const std::u16string& path, char16_t letter, bool readOnly);
    // False, after a warning, while wizard children still run.
    bool confirmExit(QWidget* owner);
    // Sends quote(modulePath) + " " + the serialized line to the first instance.
    bool forwardCommandLine(const CommandLine& line);
    // Shows a balloon on the tray icon, or where there is no notification area, onNoticeWithoutTray.
    void balloon(const std::u16string& title, const std::u16string& text);

    // A child started with -restart.
    bool isChild() const { return commandLine_.has(u"restart"); }

    client::ControlDevice& control() { return control_; }
    client::SettingsStore& settings() { return settings_; }
    const client::SettingsStore& settings() const { return settings_; }
    ui::FontCache& fonts() { return fonts_; }
    const CommandLine& commandLine() const { return commandLine_; }
    const std::u16string& modulePath() const { return modulePath_; }
    const std::u16string& moduleDirectory() const { return moduleDirectory_; }
    const std::u16string& moduleFileName() const { return moduleFileName_; }
    TrayIcon& tray() { return *tray_; }
    platform::ChildJob& job() { return job_; }
    // The open flow's windows and notices of this program.
    virtual OpenUi& openUi() = 0;

    // Ends the message loop with an error that run() then raises, as an uncaught failure does.
    void failLoop(const client::QuorError& error);
    // Runs an action of the loop; a QuorError that leaves it ends the loop (failLoop).
    template <typename F>
    void guarded(F&& action) {
        try {
            action();
        } catch (const client::QuorError& error) {
            failLoop(error);
        }
    }

    // Open requests waiting or being opened, in order.
    const std::deque<OpenRequest>& openQueue() const { return openQueue_; }
    // Turns letter polling off or on (tests drive device changes themselves).
    void setDriveWatch(bool on);

  protected:
    // Hooks, in the order of the Windows design's virtual slots.
    // A drive appeared (arrival) or went away; unitMask has the letters' bits.
    virtual void onDeviceChange(bool arrival, std::uint32_t unitMask) = 0;
    virtual void onCommand(int id) = 0;
    virtual void onTrayClick() = 0;
    // Fills the tray menu anew; called each time before it shows.
    virtual void onTrayMenu(QMenu& menu) = 0;
    virtual bool mayInstallDriver() const = 0;
    virtual bool mustInstallDriver() const = 0;
    virtual bool removeDisksOnExit() const = 0;
    virtual bool removeDriverOnExit() const = 0;
    // False ends the program after start-up without a message loop.
    virtual bool onInit() = 0;
    virtual void onExit() = 0;
    virtual void onThreadMessage(int message, std::intptr_t wParam, const std::optional<std::u16string>& text);
    // A balloon that no notification area can show.
    virtual void onNoticeWithoutTray(const std::u16string& title, const std::u16string& text);
    // The drive the balloon being shown announces; 0 for other balloons.
    char16_t noticeDrive() const { return noticeDrive_; }

    // The driver connection of run(). By default the driver is started as mayInstallDriver and
    // mustInstallDriver allow; a nonzero code becomes the start-up error.
    virtual DriverStartResult connectDriver(WaitWindow& wait);
    // Winds the connection down at the end of run(); by default as removeDisksOnExit and
    // removeDriverOnExit say.
    virtual void disconnectDriver(WaitWindow& wait, const DriverStartResult& start);
    // Takes another command line in place of the program's own (the travel program reads its own
    // from the medium's autorun file).
    void replaceCommandLine(CommandLine line) { commandLine_ = std::move(line); }

    // Message numbers that go to onThreadMessage.
    std::set<int>& threadMessages() { return threadMessages_; }

    bool event(QEvent* event) override;

  private:
    void addOpenRequest(OpenRequest request);
    void pollDrives();
    int messageLoop();
    // disconnectDriver after a failure that run() raises: a second failure there is not reported.
    void disconnectAfterFailure(WaitWindow& wait, const DriverStartResult& start);

    static ApplicationBase* self_;

    std::u16string modulePath_;
    std::u16string moduleDirectory_;
    std::u16string moduleFileName_;
    CommandLine commandLine_;
    client::SettingsStore settings_;
    ui::FontCache fonts_;
    client::ControlDevice control_;
    std::unique_ptr<TrayIcon> tray_;
    std::deque<OpenRequest> openQueue_;
    bool processing_ = false;
    std::set<int> threadMessages_;
    platform::ChildJob job_;
    QTimer driveWatch_;
    QTimer childReaper_;
    std::uint32_t knownDrives_ = 0;
    bool driveWatchOn_ = true;
    char16_t noticeDrive_ = 0;
    std::optional<client::QuorError> loopError_;
};

}  // namespace quor::app
