// What one custom action works with, built at its start and released at its end: the installer
// handle, the service manager and the driver service (opened on first need), and the parameters
// read from the installer's properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quor/client/service.h"
#include "quor/setup/installer_session.h"

namespace quor::setup {

inline constexpr std::uint32_t kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE

class CustomActionContext {
 public:
  explicit CustomActionContext(InstallerHandle installHandle) : installHandle_(installHandle) {}

  // Hands the text to the installer as an error message (when a record can be made for it) and
  // gives the result every failing action answers, 1603.
  std::uint32_t reportError(const std::u16string& text) const;

  // The property's value; raises QuorError with the reader's status when it fails.
  std::u16string property(const std::u16string& name) const;

  // TARGETDIR, DRIVERNAME, DRIVERFILE32 and DRIVERFILE64, from their properties when TARGETDIR is
  // set (immediate execution), else from CustomActionData (deferred execution). Raises 87 when
  // the folder or the service name is missing.
  void readParameters();

  // Opens the service manager once, and the driver service while it is not open; a service that
  // cannot be opened is taken as absent.
  void openService();

  const std::u16string& targetDir() const noexcept { return targetDir_; }
  const std::u16string& driverName() const noexcept { return driverName_; }
  const std::u16string& driverFile32() const noexcept { return driverFile32_; }
  const std::u16string& driverFile64() const noexcept { return driverFile64_; }

  const client::ServiceManager& serviceManager() const { return *serviceManager_; }
  client::ServiceHandle& driverService() noexcept { return driverService_; }

 private:
  InstallerHandle installHandle_;
  std::optional<client::ServiceManager> serviceManager_;
  client::ServiceHandle driverService_;
  std::u16string targetDir_;
  std::u16string driverName_;
  std::u16string driverFile32_;
  std::u16string driverFile64_;
};

}  // namespace quor::setup
