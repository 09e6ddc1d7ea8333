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

// Whether the start-up value exists; a run key that does not exist yet counts as off.
bool startsWithSession(const std::u16string& runKey);
// Writes or deletes the start-up value and the autostart entry when they differ from `wanted`.
// Failures leave both as they were and are not reported (the options page shows the state it
// finds at its next load).
void setStartsWithSession(const std::u16string& runKey, bool wanted);

}  // namespace quor::app
