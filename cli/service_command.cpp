/*
 * Carries out the "quorctl service" subcommands, which install, start, stop, uninstall, report on
 * or host the driver service. runServiceCommand takes the subcommand and its flag off the argument
 * list, refuses whatever is left over, and calls one handler, whose return value is the exit
 * status. The handlers check the service's state first, pass the work to the app and client
 * layers, and turn numeric result codes into a message and an exit status through report. State
 * goes to stdout, while errors and progress text go to stderr. A QuorError thrown in a handler
 * ends as a printed failure in runServiceCommand, except where stop handles one itself.
 */
#include "cli/service_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/driver_management.h"
#include "cli/quorctl.h"
#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/service.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::cli {
namespace {

constexpr char kServiceUsage[] =
    "usage: quorctl service install [--no-start] | start | stop [--force] | uninstall [--force] | status | run\n"
    "\n"
    "  install [--no-start]  install the driver service from the driver file next to quorctl\n"
    "                        (quorvane64.sys, quorvane.sys on a 32-bit system) and start it\n"
    "  start                 start the installed driver service\n"
    "  stop [--force]        stop it; refused while storages are open, unless --force, which\n"
    "                        removes them first\n"
    "  uninstall [--force]   stop and remove it, with the same rule for open storages\n"
    "  status                not installed, stopped, start pending, running or stop pending,\n"
    "                        with the driver's version while it runs, and the version of a\n"
    "                        newly installed driver that waits until no storage is open\n"
    "  run                   run the installed driver in this process (root; the start\n"
    "                        command of the systemd unit quorvane.service)\n"
    "\n"
    "All but status need root; quorctl runs itself elevated through the configured elevation\n"
    "command (pkexec unless set) when the system has it.\n";

// Stands in for a wait window on a terminal: prints the text once, then runs the work
// synchronously on the calling thread and hands back its code unchanged. The text goes to stderr
// so that stdout carries only the state lines a script may read.
class TerminalWaitWindow : public app::WaitWindow {
 public:
  int runWhile(const std::string& text, const std::function<int()>& work) override {
    std::cerr << text << "\n";
    return work();
  }
};

// Strips line ends from the tail only, so a system message can sit inside a longer line, as in the
// parentheses stop puts around one. Inner line breaks and trailing spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Returns the status as well as printing, so that a caller can leave with "return fail(...)".
int fail(const std::string& message) {
  std::cerr << "quorctl: " << message << "\n";
  return kExitFailure;
}

int usage(const std::string& message) {
  std::cerr << "quorctl: " << message << "\n" << kServiceUsage;
  return kExitUsage;
}

// The result of a service operation as the user reads it; message, when given, is the failure's
// own text (an elevated copy's included), else the code's system text is shown.
int report(int code, const std::string& what, const std::string& message = {}) {
  // kExitOk is 0, which is why callers can write "if (int status = report(...)) return status;"
  // and fall through on success.
  if (code == 0) return kExitOk;
  if (code == platform::ERROR_ACCESS_DENIED) {
    return fail(what + " needs root: run the command as root" +
                (client::canElevate() ? std::string() : " (no elevation command is available on this system)"));
  }
  if (code == platform::ERROR_CANCELLED) return fail(what + ": the elevation was refused");
  return fail(what + " failed: " + trimmed(message.empty() ? client::formatWindowsError(code) : message));
}

// The service's state; empty when it is not installed. Reading it needs no rights.
std::optional<std::uint32_t> serviceState() {
  // Asked before any handle is opened, so that an absent service comes back as an empty value that
  // callers can test, rather than through the query below.
  if (!client::isServiceInstalled(app::kDriverServiceName)) return std::nullopt;
  client::ServiceManager manager(platform::SC_MANAGER_CONNECT);
  return client::queryState(client::ServiceHandle(manager, app::kDriverServiceName, platform::SERVICE_QUERY_STATUS));
}

std::string stateText(const std::optional<std::uint32_t>& state) {
  if (!state) return "not installed";
  switch (*state) {
    case platform::SERVICE_STOPPED:
      return "stopped";
    case platform::SERVICE_START_PENDING:
      return "start pending";
    case platform::SERVICE_STOP_PENDING:
      return "stop pending";
    case platform::SERVICE_RUNNING: {
      // The version can be missing even while the service runs; the state is then printed alone.
      // With version 1.2 and a waiting text W the result is "running (driver version 1.2; W)".
      const auto version = app::runningDriverVersion();
      if (!version) return "running";
      const std::string waiting = app::waitingDriverText(*version);
      return "running (driver version " + *version + (waiting.empty() ? std::string() : "; " + waiting) + ")";
    }
    default:
      return "unknown state " + std::to_string(*state);
  }
}

int printStatus() {
  std::cout << stateText(serviceState()) << "\n";
  return kExitOk;
}

// Start and install end with the driver answering, or say why not.
int expectRunning() {
  const auto state = serviceState();
  std::cout << stateText(state) << "\n";
  // An empty optional compares unequal to any value, so a service that is not installed fails here
  // too, as does one still in start pending.
  if (state != platform::SERVICE_RUNNING) {
    return fail("the driver did not start; its output is in " + platform::runtimeDirectory() +
                "/services/quorvane.log");
  }
  return kExitOk;
}

int install(bool start) {
  if (serviceState()) return fail("the driver service is already installed");
  // With --no-start only the install bit is set, so the service is registered but not asked to
  // start.
  const std::uint32_t bits = app::kServiceInstall | (start ? app::kServiceStart : 0);
  TerminalWaitWindow wait;
  app::ServiceOutcome outcome;
  // The callback can return only an int, so the whole outcome is kept in the captured variable;
  // report needs its message as well as its code.
  const auto operation = [&] {
    outcome = app::serviceOperationWithText(bits, true);
    return outcome.code;
  };
  if (start) {
    wait.runWhile(app::kStartingDriverText, operation);
  } else {
    operation();
  }
  if (int status = report(outcome.code, "installing the driver service", outcome.message)) return status;
  // Without a start, a stopped service is the expected result, so the state is printed and not
  // judged.
  return start ? expectRunning() : printStatus();
}

int start() {
  if (!serviceState()) return fail("the driver service is not installed (see 'quorctl service install')");
  TerminalWaitWindow wait;
  app::ServiceOutcome outcome;
  wait.runWhile(app::kStartingDriverText, [&] {
    outcome = app::serviceOperationWithText(app::kServiceStart, true);
    return outcome.code;
  });
  if (int status = report(outcome.code, "starting the driver service", outcome.message)) return status;
  return expectRunning();
}

// What an uninstall leaves is what it says it leaves: the driver copy that install made and the
// service's run records go (an empty folder of the driver's runtime with them); the machine's
// settings store stays, as it holds the settings of every program and the drive letters that
// volumes keep, and so do the logs, for reading after the fact.
void removeServiceLeftovers() {
  const std::string driver =
      platform::driversDirectory() + "/" + platform::utf16ToUtf8(app::kDriverServiceName) + ".sys";
  // A file that is already gone counts as success, so clearing up after a partly finished removal
  // does not complain.
  if (::unlink(driver.c_str()) == 0 || errno == ENOENT) {
    std::cout << "removed the driver copy " << driver << "\n";
    ::rmdir(platform::driversDirectory().c_str());
  } else {
    std::cerr << "quorctl: the driver copy " << driver << " stays: " << std::strerror(errno)
              << (errno == EACCES || errno == EPERM ? " (removing it needs root)" : "") << "\n";
  }
  const std::string runtime = platform::runtimeDirectory();
  const std::string services = runtime + "/services";
  const std::string name = platform::utf16ToUtf8(app::kDriverServiceName);
  // Results are ignored on purpose here: a record that does not exist needs no removal.
  for (const char* record : {".pid", ".lock"}) ::unlink((services + "/" + name + record).c_str());
  // rmdir removes only empty directories, so a folder that still holds entries is left as it is.
  for (const char* folder : {"/disks", "/dosdevices", "/drives"}) ::rmdir((runtime + folder).c_str());
  std::cout << "kept: the machine settings in " << platform::machineStateDirectory()
            << "/registry.db (used by every Quorvane program) and the logs " << runtime << "/Quorvane.log and "
            << services << "/" << name << ".log\n";
}

// The systemd unit's start: this process becomes the driver service's host.
int runHere() {
  client::ServiceManager manager(platform::SC_MANAGER_CONNECT);
  // Asks for the right to start and to query, and no more; the service must already be installed
  // for the handle to open.
  const client::ServiceHandle service(manager, app::kDriverServiceName,
                                      platform::SERVICE_START | platform::SERVICE_QUERY_STATUS);
  return report(platform::scmRunServiceHere(service.record()), "running the driver service");
}

// Stop, and with remove delete, the service. Storages still open in the driver would be torn down
// under their users, so they are refused unless forced, and forcing removes them first; what the
// caller may not remove (other users' storages, for a user who is not root) still refuses.
int stop(bool remove, bool force) {
  const std::string what = remove ? "uninstalling the driver service" : "stopping the driver service";
  if (!serviceState()) return fail("the driver service is not installed");
  client::ControlDevice control;
  try {
    control.open();
  } catch (const client::QuorError& error) {
    // A control device that does not exist means there is no driver to list storages from, so the
    // stop goes on. Any other failure leaves the open storages unknown, and only --force passes
    // that.
    if (error.code() != platform::ERROR_FILE_NOT_FOUND && !force) {
      return fail("cannot see the open storages (" + trimmed(error.what()) + "); use --force to go on");
    }
  }
  if (control.isOpen()) {
    std::size_t open = control.listDisks().size();
    if (open > 0 && !force) {
      return fail(std::to_string(open) +
                  " storage(s) are open; remove them first ('quorctl remove --all') or use --force");
    }
    if (open > 0) {
      control.removeAllDisks();
      // Counted again because the removal may leave some behind: with 3 open and 2 removed, the
      // command stops here reporting 1, even under --force, and the service is not touched.
      open = control.listDisks().size();
      if (open > 0) {
        return fail(std::to_string(open) + " storage(s) of other users are still open; only root can remove them");
      }
    }
  }
  TerminalWaitWindow wait;
  if (int status = report(app::stopDriver(control, &wait, force, true, remove), what)) return status;
  const int status = printStatus();
  // The driver copy and run records are cleared only once the service reads as not installed;
  // while it is still registered they stay in place.
  if (remove && !serviceState()) removeServiceLeftovers();
  return status;
}

}  // namespace

