/*
 * Keeps the client's options in the registry: per-user values are read and written through user_,
 * the install path is read through machine_, and the Windows autostart entry is handled through
 * keys opened on demand. Option ids become value names in one place, and an absent value falls
 * back to a default. runKeyPath builds the path that the two autostart methods take as runKey.
 */
#include "quor/client/settings_store.h"

#include "quor/client/quor_error.h"
#include "quor/platform/process.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

// Starts with a backslash because runKeyPath appends it straight to HKLM or HKCU.
constexpr char16_t kRunSubkey[] = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::size_t kMaxStartupCommand = 1024;

const char16_t* optionValueName(int id) {
  switch (id) {
    case kOptionInstallTravelMode:
      return u"InstallTravelMode";
    case kOptionOpenExplorer:
      return u"OpenExplorer";
    case kOptionUnmountOnExit:
      return u"UnmountOnExit";
    default:
      return nullptr;
  }
}

bool optionDefault(int id) { return id != kOptionUnmountOnExit; }

}  // namespace

SettingsStore::SettingsStore(bool requireMachineKey)
    : recent_(kRecentItemsMaximum, kUserSettingsKey, u"RecentItems"), user_(kUserSettingsKey, false, true) {
  try {
    machine_.open(kMachineSettingsKey, true, false);
  } catch (const QuorError& error) {
    // A missing machine key is tolerated unless the caller insists on it; machine_ then stays
    // closed and installPath returns an empty string. Other errors leave the constructor.
    if (requireMachineKey || error.code() != platform::ERROR_FILE_NOT_FOUND) throw;
  }
}

bool SettingsStore::getOption(int id) const {
  const char16_t* name = optionValueName(id);
  if (name == nullptr) {
    return false;
  }
  if (!user_.valueExists(name)) {
    return optionDefault(id);
  }
  return user_.readDword(name) != 0;
}

void SettingsStore::setOption(int id, bool value) {
  if (const char16_t* name = optionValueName(id)) {
    user_.writeDword(name, value ? 1 : 0);
  }
}

std::u16string SettingsStore::installPath() const {
  if (!machine_.isOpen()) {
    return {};
  }
  return machine_.readString(u"InstallPath");
}

bool SettingsStore::runsFromInstallDirectory(const std::u16string& moduleDirectory) const {
  std::u16string path = installPath();
  // The comparison below is exact, so moduleDirectory must carry its trailing separator: an
  // install path of /opt/quor matches only /opt/quor/.
  if (path.empty() || (path.back() != u'/' && path.back() != u'\\')) {
    path.push_back(u'/');
  }
  return path == moduleDirectory;
}

std::u16string SettingsStore::runKeyPath() {
  bool allUsers = false;
  try {
    RegistryKey machine(kMachineSettingsKey, true, false);
    allUsers = machine.valueExists(u"AllUsers") && machine.readDword(u"AllUsers") != 0;
  } catch (const QuorError&) {
    // Without a readable machine value the path falls back to the current user's hive, HKCU.
    allUsers = false;
  }
  return std::u16string(allUsers ? u"HKLM" : u"HKCU") + kRunSubkey;
}

bool SettingsStore::startWithWindows(const std::u16string& runKey) {
  RegistryKey key(runKey, false, false);
  return key.valueExists(kStartupValueName);
}

void SettingsStore::setStartWithWindows(const std::u16string& runKey, bool wanted) {
  try {
    // Stopping here leaves an existing command untouched, and deleteValue runs only when the value
    // was found.
    if (wanted == startWithWindows(runKey)) {
      return;
    }
    RegistryKey key(runKey, false, false);
    if (wanted) {
      std::string program;
      if (std::int32_t status = platform::ownExecutablePath(program)) {
        throw QuorError(status);
      }
      std::u16string command = u"\"" + platform::utf8ToUtf16(program) + u"\" -hidegui";
      if (command.size() > kMaxStartupCommand - 1) {
        command.resize(kMaxStartupCommand - 1);
      }
      key.writeString(kStartupValueName, command);
    } else {
      key.deleteValue(kStartupValueName);
    }
  } catch (const QuorError&) {
    // The entry keeps its old state; the options page shows it again at its next load.
  }
}

}  // namespace quor::client
