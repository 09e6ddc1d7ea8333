// The one reading of a traveler medium's Autorun.inf: which storages its "open" line names for the
// travel program. The desktop program's arrival check and its device lists both ask it, so they
// cannot disagree about a medium.
#pragma once

#include <optional>

#include "app/command_line.h"
#include "quor/imaging/autorun_file.h"

namespace quor::app {

// The command line of the autorun file's "open" entry without its first token (the program),
// when the "label" is "Quorvane Box" (A to Z in any case) and the line has -travelmode and at
// least one storage; keys ignore case, as an ini file's do. Nothing otherwise.
std::optional<CommandLine> travelerCommandLine(const imaging::AutorunFile::Entries& entries);

// The same for the Autorun.inf in the root of a drive letter's folder.
std::optional<CommandLine> travelerCommandLine(char16_t letter);

}  // namespace quor::app
