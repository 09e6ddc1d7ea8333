// The driver service's building blocks: service manager wrappers that raise QuorError, the
// installation of the driver image into the drivers folder, the installed test, the system's
// word size and elevation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quor/platform/service_manager.h"

namespace quor::client {

// The access the programs ask for, for the manager and for services alike: the standard required
// rights with query and change configuration, query status, enumerate dependents, start and stop.
inline constexpr std::uint32_t kServiceAccess = 0xF003F;

class ServiceManager {
 public:
  // Raises QuorError (5 for a user who is not root and asks for more than reading).
  explicit ServiceManager(std::uint32_t access);
  const platform::ServiceManagerHandle& handle() const noexcept { return handle_; }

 private:
  platform::ServiceManagerHandle handle_;
};

class ServiceHandle {
 public:
  ServiceHandle() = default;
  // Opens the service; raises QuorError (1060 when it does not exist).
  ServiceHandle(const ServiceManager& manager, const std::u16string& name, std::uint32_t access);
  explicit ServiceHandle(platform::ServiceRecordHandle record) : record_(std::move(record)) {}

  bool isNull() const noexcept { return !record_.open; }
  const platform::ServiceRecordHandle& record() const noexcept { return record_; }

 private:
  platform::ServiceRecordHandle record_;
};

// The current state (1 stopped, 2 start pending, 3 stop pending, 4 running); raises.
std::uint32_t queryState(const ServiceHandle& service);
// Running: true at once; other than stopped: raises "Wrong service state". Starts it and waits
// while it is start pending, one second at a time, at most waitSeconds. True when it runs.
bool startService(const ServiceHandle& service, std::uint32_t waitSeconds);
// The mirror image of startService. True when it is stopped.
bool stopService(const ServiceHandle& service, std::uint32_t waitSeconds);

// Copies sourceFile to <drivers folder>/<name>.sys (replacing a file there) and creates the
// kernel-driver service with that image. The copy stays when creating the service fails.
ServiceHandle installDriverService(const ServiceManager& manager, const std::u16string& name,
                                   const std::u16string& sourceFile, std::uint32_t startType);
// Puts sourceFile in place of the installed service's image <drivers folder>/<name>.sys, through a
// new file renamed over the old one: a host running the old image keeps running it.
void replaceDriverImage(const std::u16string& name, const std::u16string& sourceFile);
// Deletes the service and waits up to waitSeconds for its registry key to go. False when it is
// still there (the service still runs).
bool deleteDriverService(const ServiceManager& manager, const std::u16string& name, std::uint32_t waitSeconds);
// The version that the service's installed image reports ("2.1.0.2" from `<image> --version`),
// which a running driver may not be yet: an upgrade replaces the image while the old driver keeps
// its storages. Empty when the service or its image is missing or the image answers otherwise.
std::optional<std::string> installedDriverVersion(const std::u16string& name);
// Whether HKLM\System\CurrentControlSet\Services\<name> has a "Start" value.
bool isServiceInstalled(const std::u16string& name);

// Whether the system runs a 64-bit kernel.
bool is64BitWindows();
// Whether this is a 32-bit process on a 64-bit kernel.
bool isWow64Process();

// Linux has no file-system redirection for 32-bit programs: the guard exists so that the
// installation reads as on every system, and does nothing.
class FsRedirectionGuard {
 public:
  FsRedirectionGuard() = default;
  FsRedirectionGuard(const FsRedirectionGuard&) = delete;
  FsRedirectionGuard& operator=(const FsRedirectionGuard&) = delete;
};

// Whether the configured elevation command (pkexec unless set) can be run.
bool canElevate();
// Runs this program again through the elevation command with the parameters (a command line,
// split as Windows splits one) and returns its exit code. Raises 50 when elevation is not
// available, 1223 when the user refused.
std::uint32_t runElevated(const std::u16string& parameters);

// An exit status holds 0 to 255 only, so the elevated copy hands its full result (a Windows code,
// or -1 with a text of the program's own) back through a file in the caller's private folder
// (<TMPDIR>/quorvane-<uid>, 0700). The caller makes the file before the elevation and, after it,
// reads it only while it is still its own private regular file; the file goes with the object.
class ElevationResultFile {
 public:
  // Raises QuorError when the private folder or the file cannot be made.
  ElevationResultFile();
  ~ElevationResultFile();
  ElevationResultFile(const ElevationResultFile&) = delete;
  ElevationResultFile& operator=(const ElevationResultFile&) = delete;

  const std::string& path() const noexcept { return path_; }

  struct Result {
    std::int32_t code = 0;
    std::string message;
  };
  // What the elevated copy wrote; nothing when it wrote nothing, or when the file is no longer a
  // regular file of this user with mode 0600 and one link (then its content is not trusted).
  std::optional<Result> read() const;

 private:
  std::string path_;
};

// The elevated side: writes code and message into the caller's result file at path. Refused (false)
// unless the path has no symbolic link in it and names an empty regular file with mode 0600 and one
// link in a folder of the same owner that only that owner may enter, and, where pkexec names the
// caller (PKEXEC_UID), that owner is the caller: root never writes into a file the caller could
// not write itself.
bool writeElevationResult(const std::string& path, std::int32_t code, const std::string& message);

// Splits a command line by the Windows rules: blanks separate arguments, double quotes group,
// backslashes escape a quote only when they precede one.
std::vector<std::u16string> splitCommandLine(const std::u16string& line);

// The processor family of the driver that this program can install on a machine of that kind
// (uname's machine name): 1 when it is the machine this program was built for, whose host the
// program carries as "DRIVER64"; 0 for a 32-bit x86 machine when the program carries "DRIVER32";
// -1 for any other machine, which extractDriver answers with "Invalid processor family".
int driverFamilyFor(const std::string& machine);
// The same for the machine this program runs on.
int driverFamily();

// Writes the raw-data resource "DRIVER64" (family 1) or "DRIVER32" (family 0) to the temporary
// folder as "quorvane64.sys" or "quorvane.sys" and returns its path. Raises "Driver does not
// exist. Invalid processor family\n" for another family and "Driver not found\n" when the program
// carries no such resource.
std::u16string extractDriver(int family);

}  // namespace quor::client
