// The application's settings: options and recent storages in the user's key, the setup's values
// in the machine key, and the start-up entry.
//
// Everything is read at each use, so an option changed by another process (the options wizard
// runs in a child) counts at once.
#pragma once

#include <cstdint>
#include <string>

#include "quor/client/registry_key.h"

namespace quor::client {

inline constexpr char16_t kUserSettingsKey[] = u"HKCU\\Software\\Quorvane\\Quorvane Zudedu Vidavez";
inline constexpr char16_t kMachineSettingsKey[] = u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez";
// The start-up entry's value name, under <root>\Software\Microsoft\Windows\CurrentVersion\Run.
inline constexpr char16_t kStartupValueName[] = u"{7c1e4b90-2f6d-4a83-b5e2-9d04c6a1f378}";

// Options by the control id of their check box.
inline constexpr int kOptionInstallTravelMode = 1169;
inline constexpr int kOptionOpenExplorer = 1168;
inline constexpr int kOptionUnmountOnExit = 1171;
inline constexpr int kOptionStartWithSystem = 1175;

inline constexpr std::uint32_t kRecentItemsMaximum = 20;

class SettingsStore {
 public:
  // Opens the recent list and the user key (both creating it) and the machine key (read-only);
  // a missing machine key raises QuorError with code 2: the program is not set up. A program that
  // runs where the product is not installed (the travel program) does without the machine key:
  // its settings are then the defaults and the install path is empty.
  explicit SettingsStore(bool requireMachineKey = true);

  // For the three stored options: the user's value compared with 0, else the default
  // (InstallTravelMode and OpenExplorer on, UnmountOnExit off). Other ids: false.
  bool getOption(int id) const;
  // Writes 1 or 0 for the three stored options; other ids are ignored.
  void setOption(int id, bool value);

  RecentList& recentItems() noexcept { return recent_; }

  // The machine key's "InstallPath"; empty when the machine key is not open.
  std::u16string installPath() const;
  // Whether installPath, with a separator appended unless it ends with one, is moduleDirectory.
  bool runsFromInstallDirectory(const std::u16string& moduleDirectory) const;

  // "HKLM\...\Run" when the machine key's "AllUsers" is nonzero, else "HKCU\...\Run"; any
  // QuorError while looking counts as per-user.
  static std::u16string runKeyPath();
  // Whether the start-up entry exists (raises when the run key cannot be opened).
  static bool startWithWindows(const std::u16string& runKey);
  // Writes "\"<program>\" -hidegui" or deletes the entry when it differs from what is wanted;
  // failures leave the entry as it was and are not reported.
  static void setStartWithWindows(const std::u16string& runKey, bool wanted);

 private:
  RecentList recent_;
  RegistryKey user_;
  RegistryKey machine_;
};

}  // namespace quor::client
