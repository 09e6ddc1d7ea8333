// TravelApplication, the application object of quortravel: it finds its storage through the
// medium's Autorun.inf, connects to a running driver, installs the service from the host it
// carries, or runs a private host of the user's own, asks for the PIN, stays in the tray while
// the storage is in use, and at exit takes away its own disks and whatever it started.
#pragma once

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/gui/application_base.h"
#include "app/gui/gui_open_ui.h"
#include "travel/private_host.h"
#include "travel/travel_medium.h"
#include "travel/travel_window.h"

namespace quor::travel {

inline constexpr int kCommandAbout = 40036;
inline constexpr char16_t kBalloonTitlePrefix[] = u"Quorvane Zudedud Vidavez - ";

// How this run reaches the driver, which the mode balloon tells the user.
enum class DriverMode {
  Running,      // a driver that was already there
  Service,      // the service, installed or started by this run, removed or stopped at exit
  PrivateHost,  // a host of the user's own, without administrator rights
};

// The mode balloon: title and text.
std::pair<std::u16string, std::u16string> driverModeNotice(DriverMode mode, const std::string& driveFolders);

// The storage balloon of a tray click, from a disk's information: title and text.
std::pair<std::u16string, std::u16string> storageBalloon(char16_t letter, const std::u16string& containerPath,
                                                         std::uint64_t sizeBytes, bool readOnly);

class TravelApplication : public app::ApplicationBase {
 public:
  explicit TravelApplication(const std::vector<std::u16string>& arguments);
  ~TravelApplication() override;

  app::OpenUi& openUi() override { return openUi_; }
  void onDiskEvent(const std::uint8_t* buffer) override;

  const std::u16string& vidavezPath() const { return vidavezPath_; }
  DriverMode driverMode() const { return mode_; }
  // The medium the program runs by, found at start: its folder and command line, or why none.
  const TravelMedium& medium() const { return medium_; }
  // The window that stands in for the tray icon where there is no notification area; null there
  // is one (or before onInit).
  TravelWindow* window() { return window_.get(); }

 protected:
  void onDeviceChange(bool arrival, std::uint32_t unitMask) override;
  void onCommand(int id) override;
  void onTrayClick() override;
  void onTrayMenu(QMenu& menu) override;
  bool mayInstallDriver() const override { return true; }
  bool mustInstallDriver() const override { return true; }
  bool removeDisksOnExit() const override { return true; }
  bool removeDriverOnExit() const override { return true; }
  bool onInit() override;
  void onExit() override {}
  void onThreadMessage(int message, std::intptr_t wParam, const std::optional<std::u16string>& text) override;
  void onNoticeWithoutTray(const std::u16string& title, const std::u16string& text) override;
  app::DriverStartResult connectDriver(app::WaitWindow& wait) override;
  void disconnectDriver(app::WaitWindow& wait, const app::DriverStartResult& start) override;

 private:
  void showErrorBox(const std::u16string& text);
  // Removes the disks of the storages that this run opened, through the normal removal.
  void removeOwnDisks();
  // Whether the driver serves disks that this run did not open. Its own disks, still there when
  // their removal failed, do not keep a service this run started: stopping it writes them back.
  bool othersDisksRemain();
  void showWindowWithoutTray();

  TravelMedium medium_;
  std::u16string vidavezPath_;
  std::vector<std::u16string> storages_;
  std::set<std::uint64_t> disksBefore_;
  std::atomic<std::uint64_t> diskId_;
  std::atomic<char16_t> driveLetter_{0};
  app::GuiOpenUi openUi_;
  PrivateHost privateHost_;
  std::unique_ptr<TravelWindow> window_;
  QTimer windowRefresh_;
  DriverMode mode_ = DriverMode::Running;
};

}  // namespace quor::travel
