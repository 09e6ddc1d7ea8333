/*
 * Connects a program to the driver, starting or installing its service on demand, and carries out
 * the service work that may need root. startDriver and stopDriver pass their slow part through
 * behindWaitWindow and reach the service through serviceOperation, a thin wrapper over
 * runOperation. When runOperation is refused for lack of rights, it hands the same bits to an
 * elevated copy of the program, which enters through runCallService and answers by result file and
 * exit status. That copy calls runOperation with elevation off, so the chain is at most one step
 * deep.
 */
#include "app/driver_management.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/service.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/process.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::app {
namespace {

struct OperationOutcome {
  // 0 on success; otherwise the QuorError's code or, when an elevated copy left no result file,
  // that copy's exit status.
  int code = 0;
  std::string message;  // the failure's text; empty on success
};

// A failing stat counts as absent whatever the cause, an unreadable parent folder included; a
// directory counts as present.
bool fileExists(const std::u16string& path) {
  struct stat info {};
  return ::stat(platform::utf16ToUtf8(path).c_str(), &info) == 0;
}

// The operations themselves, with the message of a failure kept for the elevated process, whose
// exit status cannot carry every code.
OperationOutcome runOperation(std::uint32_t bits, bool allowElevation) {
  if (bits == 0) {
    return {};
  }
  try {
    client::ServiceManager manager(platform::SC_MANAGER_ALL_ACCESS);
    // Filled by the install step and reused by the start, so bits 5 (1 + 4) need no second open;
    // with 4 or 8 alone it is still null and is opened below.
    client::ServiceHandle service;
    if ((bits & kServiceInstall) != 0) {
      std::u16string source = bundledDriverPath();
      if (!fileExists(source)) {
        source = client::extractDriver(client::driverFamily());
      }
      service = client::installDriverService(manager, kDriverServiceName, source, platform::SERVICE_DEMAND_START);
    }
    if ((bits & (kServiceStart | kServiceStop)) != 0) {
      if (service.isNull()) {
        service = client::ServiceHandle(manager, kDriverServiceName, client::kServiceAccess);
      }
      // A start or stop still pending after the wait is not an error here: the next open of the
      // control device tells.
      if ((bits & kServiceStart) != 0) {
        client::startService(service, kServiceWaitSeconds);
      }
      if ((bits & kServiceStop) != 0) {
        client::stopService(service, kServiceWaitSeconds);
      }
      // Our own handle goes before the delete step: under the Windows service rules a service is
      // only marked for deletion while a handle to it stays open.
      service = client::ServiceHandle();
    }
    if ((bits & kServiceDelete) != 0) {
      client::deleteDriverService(manager, kDriverServiceName, kServiceWaitSeconds);
    }
    return {};
  } catch (const client::QuorError& error) {
    // Only error 5 leads to elevation. The elevated copy receives all the original bits, not those
    // left over, so it repeats the sequence from its start.
    if (error.code() == platform::ERROR_ACCESS_DENIED && allowElevation && client::canElevate()) {
      try {
        // Created before the launch because its path goes on the command line, and kept in scope
        // until read() has taken the answer.
        const client::ElevationResultFile result;
        // The path is placed between double quotes below; a quote inside it would end the argument
        // early.
        if (result.path().find('"') != std::string::npos) throw client::QuorError(platform::ERROR_INVALID_NAME);
        const std::u16string parameters = u"-callservice " + platform::utf8ToUtf16(std::to_string(bits)) +
                                          u" -callresult \"" + platform::utf8ToUtf16(result.path()) + u"\" ";
        const int exitCode = static_cast<int>(client::runElevated(parameters));
        // The file wins over the exit status: a code of 1060 arrives here as 1060 with its text,
        // but as 31 through the status.
        if (const auto reported = result.read()) return {reported->code, reported->message};
        return {exitCode, {}};
      } catch (const client::QuorError& refused) {
        // The outer catch does not cover what its own handler throws, so a failed elevation is
        // turned into an outcome here and replaces the first refusal.
        return {refused.code(), refused.what()};
      }
    }
    return {error.code(), error.what()};
  }
}

// Runs work behind the wait window when there is one; the work's QuorError reaches the caller
// whatever the window does with exceptions.
int behindWaitWindow(WaitWindow* wait, const char* text, const std::function<int()>& work) {
  if (wait == nullptr) {
    return work();
  }
  std::exception_ptr failure;
  const int result = wait->runWhile(text, [&]() -> int {
    try {
      return work();
    } catch (...) {
      failure = std::current_exception();
      // This 0 never reaches the caller: with failure set, the exception is rethrown once runWhile
      // has returned.
      return 0;
    }
  });
  if (failure) {
    std::rethrow_exception(failure);
  }
  return result;
}

// The leading decimal digits of a command-line value; 0 when it has none.
std::uint32_t readDecimal(const std::string& text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: "12ab" gives 12, "-5" gives 0
    // and "4294967296" is capped at 0xFFFFFFFF.
    if (value > 0xFFFFFFFFu) {
      return 0xFFFFFFFFu;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::u16string driverFileName() { return client::is64BitWindows() ? u"quorvane64.sys" : u"quorvane.sys"; }

// No separator is inserted, so moduleDirectory() has to end in one.
std::u16string bundledDriverPath() { return platform::utf8ToUtf16(platform::moduleDirectory()) + driverFileName(); }

std::optional<std::string> runningDriverVersion() {
  std::unique_ptr<platform::DeviceHandle> handle;
  if (platform::DeviceHandle::open(client::kControlDevicePath, &handle) != 0) return std::nullopt;
  std::uint8_t v[8] = {};
  if (!handle->deviceIoControl(driver::requests::IOCTL_CTL_GET_VERSION, {}, v).succeeded()) return std::nullopt;
  const auto word = [&](int i) { return std::to_string(v[i] | v[i + 1] << 8); };
  return word(0) + "." + word(2) + "." + word(4) + "." + word(6);
}

std::string waitingDriverText(const std::string& runningVersion) {
  const auto installed = client::installedDriverVersion(kDriverServiceName);
  if (!installed || *installed == runningVersion) return {};
  return "the installed driver " + *installed + " takes over once no storage is open";
}

std::string driveMountFailureText(char16_t letter) {
  platform::DriveDescription drive;
  // The bound of 0x80 keeps the narrowing to char from turning another character into a drive
  // letter.
  if (letter == 0 || letter >= 0x80 ||
      platform::DeviceHandle::queryDrive(static_cast<char>(letter), &drive) != platform::ERROR_SUCCESS ||
      drive.mountFailure.empty()) {
    return {};
  }
  // Tests for a prefix. kFuseAdvice brings its own leading full stop, which is why only the other
  // text adds one.
  if (drive.mountFailure.rfind("/dev/fuse", 0) == 0) {
    return "the driver host cannot mount drives: " + drive.mountFailure + kFuseAdvice;
  }
  return "the driver host could not mount its file system: " + drive.mountFailure + ".";
}

DriverStartResult startDriver(client::ControlDevice& control, WaitWindow* wait, bool mayInstall, bool mustInstall) {
  mayInstall = mayInstall || mustInstall;
  DriverStartResult result;
  try {
    control.open();
    // A driver that already answers leaves started and installed false, so the exit code knows
    // this run has nothing to undo.
    return result;
  } catch (const client::QuorError& error) {
    if (error.code() == platform::ERROR_NOT_SUPPORTED || !mayInstall) {
      result.code = error.code();
      return result;
    }
  }
  const bool present = client::isServiceInstalled(kDriverServiceName);
  if (!present && !mustInstall) {
    result.code = platform::ERROR_FILE_NOT_FOUND;
    return result;
  }
  result.code = behindWaitWindow(wait, kStartingDriverText, [&] {
    int r = 0;
    if (present) {
      r = serviceOperation(kServiceStart, true);
    } else {
      r = serviceOperation(kServiceInstall | kServiceStart, true);
      // Asked of the system rather than taken from r, since the install can succeed and the start
      // after it fail.
      result.installed = client::isServiceInstalled(kDriverServiceName);
    }
    if (r == 0) {
      result.started = true;
      // With both install flags off this call only opens the device, so the recursion ends here.
      r = startDriver(control, nullptr, false, false).code;
    }
    return r;
  });
  return result;
}

int stopDriver(client::ControlDevice& control, WaitWindow* wait, bool removeDisks, bool stopService,
               bool removeService) {
  const bool any = removeDisks || stopService || removeService;
  return behindWaitWindow(any ? wait : nullptr, kStoppingDriverText, [&] {
    if (control.isOpen()) {
      if (any) {
        control.removeAllDisks();
      }
      // If removing the disks throws, neither this close nor the service stop below is reached.
      // Closing comes first so this program no longer holds the driver when it is stopped.
      control.close();
    }
    if (stopService || removeService) {
      return serviceOperation(removeService ? kServiceStop | kServiceDelete : kServiceStop, true);
    }
    return 0;
  });
}

int serviceOperation(std::uint32_t bits, bool allowElevation) { return runOperation(bits, allowElevation).code; }

ServiceOutcome serviceOperationWithText(std::uint32_t bits, bool allowElevation) {
  OperationOutcome outcome = runOperation(bits, allowElevation);
  return {outcome.code, std::move(outcome.message)};
}

std::optional<int> runCallService(int argc, char** argv) {
  // Values bind to the most recent option, as everywhere on the programs' command lines.
  std::map<std::string, std::vector<std::string>> options;
  std::string key = "_ARG_DEFAULTS";
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    if (!token.empty() && token[0] == '-') {
      key = token.substr(1);
      // Creates the entry even without a value, so a bare -callservice is still found below and
      // ends with 0.
      options[key];
    } else {
      options[key].push_back(token);
    }
  }
  const auto found = options.find("callservice");
  if (found == options.end()) {
    // pkexec runs anything its policy allows as root; what it may run this program for is the
    // service work alone, never the windows.
    if (const char* caller = std::getenv("PKEXEC_UID"); caller != nullptr) {
      const std::string program = argc > 0 ? argv[0] : "quorgui";
      std::fprintf(stderr, "%s: started through pkexec without -callservice; the windows do not run as root\n",
                   program.substr(program.rfind('/') + 1).c_str());
      return 1;
    }
    return std::nullopt;
  }
  const std::uint32_t bits = found->second.empty() ? 0 : readDecimal(found->second.front());
  if (bits == 0) {
    return 0;
  }
  const OperationOutcome outcome = runOperation(bits, false);
  const auto resultFile = options.find("callresult");
  // Written on success too, because the caller reads the file before it considers the exit status.
  // A refused write is only logged; the status still carries the code.
  if (resultFile != options.end() && !resultFile->second.empty() &&
      !client::writeElevationResult(resultFile->second.front(), outcome.code, outcome.message)) {
    std::fprintf(stderr, "the result file %s was refused: it is not the caller's own private file\n",
                 resultFile->second.front().c_str());
  }
  if (outcome.code == 0) {
    return 0;
  }
  std::fprintf(stderr, "%s", outcome.message.c_str());
  if (outcome.message.empty() || outcome.message.back() != '\n') {
    std::fputc('\n', stderr);
  }
  // An exit status holds 0 to 255: 5 stays 5, while -1 becomes 31.
  return outcome.code > 0 && outcome.code <= 255 ? outcome.code : kCallServiceGeneralFailure;
}

}  // namespace quor::app
