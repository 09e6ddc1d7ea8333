// The travel medium: the file system that holds the travel program, and the check of its
// Autorun.inf that decides whether the program runs at all and with which command line.
//
// On Windows the medium is the drive whose letter starts the program's path. Here it is the most
// specific of the places the program's real path lies in: one of the product's drive letters
// (a static letter's folder, an opened storage's drive) or a mounted file system (the mount
// point from /proc/self/mountinfo). Its root folder holds the Autorun.inf that the desktop
// application writes onto traveler media and into ISO images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "quor/imaging/autorun_file.h"

namespace quor::travel {

inline constexpr char16_t kTravelLabel[] = u"Quorvane Box";

// The mount points of a /proc/self/mountinfo text, with its octal escapes (\040 for a space)
// undone.
std::vector<std::string> mountPoints(const std::string& mountinfo);

// The root folder of the medium that holds programPath (a real path, no links): the longest of
// the candidate folders (drive folders and mount points, also real paths) that is programPath's
// folder or one above it. Nothing when none is.
std::optional<std::string> mediumRoot(const std::string& programPath, const std::vector<std::string>& candidates);

// The same for a program on this machine: the drive folders of every letter that has one and the
// mount points of this process's mount table.
std::optional<std::string> mediumRootOf(const std::string& programPath, const imaging::DriveFolders& drives);

// "Quorvane Box", ignoring the case of A to Z only.
bool isTravelLabel(const std::u16string& label);

// The command line that an autorun file's "open" line gives the travel program: the line without
// its first token (the program's own path), when the file's "label" is the travel label and that
// command line has "-travelmode" and at least one storage name. Nothing otherwise.
std::optional<app::CommandLine> travelCommandLine(const imaging::AutorunFile::Entries& entries);

// Reads the Autorun.inf of the medium's root folder and checks it as travelCommandLine does.
std::optional<app::CommandLine> readTravelMedium(const std::string& mediumRoot);

}  // namespace quor::travel
