// Failures about a path told with their subject: "PATH: the system's text", and what on the way
// to it is missing or wrong when that is not the path itself.
#pragma once

#include <string>

namespace quor::cli {

// "shown: text", where text is the system's own message (its line end dropped), followed by
// " (...)" when the file system shows why: the path is a folder, the drive of a drive path does
// not exist, or a folder on the way to it does not exist. local is the path as this machine names
// it (see platform::localPath), drivesFolder where the drive letters' links are.
std::string pathFailure(const std::string& shown, const std::string& local, const std::string& text,
                        const std::string& drivesFolder);

// Why the file at `local` can hold no storage to open (forCreate false) or to create over (true),
// as "shown: what it is"; empty when nothing stands in the way that the driver would not tell
// itself. It looks at the path without opening it, so a FIFO cannot hold the caller up: a FIFO or
// a socket, a symbolic link whose target does not exist, and (to open) a file of 0 bytes.
std::string unusablePath(const std::string& shown, const std::string& local, bool forCreate);

}  // namespace quor::cli
