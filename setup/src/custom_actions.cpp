// The custom actions: each builds its context, runs its steps and turns whatever they raise into
// an error message to the installer and the result 1603.
#include "quor/setup/custom_actions.h"

#include <unistd.h>

#include "custom_action_context.h"
#include "quor/client/control_device.h"
#include "quor/client/quor_error.h"
#include "quor/client/service.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/drive_holders.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/win_error.h"

namespace quor::setup {
namespace {

constexpr std::uint32_t kServiceWaitSeconds = 60;

template <class Steps>
std::uint32_t runAction(InstallerHandle installHandle, Steps steps) {
  CustomActionContext context(installHandle);
  try {
    return steps(context);
  } catch (const client::QuorError& error) {
    return context.reportError(error.wideMessage());
  } catch (...) {
    return context.reportError(u"Unexpected exception");
  }
}

// The storages' drives that programs still use (a shell inside, a file open), with who uses them:
// "D: is in use by bash (pid 1234)". Taking such a drive down would pull it from under those
// programs, so their drives are never removed at uninstallation.
std::u16string drivesInUse() {
  std::vector<platform::DriveDescription> drives;
  if (platform::DeviceHandle::listDrives(&drives) != platform::ERROR_SUCCESS) {
    return {};
  }
  const std::string storageDrives = platform::runtimeDirectory() + "/drives/";
  std::string text;
  for (const auto& drive : drives) {
    if (drive.rootPath.rfind(storageDrives, 0) != 0) continue;
    const auto holders = platform::folderHolders(drive.rootPath);
    if (holders.empty()) continue;
    text +=
        (text.empty() ? "" : "; ") + std::string(1, drive.letter) + ": is in use by " + platform::holdersText(holders);
  }
  return platform::utf8ToUtf16(text);
}

// Removes every storage and stops the service; false with the reason when it cannot. Whatever
// happens short of an error, the service no longer starts with the system afterwards, so that a
// service left behind here does not come back at the next boot.
bool stopDriverForRemoval(CustomActionContext& context, std::u16string& reason) {
  const client::ServiceHandle& service = context.driverService();
  bool stopped = false;
  const std::uint32_t state = client::queryState(service);
  if (state == platform::SERVICE_STOPPED) {
    stopped = true;
  } else if (state == platform::SERVICE_RUNNING) {
    bool stopNow = false;
    try {
      client::ControlDevice control;
      control.open();
      if (control.removeAllDisks() != 0) {
        reason = u"Not all Quorvane devices can be unmounted";
      } else {
        stopNow = true;
      }
    } catch (const client::QuorError& error) {
      // A driver of another version cannot be asked to remove its disks; it is stopped all the same.
      if (error.code() == platform::ERROR_NOT_SUPPORTED) {
        stopNow = true;
      } else {
        reason = error.wideMessage();
      }
    }
    if (stopNow) {
      stopped = client::stopService(service, kServiceWaitSeconds);
      if (!stopped) {
        reason = u"Timeout stopping Quorvane driver";
      }
    }
  } else {
    reason = u"Service is in invalid state";
  }
  // A safety net for a removal that stops half-way: the removal itself deletes the service.
  (void)platform::scmChangeServiceConfig(service.record(), platform::SERVICE_NO_CHANGE, platform::SERVICE_DEMAND_START,
                                         platform::SERVICE_NO_CHANGE);
  return stopped;
}

std::uint32_t uninstall(CustomActionContext& context) {
  context.readParameters();
  context.openService();
  if (context.driverService().isNull()) {
    return platform::ERROR_SUCCESS;
  }
  if (client::queryState(context.driverService()) == platform::SERVICE_RUNNING) {
    if (const std::u16string inUse = drivesInUse(); !inUse.empty()) {
      throw client::QuorError(u"Cannot uninstall driver: " + inUse +
                              u".\nClose these programs or leave the drives, then try again");
    }
  }
  std::u16string reason;
  if (!stopDriverForRemoval(context, reason)) {
    throw client::QuorError(u"Cannot uninstall driver: " + reason + u".\nPlease reboot and restart the installer");
  }
  context.driverService() = client::ServiceHandle();
  if (!client::deleteDriverService(context.serviceManager(), context.driverName(), kServiceWaitSeconds)) {
    throw client::QuorError(u"Cannot uninstall driver");
  }
  return platform::ERROR_SUCCESS;
}

// An installed service (an upgrade, a reinstallation, a reconfiguration, a step tried again) is
// updated where it stands, never removed: its new image takes the old one's place, and a running
// driver keeps every open storage and hands over to the new image once none is open (the host
// follows its program file). A removal that stopped half-way may have left it on demand start.
void updateDriverService(CustomActionContext& context, const std::u16string& imageSource) {
  client::replaceDriverImage(context.driverName(), imageSource);
  if (const std::int32_t status =
          platform::scmChangeServiceConfig(context.driverService().record(), platform::SERVICE_NO_CHANGE,
                                           platform::SERVICE_AUTO_START, platform::SERVICE_NO_CHANGE)) {
    throw client::QuorError(status);
  }
  // A start or stop under way ends first, so that the service is then started or left running.
  for (std::uint32_t second = 0; second < kServiceWaitSeconds; ++second) {
    const std::uint32_t state = client::queryState(context.driverService());
    if (state != platform::SERVICE_START_PENDING && state != platform::SERVICE_STOP_PENDING) return;
    ::sleep(1);
  }
}

}  // namespace
}  // namespace quor::setup

