// The desktop program's application object: single instance per session through the mailslot,
// the tray menu, the main and manager windows, dispatch of command lines (its own, forwarded ones
// and traveler media's), wizards, device arrival, and the desktop's choices for the driver.
#pragma once

#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/gui/application_base.h"
#include "app/gui/gui_open_ui.h"
#include "app/gui/mailslot_listener.h"
#include "app/program_medium.h"

namespace quor::app {

class MainWindow;
class ManagerWindow;

class DesktopApplication : public ApplicationBase {
    Q_OBJECT
  public:
    // Creates the session mailslot, which decides whether this is the first instance.
    explicit DesktopApplication(const std::vector<std::u16string>& arguments);
    ~DesktopApplication() override;

    bool firstInstance() const { return firstInstance_; }
    MainWindow* mainWindow() const { return mainWindow_.get(); }
    ManagerWindow* managerWindow() const { return managerWindow_.get(); }
    MailslotListener& listener() { return listener_; }
    OpenUi& openUi() override { return openUi_; }

    void showMainWindow() override;
    void showManager() override;

    // Opens the storages among the positional arguments (resolved against base), then shows the
    // manager, runs the wizard, or for an empty line shows the main window.
    void dispatch(const CommandLine& line, const std::u16string& base);
    // Queues the positional arguments that are storages; others are skipped without a word.
    void dispatchStorages(const std::vector<std::u16string>& paths, const std::u16string& base, bool readOnly);
    // A command line that came over the mailslot: the sender's program path, then its line.
    void handleForwarded(const std::u16string& text);
    // Runs the wizard that -wizard names, modally.
    void runWizard(const CommandLine& line);
    // Looks at a new drive for traveler media and offers to open its storage, once per arrival of
    // the drive (the driver's event and the letter's appearance may both report one arrival).
    void checkTravelerMedia(char16_t letter);
    // The tray menu's entries as they are now.
    void buildTrayMenu(QMenu& menu);

    // The hooks, public so that tests can play the events.
    void onDeviceChange(bool arrival, std::uint32_t unitMask) override;
    void onCommand(int id) override;
    void onTrayClick() override;
    void onTrayMenu(QMenu& menu) override { buildTrayMenu(menu); }
    void onDiskEvent(const std::uint8_t* buffer) override;
    bool removeDisksOnExit() const override;
    bool onInit() override;
    void onExit() override;

  protected:
    bool mayInstallDriver() const override { return true; }
    bool mustInstallDriver() const override { return false; }
    bool removeDriverOnExit() const override { return false; }
    void onThreadMessage(int message, std::intptr_t wParam, const std::optional<std::u16string>& text) override;
    void onNoticeWithoutTray(const std::u16string& title, const std::u16string& text) override;

  private:
    // Errors of the driver's event thread are shown by the main thread.
    void postError(const client::QuorError& error);
    bool event(QEvent* event) override;

    MailslotListener listener_;
    bool firstInstance_ = false;
    GuiOpenUi openUi_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<ManagerWindow> managerWindow_;
    std::atomic<bool> windowsReady_{false};
    std::mutex travelerMutex_;
    std::set<char16_t> travelerChecked_;
    // A program started from a medium ends when the medium goes away.
    ProgramMedium medium_;
    QTimer mediumWatch_;
};

}  // namespace quor::app
