// A machine of its own for the driver-service tests: a fresh QUORVANE_ROOT, a program folder that
// holds a program and the real `quorvane` host as its driver file, programs run as root or as an
// unprivileged user with their output captured, and the elevation command of the machine store.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/temp_root.h"
#include "quor/client/registry_key.h"
#include "quor/client/service.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/utf.h"

extern char** environ;

namespace quor::app::test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An unprivileged account for the tests, made with useradd the first time.
inline std::optional<TestUser> testUser() {
  static const char kName[] = "quordrvmgmt";
  if (getpwnam(kName) == nullptr) {
    std::system("useradd --system --no-create-home --shell /usr/sbin/nologin quordrvmgmt >/dev/null 2>&1");
  }
  const passwd* entry = getpwnam(kName);
  if (entry == nullptr) return std::nullopt;
  return TestUser{entry->pw_uid, entry->pw_gid};
}

class ServiceSandbox : public platform::test::TempRoot {
 public:
  // `program` is copied into the program folder under its own name, `QUORVANE_PATH` beside it
  // as the driver file.
  explicit ServiceSandbox(const std::string& program) {
    namespace fs = std::filesystem;
    fs::create_directories(programFolder());
    ::chmod(programFolder().c_str(), 0755);
    program_ = programFolder() + "/" + fs::path(program).filename().string();
    fs::copy_file(program, program_, fs::copy_options::overwrite_existing);
    fs::copy_file(QUORVANE_PATH, driverFile(), fs::copy_options::overwrite_existing);
    ::chmod(program_.c_str(), 0755);
    ::chmod(driverFile().c_str(), 0755);
  }
  ~ServiceSandbox() {
    std::ifstream in(platform::runtimeDirectory() + "/services/quorvane.pid");
    long pid = 0;
    if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (pid_t host : hosts_) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
    }
  }

  std::string programFolder() const { return path() + "/program"; }
  std::string program() const { return program_; }
  std::string driverFile() const { return programFolder() + "/quorvane64.sys"; }

  // Runs argv[0] (the sandbox's program when empty) with the rest as arguments, as root or as
  // `user`, and waits for it.
  Outcome run(std::vector<std::string> args, const std::optional<TestUser>& user = std::nullopt) {
    if (args.empty()) args.push_back(program_);
    if (args.front().empty()) args.front() = program_;
    if (user) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                 "--regid=" + std::to_string(user->gid), "--clear-groups"});
    }
    const std::string out = path() + "/stdout", err = path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
  }

  // A host other than the service, started directly; killed with the sandbox.
  void startHost(const std::string& program) {
    std::string root = path();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--root"), root.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    hosts_.push_back(pid);
    for (int i = 0; i < 500 && !hostAccepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The elevation command of the machine store.
  static void setElevationCommand(const std::string& command) {
    client::RegistryKey(u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez", false, true)
        .writeString(u"ElevationCommand", platform::utf8ToUtf16(command));
  }

  // The tests' stand-in for pkexec, set-user-id root and runnable by `user` only.
  std::string installElevationHelper(const TestUser& user) {
    const std::string helper = path() + "/elevate_as_root";
    std::filesystem::copy_file(ELEVATE_AS_ROOT_PATH, helper, std::filesystem::copy_options::overwrite_existing);
    if (::chown(helper.c_str(), 0, user.gid) != 0 || ::chmod(helper.c_str(), 04750) != 0) return {};
    return helper;
  }

  // The service's state, 0 when it is not installed.
  static std::uint32_t serviceState() {
    if (!client::isServiceInstalled(u"quorvane")) return 0;
    client::ServiceManager manager(client::kServiceAccess);
    return client::queryState(client::ServiceHandle(manager, u"quorvane", client::kServiceAccess));
  }

  static bool hostAccepts() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = platform::hostSocketPath();
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string program_;
  std::vector<pid_t> hosts_;
};

}  // namespace quor::app::test
