// The travel medium: the folder whose Autorun.inf the travel program runs by, and the check of
// that file that decides whether the program runs at all and with which command line.
//
// On Windows the medium is the drive whose letter starts the program's path. Here the program may
// lie on a stick, a disc, an image unpacked into a folder or a cloud drive: the medium is the most
// specific place above the program (one of the product's drive folders, or a mount point from
// /proc/self/mountinfo) whose Autorun.inf names this program, and otherwise the folder that holds
// the program. An Autorun.inf chooses the storages offered and the command line handed to the
// user's own desktop application, so one in a folder that other users may write is never read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/traveler_autorun.h"
#include "quor/imaging/autorun_file.h"

namespace quor::travel {

// The mount points of a /proc/self/mountinfo text, with its octal escapes (\040 for a space)
// undone.
std::vector<std::string> mountPoints(const std::string& mountinfo);

// The candidate folders (drive folders and mount points, real paths) that are programPath's
// folder or lie above it, the most specific first, each once.
std::vector<std::string> foldersAbove(const std::string& programPath, const std::vector<std::string>& candidates);

// Why an Autorun.inf in `folder` is not to be trusted: the folder or the file is writable by every
// user, the folder is sticky (shared, as /tmp), or either belongs to a user other than this one
// and root. Nothing when only this user (or root) can change it.
std::optional<std::string> untrustedBecause(const std::string& folder);

// The medium a program runs by, with the command line of its Autorun.inf, or why there is none.
struct TravelMedium {
  std::string root;
  std::optional<app::CommandLine> commandLine;
  std::u16string whyNot;  // for the person, when commandLine is empty
};

// The medium of programPath (a real path) among the candidate folders: the most specific one above
// the program whose trusted Autorun.inf is a travel one naming a program of programPath's file
// name, else the program's own folder, whose Autorun.inf must then be a trusted travel one.
TravelMedium findTravelMedium(const std::string& programPath, const std::vector<std::string>& candidates);

// The same for a program on this machine: the drive folders of every letter that has one and the
// mount points of this process's mount table.
TravelMedium travelMediumOf(const std::string& programPath, const imaging::DriveFolders& drives);

// Reads the Autorun.inf of the medium's root folder with the reader that the desktop program's
// traveler check uses (app/traveler_autorun.h), so both agree on what a medium is.
std::optional<app::CommandLine> readTravelMedium(const std::string& mediumRoot);

}  // namespace quor::travel