// Needs argc of at least 2, since the copied range begins at argv + 2; with exactly 2 the list is
// empty and the usage text is shown with status 2.
int runServiceCommand(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.empty()) return usage("service needs a subcommand");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "help") {
    std::cout << kServiceUsage;
    return kExitOk;
  }
  // Removes the first match and returns at once, as erase invalidates the iterator. A repeated
  // flag therefore stays in args and is refused below.
  const auto takeFlag = [&](const std::string& name) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (*it == name) {
        args.erase(it);
        return true;
      }
    }
    return false;
  };
  bool noStart = false;
  bool force = false;
  if (command == "install") noStart = takeFlag("--no-start");
  if (command == "stop" || command == "uninstall") force = takeFlag("--force");
  // Flags are taken only for the commands that know them, so "start --force" ends here with
  // "unexpected argument --force". This check also precedes the command lookup, so an unknown
  // command with extra words is reported by its first extra word.
  if (!args.empty()) return usage("unexpected argument " + args.front());
  try {
    if (command == "install") return install(!noStart);
    if (command == "start") return start();
    if (command == "stop") return stop(false, force);
    if (command == "uninstall") return stop(true, force);
    if (command == "status") return printStatus();
    if (command == "run") return runHere();
  } catch (const client::QuorError& error) {
    return fail(trimmed(error.what()));
  }
  return usage("unknown service command " + command);
}

}  // namespace quor::cli
