// The custom actions as the installer calls them, against the real service manager and the real
// driver host in a fresh QUORVANE_ROOT; and the runner quorsetup as the maintainer scripts call it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "quor/client/control_device.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/service.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/service_manager.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "quor/setup/custom_actions.h"
#include "service_sandbox.h"

namespace quor::setup {
namespace {

using app::test::Outcome;
using app::test::ServiceSandbox;
using setup::InstallerSession;

constexpr std::uint32_t kFailure = 1603;
constexpr char16_t kReboot[] = u".\nPlease reboot and restart the installer";

std::u16string systemText(std::int32_t code) { return client::QuorError(code).wideMessage(); }

// The error texts the action handed to the installer, each checked to be an error record with
// its text in field 1 and no template.
std::vector<std::u16string> errors(const InstallerSession& session) {
  std::vector<std::u16string> texts;
  for (const auto& message : session.messages()) {
    EXPECT_EQ(message.type, 0x01000010u);
    EXPECT_EQ(message.fields.size(), 2u);
    EXPECT_TRUE(message.fields.at(0).empty());
    texts.push_back(message.fields.at(1));
  }
  return texts;
}

std::uint32_t startType() {
  return client::RegistryKey(u"HKLM\\System\\CurrentControlSet\\Services\\quorvane", true, false).readDword(u"Start");
}

class CustomActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing services needs root";
    std::filesystem::copy_file(LIBQUORSETUP_PATH, sandbox_.programFolder() + "/libquorsetup.so");
  }

  // The properties of an immediate action: the program folder with its separator, the service
  // name and the driver files relative to the folder.
  void setImmediateProperties(InstallerSession& session) const {
    session.setProperty(u"TARGETDIR", targetDir());
    session.setProperty(u"DRIVERNAME", u"quorvane");
    session.setProperty(u"DRIVERFILE32", u"quorvane.sys");
    session.setProperty(u"DRIVERFILE64", u"quorvane64.sys");
  }
  std::u16string targetDir() const { return platform::utf8ToUtf16(sandbox_.programFolder() + "/"); }
  std::u16string customActionData() const { return targetDir() + u"|quorvane|quorvane.sys|quorvane64.sys"; }

  std::uint32_t install() {
    InstallerSession session;
    setImmediateProperties(session);
    const std::uint32_t result = DoInstall(session.handle());
    EXPECT_TRUE(errors(session).empty());
    return result;
  }

  ServiceSandbox sandbox_{QUORSETUP_PATH};
};

TEST_F(CustomActionTest, InstallStartsAnAutomaticServiceThatUninstallRemoves) {
  ASSERT_EQ(install(), 0u);
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  EXPECT_EQ(startType(), platform::SERVICE_AUTO_START);
  EXPECT_TRUE(std::filesystem::exists(platform::driversDirectory() + "/quorvane.sys"));
  client::ControlDevice control;
  control.open();
  control.close();

  InstallerSession uninstall;
  setImmediateProperties(uninstall);
  EXPECT_EQ(DoUninstall(uninstall.handle()), 0u);
  EXPECT_TRUE(errors(uninstall).empty());
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_FALSE(ServiceSandbox::hostAccepts());
  // The driver copy stays, as on the installer's system.
  EXPECT_TRUE(std::filesystem::exists(platform::driversDirectory() + "/quorvane.sys"));
}

