// Driver management of the programs: connecting to the driver (starting or installing its service
// when the control device cannot be opened), winding the connection down at exit, and the service
// operations that need root, which a program without the rights re-runs in an elevated copy of
// itself started with `-callservice <bits>`.
//
// The driver file. The driver is the `quorvane` host executable. A program that may install the
// service takes it from its own folder under the driver file name, "quorvane64.sys" on a 64-bit
// system and "quorvane.sys" on a 32-bit one (moduleDirectory() + driverFileName()); a package or
// build that wants a program to install the driver places a copy of `quorvane` there under that
// name. Without that file the program falls back to its raw-data resource "DRIVER64" or
// "DRIVER32" (the travel program carries one); without either the install ends in
// "Driver not found\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/wait_window.h"
#include "quor/client/control_device.h"

namespace quor::app {

inline constexpr char16_t kDriverServiceName[] = u"quorvane";
inline constexpr std::uint32_t kServiceWaitSeconds = 60;

// The bits of a service operation; the combinations in use are 5, 4, 8 and 10.
inline constexpr std::uint32_t kServiceInstall = 1;
inline constexpr std::uint32_t kServiceDelete = 2;
inline constexpr std::uint32_t kServiceStart = 4;
inline constexpr std::uint32_t kServiceStop = 8;

// The exit status of a `-callservice` process whose result does not fit an exit status (a code
// above 255, or -1 for a failure of the program's own). Its full message goes to standard error
// and, with `-callresult FILE`, code and message go to the caller's result file
// (ElevationResultFile of client/service.h), which is how the caller learns them.
inline constexpr int kCallServiceGeneralFailure = 31;  // ERROR_GEN_FAILURE

// "quorvane64.sys" on a 64-bit system, else "quorvane.sys".
std::u16string driverFileName();

// Why a drive of the driver host has no folder, in the host's own words with what to do about it
// ("the driver host could not mount its file system: ..."); empty when the drive is mounted or the
// host gives no reason.
std::string driveMountFailureText(char16_t letter);
// The version the running driver answers, compatible or not; nothing when no driver answers.
std::optional<std::string> runningDriverVersion();
// "the installed driver <version> takes over once no storage is open" when an upgrade (or
// downgrade) put an image in place that the running driver of version `runningVersion` has not
// handed over to yet; empty when the installed image is the running one or cannot be asked.
std::string waitingDriverText(const std::string& runningVersion);
// What to do when the driver host has no usable /dev/fuse; it follows the reason.
inline constexpr char kFuseAdvice[] =
    ". Load the fuse module (modprobe fuse) or, in a container, pass /dev/fuse in, and give the host's user read and "
    "write access to it; then restart the driver host and open the storage again.";
// Where a program looks for the driver file: its own folder + driverFileName().
std::u16string bundledDriverPath();

struct DriverStartResult {
  int code = 0;  // 0 when the control device is open
  bool started = false;
  bool installed = false;
};

// Opens the control device; when that fails (for another reason than a driver of another version)
// and mayInstall is set, starts the installed service, or with mustInstall installs it first,
// behind the wait window, and opens the device again. A null wait window shows nothing.
DriverStartResult startDriver(client::ControlDevice& control, WaitWindow* wait, bool mayInstall, bool mustInstall);

// Removes every disk when any flag is set (behind the wait window), closes the control device,
// then stops the service (stopService) or stops and deletes it (removeService). A failed
// removal of the disks raises QuorError; the result is the service operation's.
int stopDriver(client::ControlDevice& control, WaitWindow* wait, bool removeDisks, bool stopService,
               bool removeService);

// Runs the operations of `bits` on the service "quorvane": install from the driver file, start,
// stop, delete, in that order. 0 on success, else the Windows error code. Refused for lack of
// rights (5) with allowElevation on a system that can elevate, it returns the exit status of an
// elevated copy of this program run with `-callservice <bits>`.
int serviceOperation(std::uint32_t bits, bool allowElevation);

struct ServiceOutcome {
  int code = 0;
  std::string message;  // the failure's text, also when an elevated copy failed; empty on success
};
// serviceOperation with the failure's text.
ServiceOutcome serviceOperationWithText(std::uint32_t bits, bool allowElevation);

// The elevated service process. Empty when the command line has no `-callservice`; otherwise the
// exit status for main to return: serviceOperation(bits, false) for a nonzero decimal value,
// 0 without one. Started through pkexec (PKEXEC_UID set) without `-callservice`, 1 after one
// message on standard error: the programs never run their windows as root. Call it first thing
// in main.
std::optional<int> runCallService(int argc, char** argv);

}  // namespace quor::app
