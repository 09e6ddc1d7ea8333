// The travel program's application object.
#include "travel/travel_application.h"

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "app/gui/tray_icon.h"
#include "app/vidavez_open.h"
#include "quor/client/disk_device.h"
#include "quor/client/file_utils.h"
#include "quor/imaging/autorun_file.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "travel/travel_medium.h"
#include "ui/about_dialog.h"

namespace quor::travel {
namespace {

constexpr char16_t kModeTitle[] = u"Quorvane Travel Mode";

std::u16string withoutNativePrefix(const std::u16string& path) {
  return path.rfind(u"\\??\\", 0) == 0 ? path.substr(4) : path;
}

std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

std::pair<std::u16string, std::u16string> driverModeNotice(DriverMode mode, const std::string& driveFolders) {
  switch (mode) {
    case DriverMode::Running:
      return {kModeTitle, u"\nUsing the Quorvane driver that runs on this computer."};
    case DriverMode::Service:
      return {kModeTitle,
              u"\nThe Quorvane driver runs as a service while this program runs; "
              u"Exit stops it again."};
    case DriverMode::PrivateHost:
      break;
  }
  return {kModeTitle,
          u"\nWithout administrator rights: a private Quorvane driver runs for you alone. "
          u"Your drive is in " +
              platform::utf8ToUtf16(driveFolders) + u" and goes away at Exit."};
}

std::pair<std::u16string, std::u16string> storageBalloon(char16_t letter, const std::u16string& containerPath,
                                                         std::uint64_t sizeBytes, bool readOnly) {
  const std::u16string drive(1, letter);
  std::u16string text = u"\nDrive:\t" + drive + u"\nFilename:\t" + withoutNativePrefix(containerPath) + u"\nSize:\t" +
                        client::formatSize(sizeBytes, true) + u"\nReadonly:\t" + (readOnly ? u"True" : u"False");
  std::u16string title = kBalloonTitlePrefix + drive + u":";
  if (text.size() > 255) text.resize(255);
  if (title.size() > 63) title.resize(63);
  return {title, text};
}

TravelApplication::TravelApplication(const std::vector<std::u16string>& arguments)
    : app::ApplicationBase(arguments, false), diskId_(client::kNoDisk), openUi_(*this) {
  // The medium is found with the letters of the driver that runs now: a private host started
  // later knows none of the machine's drives.
  const imaging::DosDevicesFolders drives(platform::runtimeDirectory() + "/dosdevices");
  medium_ = travelMediumOf(platform::utf16ToUtf8(modulePath()), drives);
}

TravelApplication::~TravelApplication() { privateHost_.stop(); }

app::DriverStartResult TravelApplication::connectDriver(app::WaitWindow& wait) {
  app::DriverStartResult result = ApplicationBase::connectDriver(wait);
  if (result.code == 0) {
    mode_ = result.started ? DriverMode::Service : DriverMode::Running;
    return result;
  }
  // A driver of another version is reported; root is told why its install failed. Anyone else
  // who could not install the service (no elevation, or it was refused) gets a host of their own.
  if (result.code == platform::ERROR_NOT_SUPPORTED || ::geteuid() == 0) {
    return result;
  }
  std::exception_ptr failure;
  wait.runWhile(app::kStartingDriverText, [&] {
    try {
      privateHost_.start();
    } catch (...) {
      failure = std::current_exception();
    }
    return 0;
  });
  if (failure) std::rethrow_exception(failure);
  ::setenv("QUORVANE_ROOT", privateHost_.root().c_str(), 1);
  control().open();
  mode_ = DriverMode::PrivateHost;
  return {};
}

void TravelApplication::removeOwnDisks() {
  for (const std::u16string& path : storages_) {
    const std::uint64_t disk = control().findDiskByPath(path);
    if (disk != client::kNoDisk && disksBefore_.count(disk) == 0) {
      app::removeVidavez(control(), openUi_, disk, true);
    }
  }
}

bool TravelApplication::othersDisksRemain() try {
  std::set<std::uint64_t> own;
  for (const std::u16string& path : storages_) {
    const std::uint64_t disk = control().findDiskByPath(path);
    if (disk != client::kNoDisk && disksBefore_.count(disk) == 0) own.insert(disk);
  }
  for (const std::uint64_t disk : control().listDisks()) {
    if (own.count(disk) == 0) return true;
  }
  return false;
} catch (const client::QuorError&) {
  // A driver that no longer answers serves nobody's disks.
  return false;
}

void TravelApplication::disconnectDriver(app::WaitWindow& wait, const app::DriverStartResult& start) {
  std::exception_ptr failure;
  wait.runWhile(app::kStoppingDriverText, [&] {
    try {
      if (control().isOpen()) removeOwnDisks();
    } catch (...) {
      failure = std::current_exception();
    }
    return 0;
  });
  if (mode_ == DriverMode::PrivateHost) {
    control().close();
    privateHost_.stop();
  } else {
    // Disks of other programs keep the service: stopping it would take them down under their
    // users.
    const bool othersRemain = control().isOpen() && othersDisksRemain();
    const bool stopService = start.started && !othersRemain;
    const bool removeService = start.installed && !othersRemain;
    try {
      app::stopDriver(control(), &wait, false, stopService, removeService);
    } catch (const client::QuorError&) {
      // A driver that no longer answers takes no requests; the service this run started still goes.
      if (!failure) failure = std::current_exception();
      control().close();
      app::stopDriver(control(), &wait, false, stopService, removeService);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

bool TravelApplication::onInit() {
  if (!medium_.commandLine) return false;
  replaceCommandLine(*medium_.commandLine);

  if (platform::mailslotExists(platform::kMailslotBaseName, platform::sessionNumber())) {
    forwardCommandLine(commandLine());
    return false;
  }
  threadMessages().insert(app::OpenCancelled);

  const std::u16string& folder = moduleDirectory();
  vidavezPath_ = app::resolveAgainst(commandLine().positional().front(), folder);
  const bool readOnly = commandLine().has(u"readonly");
  for (const std::u16string& name : commandLine().positional()) {
    const std::u16string path = app::resolveAgainst(name, folder);
    bool recognised = false;
    try {
      recognised = app::vidavezKind(control(), path) != 0;
    } catch (const client::QuorError&) {
      // What the driver cannot read is not a storage it recognises.
    }
    if (!recognised) continue;
    storages_.push_back(path);
    const std::uint64_t already = control().findDiskByPath(path);
    if (already != client::kNoDisk) disksBefore_.insert(already);
    queueOpen(path, 0, readOnly);
  }
  if (!app::TrayIcon::areaAvailable()) showWindowWithoutTray();
  const std::string drives = platform::runtimeDirectory() + "/drives";
  QTimer::singleShot(0, this, [this, drives] {
    const auto [title, text] = driverModeNotice(mode_, drives);
    balloon(title, text);
  });
  return true;
}

void TravelApplication::showWindowWithoutTray() {
  window_ = std::make_unique<TravelWindow>(QString::fromStdU16String(vidavezPath_));
  connect(window_.get(), &TravelWindow::command, this, [this](int id) { guarded([&] { onCommand(id); }); });
  // The drive's letter arrives with the listener thread's disk event.
  connect(&windowRefresh_, &QTimer::timeout, this, [this] {
    const char16_t letter = driveLetter_.load();
    window_->setDriveFolder(
        letter == 0 ? QString() : QString::fromStdString(platform::runtimeDirectory() + "/drives/") + QChar(letter));
  });
  windowRefresh_.start(200);
  window_->show();
}

void TravelApplication::onDiskEvent(const std::uint8_t* buffer) {
  const std::uint64_t number = read64(buffer);
  const std::uint8_t kind = buffer[8];
  const std::uint8_t detail = buffer[9];
  // Disk interfaces of the machine (a stick plugged in or pulled out, a static letter) come and
  // go under the "no disk" number, which is also what findDiskByPath gives while the storage is
  // not open: such an event is never about the storage.
  if (number == client::kNoDisk) return;
  try {
    if (kind != 0) {
      if (detail != 0xFF || diskId_.load() != client::kNoDisk) return;
      if (number != control().findDiskByPath(vidavezPath_)) return;
      client::DiskDevice disk(number);
      disk.queryInfo();
      diskId_ = number;
      driveLetter_ = disk.driveLetter;
      return;
    }
    // The disk may have left the driver's list before its removal is announced, so the number
    // kept from its creation counts as well as a lookup by path.
    if ((diskId_.load() != client::kNoDisk && number == diskId_.load()) ||
        number == control().findDiskByPath(vidavezPath_)) {
      postAppMessage(app::OpenCancelled);
    }
  } catch (const client::QuorError& error) {
    const std::u16string text = error.wideMessage();
    QMetaObject::invokeMethod(
        this, [this, text] { showErrorBox(text); }, Qt::QueuedConnection);
  }
}

void TravelApplication::onThreadMessage(int message, std::intptr_t, const std::optional<std::u16string>&) {
  if (message != app::OpenCancelled) return;
  const char16_t letter = driveLetter_.load();
  if (letter != 0) {
    openUi_.driveRemovePending(letter);
    openUi_.driveRemoved(letter);
  }
  QApplication::exit(0);
}

void TravelApplication::onDeviceChange(bool, std::uint32_t) {}

void TravelApplication::onCommand(int id) {
  if (id == app::kCommandExit) {
    if (!confirmExit(nullptr)) return;
    const std::uint64_t disk = control().findDiskByPath(vidavezPath_);
    if (disk != client::kNoDisk) app::removeVidavez(control(), openUi_, disk, true);
    QApplication::exit(0);
  } else if (id == kCommandAbout) {
    ui::AboutDialog about(fonts());
    about.runModal(nullptr);
  }
}

void TravelApplication::onTrayClick() {
  try {
    const std::uint64_t number = control().findDiskByPath(vidavezPath_);
    if (number == client::kNoDisk) throw client::QuorError(platform::ERROR_FILE_NOT_FOUND);
    client::DiskDevice disk(number);
    disk.queryInfo();
    driveLetter_ = disk.driveLetter;
    const auto [title, text] =
        storageBalloon(disk.driveLetter, disk.containerPath, static_cast<std::uint64_t>(disk.dataSize), disk.readOnly);
    balloon(title, text);
  } catch (const client::QuorError& error) {
    showErrorBox(error.wideMessage());
  }
}

void TravelApplication::onTrayMenu(QMenu& menu) {
  menu.clear();
  app::TrayIcon::addCommand(menu, QStringLiteral("&About"), kCommandAbout);
  menu.addSeparator();
  app::TrayIcon::addCommand(menu, QStringLiteral("E&xit"), app::kCommandExit);
}

void TravelApplication::onNoticeWithoutTray(const std::u16string& title, const std::u16string& text) {
  // Without a notification area the notice goes to the program's window and to its log, standard
  // error.
  std::fprintf(stderr, "%s\n%s\n", platform::utf16ToUtf8(title).c_str(), platform::utf16ToUtf8(text).c_str());
  if (window_) window_->showNotice(QString::fromStdU16String(title), QString::fromStdU16String(text));
}

void TravelApplication::showErrorBox(const std::u16string& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(app::kErrorCaption),
                  QString::fromStdU16String(text));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

}  // namespace quor::travel
