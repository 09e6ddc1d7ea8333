// Starting with the desktop session: the start-up value in the run key, which the options read,
// kept in step with an XDG autostart entry, which the desktop session acts on.
//
// The per-user run key (HKCU) goes with `$XDG_CONFIG_HOME/autostart/quorgui.desktop`
// (~/.config/autostart without the variable); the machine's (HKLM, an installation for all users)
// with the first folder of `$XDG_CONFIG_DIRS` + /autostart (/etc/xdg/autostart without it). Both
// are written and removed together; when the file cannot follow the value, the value goes back
// to its old state, so the two never disagree.
#pragma once

#include <string>

namespace quor::app {

// Where the autostart entry for a run key lives.
std::string autostartEntryPath(const std::u16string& runKey);
// The entry's text: the program started with -hidegui.
std::string autostartEntryText(const std::string& program);

inline constexpr const char16_t* kUserRunKey = u"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The run key a person's choice goes to: the configured one, except that someone who may not
// write the machine's entries (only root may: /etc/xdg/autostart) gets their own session's.
std::u16string runKeyFor(const std::u16string& configured, bool administrator);

// Whether the start-up value exists; a run key that does not exist yet counts as off.
bool startsWithSession(const std::u16string& runKey);
// Writes or deletes the start-up value and the autostart entry when they differ from `wanted`.
// Failures leave both as they were; the result says whether the start-up now is as wanted.
[[nodiscard]] bool setStartsWithSession(const std::u16string& runKey, bool wanted);

}  // namespace quor::app
