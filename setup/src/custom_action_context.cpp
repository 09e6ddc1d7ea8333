// The custom actions' context: error messages to the installer, properties, parameters and the
// driver service.
#include "custom_action_context.h"

#include <array>

#include "quor/client/quor_error.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/win_error.h"

namespace quor::setup {

std::uint32_t CustomActionContext::reportError(const std::u16string& text) const {
  const InstallerHandle record = msiCreateRecord(1);
  if (record != 0) {
    // The text goes into field 1, since field 0 is the record's template; the runner prints field
    // 1.
    if (msiRecordSetString(record, 1, text) == platform::ERROR_SUCCESS) {
      msiProcessMessage(installHandle_, INSTALLMESSAGE_ERROR | MB_ICONERROR, record);
    }
    msiCloseHandle(record);
  }
  return kInstallFailure;
}

std::u16string CustomActionContext::property(const std::u16string& name) const {
  char16_t empty[1] = {u'\0'};
  std::uint32_t size = 0;
  // With a size of 0 not even the terminating zero fits, so this call asks for the length:
  // ERROR_MORE_DATA leaves it in size.
  std::uint32_t status = msiGetProperty(installHandle_, name, empty, &size);
  if (status == platform::ERROR_MORE_DATA) {
    std::u16string value(size + 1, u'\0');
    // The length leaves out the zero: a value of 5 characters needs 6 on the way in, and the
    // resize to the returned 5 drops the zero.
    size += 1;
    status = msiGetProperty(installHandle_, name, value.data(), &size);
    if (status == platform::ERROR_SUCCESS) {
      value.resize(size);
      return value;
    }
  }
  if (status != platform::ERROR_SUCCESS) {
    throw client::QuorError(static_cast<std::int32_t>(status));
  }
  return {};
}

void CustomActionContext::readParameters() {
  targetDir_ = property(u"TARGETDIR");
  if (!targetDir_.empty()) {
    driverName_ = property(u"DRIVERNAME");
    driverFile32_ = property(u"DRIVERFILE32");
    driverFile64_ = property(u"DRIVERFILE64");
  } else {
    // Deferred actions see only CustomActionData: "TARGETDIR|DRIVERNAME|DRIVERFILE32|DRIVERFILE64".
    // Each value runs to the next separator; the last takes the rest, and a value whose separator
    // is missing stays empty. Without any separator nothing is taken.
    const std::u16string data = property(u"CustomActionData");
    if (data.find(u'|') != std::u16string::npos) {
      const std::array<std::u16string*, 4> values{&targetDir_, &driverName_, &driverFile32_, &driverFile64_};
      std::size_t start = 0;
      for (std::size_t i = 0; i < values.size() && start != std::u16string::npos; ++i) {
        // "/opt/q/|drv||d64" has bars at 7, 11 and 12, so the third value is empty and the last
        // takes "d64". In "A|B" the second value takes "B", start becomes npos and the loop ends
        // with both file names empty.
        const std::size_t bar = i + 1 < values.size() ? data.find(u'|', start) : std::u16string::npos;
        *values[i] = data.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start);
        start = bar == std::u16string::npos ? bar : bar + 1;
      }
    }
  }
  // The file names may be empty here: uninstalling does not use them, and DoInstall checks the one
  // it picks.
  if (targetDir_.empty() || driverName_.empty()) {
    throw client::QuorError(platform::ERROR_INVALID_PARAMETER);
  }
}

// Call after readParameters, which sets driverName_. A failure to open the manager is raised to
// the caller.
void CustomActionContext::openService() {
  if (!serviceManager_) {
    serviceManager_.emplace(platform::SC_MANAGER_ALL_ACCESS);
  }
  if (driverService_.isNull()) {
    try {
      driverService_ = client::ServiceHandle(*serviceManager_, driverName_, client::kServiceAccess);
    } catch (const client::QuorError&) {
      // The null handle makes DoInstall create the service and uninstall answer success at once.
      driverService_ = client::ServiceHandle();
    }
  }
}

}  // namespace quor::setup