// The inode of a file, or of the program a process runs.
ino_t inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// An upgrade, a reinstallation or a reconfiguration installs over a running service: it is updated
// in place and keeps its open storage, and the running driver takes the new image over by itself
// once nothing is open, in the same process.
TEST_F(CustomActionTest, InstallOverARunningServiceKeepsItsStoragesAndTheNewImageTakesOverLater) {
  ASSERT_EQ(install(), 0u);
  const std::string image = platform::driversDirectory() + "/quorvane.sys";
  const std::string pidFile = platform::runtimeDirectory() + "/services/quorvane.pid";
  const pid_t pid = std::stoi(app::test::slurp(pidFile));
  client::ControlDevice control;
  control.open();
  const std::uint64_t disk = control.createDisk();
  // What the prerm of a removal that stopped half-way leaves.
  {
    client::ServiceManager manager(client::kServiceAccess);
    ASSERT_EQ(platform::scmChangeServiceConfig(
                  client::ServiceHandle(manager, u"quorvane", client::kServiceAccess).record(),
                  platform::SERVICE_NO_CHANGE, platform::SERVICE_DEMAND_START, platform::SERVICE_NO_CHANGE),
              0);
  }

  // The same image again is left as it is.
  const ino_t first = inode(image);
  ASSERT_EQ(install(), 0u);
  EXPECT_EQ(inode(image), first);
  EXPECT_EQ(startType(), platform::SERVICE_AUTO_START);

  // Another image (trailing bytes do not change what an ELF program runs) takes the old one's place
  // while the storage stays open in the running driver.
  std::ofstream(sandbox_.driverFile(), std::ios::app) << "another build";
  ASSERT_EQ(install(), 0u);
  EXPECT_EQ(app::test::slurp(image), app::test::slurp(sandbox_.driverFile()));
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  EXPECT_EQ(control.listDisks(), std::vector<std::uint64_t>{disk});
  EXPECT_EQ(inode("/proc/" + std::to_string(pid) + "/exe"), first);

  // Once the storage is gone and no program is connected, the service's process runs the new image.
  control.removeDisk(disk);
  control.close();
  for (int i = 0; i < 100 && inode("/proc/" + std::to_string(pid) + "/exe") != inode(image); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(inode("/proc/" + std::to_string(pid) + "/exe"), inode(image));
  for (int i = 0; i < 100 && ServiceSandbox::serviceState() != platform::SERVICE_RUNNING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  control.open();
  EXPECT_TRUE(control.listDisks().empty());
}

TEST_F(CustomActionTest, DeferredActionsReadTheirParametersFromCustomActionData) {
  // Four values: install and roll back as the deferred actions of a package do.
  InstallerSession deferred;
  deferred.setProperty(u"CustomActionData", customActionData());
  ASSERT_EQ(DoInstall(deferred.handle()), 0u) << platform::utf16ToUtf8(errors(deferred).front());
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  EXPECT_EQ(DoRollback(deferred.handle()), 0u);
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // Two values name the folder and the service but no driver file: uninstalling needs no file.
  InstallerSession twoValues;
  twoValues.setProperty(u"CustomActionData", targetDir() + u"|quorvane");
  EXPECT_EQ(DoInstall(twoValues.handle()), kFailure);
  EXPECT_EQ(DoUninstall(twoValues.handle()), 0u);
  EXPECT_EQ(errors(twoValues), std::vector<std::u16string>{u"No driver file"});

  struct Case {
    const char* what;
    std::u16string data;
  };
  for (const Case& bad : {Case{"no separator", targetDir() + u"quorvane"}, Case{"nothing", u""},
                          Case{"no service name", targetDir() + u"||quorvane.sys|quorvane64.sys"}}) {
    for (auto action : {DoInstall, DoUninstall}) {
      InstallerSession session;
      session.setProperty(u"CustomActionData", bad.data);
      EXPECT_EQ(action(session.handle()), kFailure) << bad.what;
      EXPECT_EQ(errors(session), std::vector<std::u16string>{systemText(platform::ERROR_INVALID_PARAMETER)})
          << bad.what;
    }
  }
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
}

// Every file under the root with its size.
std::map<std::string, std::uintmax_t> filesUnder(const std::string& root) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    files[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return files;
}

TEST_F(CustomActionTest, UninstallWithoutAServiceTouchesNothing) {
  // The machine's settings store exists on any installed system; it is read, never written here.
  ASSERT_FALSE(client::isServiceInstalled(u"quorvane"));
  const auto before = filesUnder(sandbox_.path());

  InstallerSession session;
  setImmediateProperties(session);
  EXPECT_EQ(DoUninstall(session.handle()), 0u);
  EXPECT_TRUE(errors(session).empty());
  EXPECT_EQ(filesUnder(sandbox_.path()), before);
}

TEST_F(CustomActionTest, AStorageThatCannotBeRemovedKeepsTheServiceRunningOnDemandStart) {
  ASSERT_EQ(install(), 0u);
  // A disk still held open by a handle is removed from the driver but cannot go while the handle
  // lives: the driver counts it.
  client::ControlDevice control;
  control.open();
  const std::uint64_t disk = control.createDisk();
  std::unique_ptr<platform::DeviceHandle> held;
  ASSERT_EQ(platform::DeviceHandle::open("\\\\.\\QuorvaneDisk" + std::to_string(disk), &held), 0);
  control.close();

  InstallerSession session;
  setImmediateProperties(session);
  EXPECT_EQ(DoUninstall(session.handle()), kFailure);
  EXPECT_EQ(errors(session), std::vector<std::u16string>{u"Cannot uninstall driver: Not all Quorvane devices can be "
                                                         u"unmounted" +
                                                         std::u16string(kReboot)});
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  EXPECT_EQ(startType(), platform::SERVICE_DEMAND_START);

  // Once the handle is closed, the retry succeeds.
  held.reset();
  InstallerSession retry;
  setImmediateProperties(retry);
  EXPECT_EQ(DoUninstall(retry.handle()), 0u);
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
}

TEST_F(CustomActionTest, ADriverThatIsNotRunningIsStillRemovedAndOneThatWillNotAnswerIsNamed) {
  ASSERT_EQ(install(), 0u);
  // Stopped behind the installer's back: uninstall just deletes it.
  {
    client::ServiceManager manager(client::kServiceAccess);
    ASSERT_TRUE(client::stopService(client::ServiceHandle(manager, u"quorvane", client::kServiceAccess), 60));
  }
  InstallerSession stopped;
  setImmediateProperties(stopped);
  EXPECT_EQ(DoUninstall(stopped.handle()), 0u);
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // A service whose image never opens its socket stays start pending: neither stopped nor running.
  const std::string sleeper = sandbox_.programFolder() + "/sleeper.sys";
  {
    std::ofstream script(sleeper);
    script << "#!/bin/sh\nexec sleep 30\n";
  }
  ::chmod(sleeper.c_str(), 0755);
  {
    client::ServiceManager manager(client::kServiceAccess);
    client::ServiceHandle service = client::installDriverService(manager, u"quorvane", platform::utf8ToUtf16(sleeper),
                                                                 platform::SERVICE_AUTO_START);
    ASSERT_FALSE(client::startService(service, 0));
  }
  InstallerSession pending;
  setImmediateProperties(pending);
  EXPECT_EQ(DoUninstall(pending.handle()), kFailure);
  EXPECT_EQ(errors(pending), std::vector<std::u16string>{u"Cannot uninstall driver: Service is in invalid state" +
                                                         std::u16string(kReboot)});
  EXPECT_EQ(startType(), platform::SERVICE_DEMAND_START);
}

TEST_F(CustomActionTest, CheckGuiPresentFindsAFirstInstanceInAnySession) {
  // Mailslots are abstract sockets of the network namespace: a namespace of its own keeps the
  // desktop programs that other tests run on this machine out of sight.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  const auto check = [] {
    InstallerSession session;
    const std::uint32_t result = CheckGuiPresent(session.handle());
    return std::make_pair(result, errors(session));
  };
  const std::vector<std::u16string> running{
      u"A Quorvane application is running. Please exit the application and restart the installer"};
  EXPECT_EQ(check(), std::make_pair(0u, std::vector<std::u16string>{}));

  const std::uint32_t own = platform::sessionNumber();
  for (const std::uint32_t session : {own + 1000, own}) {
    platform::Mailslot firstInstance;
    ASSERT_EQ(firstInstance.create(platform::sessionMailslotName(platform::kMailslotBaseName, session)), 0);
    EXPECT_EQ(check(), std::make_pair(kFailure, running)) << "session " << session;
  }
  // Another program's mailslot is not a desktop application.
  platform::Mailslot other;
  ASSERT_EQ(other.create(u"\\\\.\\mailslot\\{00000000-0000-0000-0000-000000000000}\\" +
                         platform::utf8ToUtf16(std::to_string(own))),
            0);
  EXPECT_EQ(check(), std::make_pair(0u, std::vector<std::u16string>{}));
}

TEST_F(CustomActionTest, TheRunnerTakesPropertiesAndAnswersWithTheActionsResult) {
  const auto user = app::test::testUser();
  ASSERT_TRUE(user) << "useradd failed";
  Outcome run = sandbox_.run({"", "CheckUserAdmin"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  run = sandbox_.run({"", "CheckUserAdmin"}, user);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Administrator privileges required for installation\n");
  EXPECT_EQ(sandbox_.run({"", "Dummy"}, user).status, 0);

  // The maintainer scripts' calls: properties as NAME=VALUE, a value may hold '='.
  const std::string folder = sandbox_.programFolder() + "/";
  run = sandbox_.run({"", "DoInstall", "TARGETDIR=" + folder, "DRIVERNAME=quorvane", "DRIVERFILE64=quorvane64.sys"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ServiceSandbox::serviceState(), platform::SERVICE_RUNNING);
  run = sandbox_.run({"", "DoInstall", "CustomActionData=" + folder + "|quorvane||quorvane64.sys"});
  EXPECT_EQ(run.status, 0) << "an installed service is updated: " << run.err;
  run = sandbox_.run({"", "DoUninstall", "CustomActionData=" + folder + "|quorvane"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // The installer's own machine values, without which quorgui does not start; other values of the
  // machine key stay.
  const std::u16string machineKey = u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez";
  client::RegistryKey(machineKey, false, true).writeString(u"ElevationCommand", u"pkexec");
  EXPECT_EQ(sandbox_.run({"", "--register", folder}).status, 0);
  EXPECT_EQ(client::RegistryKey(machineKey, true, false).readString(u"InstallPath"), platform::utf8ToUtf16(folder));
  EXPECT_EQ(client::RegistryKey(machineKey, true, false).readDword(u"AllUsers"), 1u);
  EXPECT_EQ(sandbox_.run({"", "--unregister"}).status, 0);
  const client::RegistryKey machine(machineKey, true, false);
  EXPECT_FALSE(machine.valueExists(u"InstallPath"));
  EXPECT_FALSE(machine.valueExists(u"AllUsers"));
  EXPECT_TRUE(machine.valueExists(u"ElevationCommand"));

  for (const auto& args : std::vector<std::vector<std::string>>{{""},
                                                                {"", "Install"},
                                                                {"", "Dummy", "TARGETDIR"},
                                                                {"", "Dummy", "=x"},
                                                                {"", "--register"},
                                                                {"", "--register", "relative/"}}) {
    run = sandbox_.run(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_NE(run.err.find("usage: quorsetup ACTION"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quor::setup
