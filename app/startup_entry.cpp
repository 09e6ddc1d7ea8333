// The start-up value and its XDG autostart entry.
#include "app/startup_entry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/process.h"

namespace quor::app {
namespace {

// A variable that is set but empty counts as unset.
std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

bool isMachineKey(const std::u16string& runKey) { return runKey.rfind(u"HKLM", 0) == 0; }

// A desktop entry's Exec argument: quoted, with the characters that quoting reserves escaped.
std::string execArgument(const std::string& text) {
  // For example, /opt/a$b becomes "/opt/a\$b", quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool writeEntry(const std::string& path) {
  std::string program;
  if (platform::ownExecutablePath(program) != 0) return false;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  // Written beside the target and renamed over it, so that a session reading the folder finds
  // either the old entry or the complete new one. The inner block closes the stream before the
  // rename.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << autostartEntryText(program);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

// A missing file is no error to remove(), so switching off an entry that was never written
// succeeds.
bool removeEntry(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

}  // namespace

std::string autostartEntryPath(const std::u16string& runKey) {
  if (isMachineKey(runKey)) {
    std::string dirs = environmentOr("XDG_CONFIG_DIRS", "/etc/xdg");
    // Only the first folder of the colon-separated list is used: "/etc/xdg:/opt/xdg" leads to
    // /etc/xdg/autostart/quorgui.desktop.
    return dirs.substr(0, dirs.find(':')) + "/autostart/quorgui.desktop";
  }
  const std::string home = environmentOr("HOME", "/");
  return environmentOr("XDG_CONFIG_HOME", home + "/.config") + "/autostart/quorgui.desktop";
}

std::string autostartEntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvane Zudedu Vidavez\n"
         "Comment=Keeps the Quorvane Zudedu Vidavez application in the notification area\n"
         "Exec=" +
         execArgument(program) +
         " -hidegui\n"
         "Icon=quorgui\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool startsWithSession(const std::u16string& runKey) {
  try {
    return client::SettingsStore::startWithWindows(runKey);
  } catch (const client::QuorError&) {
    // A value that cannot be read counts as not starting, so callers need not handle the error.
    return false;
  }
}

std::u16string runKeyFor(const std::u16string& configured, bool administrator) {
  // Without administrator rights a machine-wide key is swapped for the user's own; a key that is
  // not under HKLM is kept as configured.
  return isMachineKey(configured) && !administrator ? std::u16string(kUserRunKey) : configured;
}

bool setStartsWithSession(const std::u16string& runKey, bool wanted) {
  const bool before = startsWithSession(runKey);
  if (wanted) {
    try {
      // The run key exists on every Windows system; here it is made on first use.
      client::RegistryKey(runKey, false, true);
    } catch (const client::QuorError&) {
      // Nothing has been changed yet, so this succeeds only if the start-up value was already on.
      return before == wanted;
    }
  }
  client::SettingsStore::setStartWithWindows(runKey, wanted);
  // Read back instead of assuming the write took effect: the desktop entry follows the value
  // actually stored, so the two agree even if the setting was refused.
  const bool now = startsWithSession(runKey);
  const std::string entry = autostartEntryPath(runKey);
  const bool inStep = now ? writeEntry(entry) : removeEntry(entry);
  // When the entry could not follow a changed value, the old value is restored and the entry is
  // brought back to match it. If the value did not change, there is nothing to restore.
  if (!inStep && now != before) {
    client::SettingsStore::setStartWithWindows(runKey, before);
    if (before) {
      writeEntry(entry);
    } else {
      removeEntry(entry);
    }
  }
  return startsWithSession(runKey) == wanted && inStep;
}

}  // namespace quor::app