using quor::setup::CustomActionContext;
using quor::setup::InstallerHandle;

std::uint32_t CheckGuiPresent(InstallerHandle session) {
  return quor::setup::runAction(session, [](CustomActionContext& context) -> std::uint32_t {
    // A first instance binds its session's mailslot; the probe lists the sessions whose mailslot
    // some process has bound, in every session of the machine, without writing to any.
    if (quor::platform::sessionsWithMailslot(quor::platform::kMailslotBaseName).empty()) {
      return quor::platform::ERROR_SUCCESS;
    }
    return context.reportError(
        u"A Quorvane application is running. Please exit the application and restart the installer");
  });
}

std::uint32_t CheckUserAdmin(InstallerHandle session) {
  return quor::setup::runAction(session, [](CustomActionContext& context) -> std::uint32_t {
    if (::geteuid() == 0) {
      return quor::platform::ERROR_SUCCESS;
    }
    return context.reportError(u"Administrator privileges required for installation");
  });
}

std::uint32_t DoInstall(InstallerHandle session) {
  return quor::setup::runAction(session, [](CustomActionContext& context) -> std::uint32_t {
    context.readParameters();
    context.openService();
    // The folder property ends with its separator, so the file name follows it directly.
    const std::u16string& driverFile = quor::client::is64BitWindows() ? context.driverFile64() : context.driverFile32();
    if (driverFile.empty()) {
      throw quor::client::QuorError(u"No driver file");
    }
    if (context.driverService().isNull()) {
      context.driverService() =
          quor::client::installDriverService(context.serviceManager(), context.driverName(),
                                             context.targetDir() + driverFile, quor::platform::SERVICE_AUTO_START);
    } else {
      quor::setup::updateDriverService(context, context.targetDir() + driverFile);
    }
    if (!quor::client::startService(context.driverService(), quor::setup::kServiceWaitSeconds)) {
      throw quor::client::QuorError(u"Cannot start driver");
    }
    return quor::platform::ERROR_SUCCESS;
  });
}

std::uint32_t DoRollback(InstallerHandle session) { return quor::setup::runAction(session, quor::setup::uninstall); }

std::uint32_t DoUninstall(InstallerHandle session) { return quor::setup::runAction(session, quor::setup::uninstall); }

std::uint32_t Dummy(InstallerHandle) { return quor::platform::ERROR_SUCCESS; }
