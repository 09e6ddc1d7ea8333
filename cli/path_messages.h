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

}  // namespace quor::cli
