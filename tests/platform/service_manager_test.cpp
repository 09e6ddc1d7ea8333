/*
 * Runs the scm calls against a service whose program is a fake image, with real processes behind
 * it. The fixture gives the tests a stopped, demand-start quorvane service and two open handles; a
 * test then starts, stops or deletes it, reading the state once with state() or waiting with
 * reaches(). The calls return 0 or an error code, so expected refusals are compared by code. Two
 * tests fork, and the parent judges the child by its exit status.
 */
#include "quor/platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quor/platform/win_error.h"
#include "service_fixture.h"

namespace quor::platform {
namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies may
    // rely on both handles being open.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "creating and starting services needs root";
    }
    ASSERT_EQ(scmOpenManager(SC_MANAGER_ALL_ACCESS, manager_), 0);
    ASSERT_EQ(scmCreateService(manager_, "quorvane", 0xF003F, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, root_.image(), service_),
              0);
  }

  std::uint32_t state() {
    std::uint32_t s = 0;
    EXPECT_EQ(scmQueryState(service_, s), 0);
    return s;
  }

  // Polls until the state is reached; the fake image needs a moment to start and stop.
  bool reaches(std::uint32_t wanted) {
    // 100 polls 50 ms apart give up after about 5 seconds. A state that lasts less than one
    // interval can be missed, so wait only for states that stay.
    for (int i = 0; i < 100; ++i) {
      if (state() == wanted) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared first and so destroyed last: both handles are gone before the root is.
  test::ServiceRoot root_;
  ServiceManagerHandle manager_;
  ServiceRecordHandle service_;
};

TEST_F(ServiceManagerTest, StatesFollowTheImageAndItsSocket) {
  ::setenv("FAKE_SERVICE_START_MS", "700", 1);
  ::setenv("FAKE_SERVICE_STOP_MS", "700", 1);
  EXPECT_EQ(state(), SERVICE_STOPPED);
  EXPECT_EQ(scmStopService(service_), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(scmStartService(service_), 0);
  // A single read, not a poll: the start delay set to 700 above must outlast this and the two
  // refusals below.
  EXPECT_EQ(state(), SERVICE_START_PENDING);
  EXPECT_EQ(scmStartService(service_), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(scmStopService(service_), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  EXPECT_EQ(scmStartService(service_), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_EQ(scmStopService(service_), 0);
  EXPECT_EQ(state(), SERVICE_STOP_PENDING);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));

  // Started again after a stop, it runs again.
  ::setenv("FAKE_SERVICE_START_MS", "0", 1);
  ASSERT_EQ(scmStartService(service_), 0);
  EXPECT_TRUE(reaches(SERVICE_RUNNING));
}

// A service manager's own start (the systemd unit's ExecStart): the calling process becomes the
// service, recorded under its own pid, and is then stopped like any started service.
TEST_F(ServiceManagerTest, RunningTheServiceHereMakesTheCallerTheServicesProcess) {
  // The child inherits the open service handle. Its status tells the outcomes apart: 100 or 101
  // means the call came back, 0 comes from the image that replaced it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(scmRunServiceHere(service_) == 0 ? 100 : 101);  // returns only when it cannot run the image
  }
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  // Made in the test process itself, so it must be refused: a call that went through would turn
  // the test program into the image.
  EXPECT_EQ(scmRunServiceHere(service_), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(scmStartService(service_), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_EQ(scmStopService(service_), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the image ran in the caller and ended on its stop";
  EXPECT_TRUE(reaches(SERVICE_STOPPED));

  // Disabled, nothing runs.
  ASSERT_EQ(scmChangeServiceConfig(service_, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE), 0);
  EXPECT_EQ(scmRunServiceHere(service_), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceManagerTest, AnImageThatEndsAtOnceLeavesTheServiceStopped) {
  ::setenv("FAKE_SERVICE_EXIT", "3", 1);
  // Starting reports success although the image exits at once; the failure shows only in the
  // state.
  ASSERT_EQ(scmStartService(service_), 0);
  EXPECT_TRUE(reaches(SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  ASSERT_EQ(scmStartService(service_), 0);
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  ASSERT_EQ(scmDeleteService(service_), 0);
  EXPECT_EQ(scmDeleteService(service_), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceRecordHandle again;
  // A marked service can still be opened by name while it runs; the name disappears once it has
  // stopped.
  ASSERT_EQ(scmOpenService(manager_, "quorvane", 0xF003F, again), 0);

  ASSERT_EQ(scmStopService(service_), 0);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_EQ(scmOpenService(manager_, "quorvane", 0xF003F, again), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, CreateRefusesDuplicatesBadNamesAndDisabledServicesDoNotStart) {
  ServiceRecordHandle other;
  EXPECT_EQ(scmCreateService(manager_, "quorvane", 0xF003F, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, root_.image(), other),
            ERROR_SERVICE_EXISTS);
  for (const char* name : {"", "..", "a/b", "x y"}) {
    EXPECT_EQ(scmCreateService(manager_, name, 0xF003F, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, root_.image(), other),
              ERROR_INVALID_NAME)
        << name;
  }
  EXPECT_EQ(scmOpenService(manager_, "absent", SERVICE_QUERY_STATUS, other), ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(scmCreateService(manager_, "disabled", 0xF003F, SERVICE_KERNEL_DRIVER, SERVICE_DISABLED,
                             SERVICE_ERROR_NORMAL, root_.image(), other),
            0);
  EXPECT_EQ(scmStartService(other), ERROR_SERVICE_DISABLED);
}

// A user who is not root may look but not act: asking for more gives 5, which the programs answer
// with elevation.
TEST_F(ServiceManagerTest, OtherUsersGetAccessDeniedForChanges) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after giving up root's user id the process may no longer
    // change its group ids.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    ServiceManagerHandle manager;
    // Each failed check exits with its own number, 11 to 16, since a gtest failure recorded in the
    // child would not reach the parent.
    if (scmOpenManager(SC_MANAGER_ALL_ACCESS, manager) != ERROR_ACCESS_DENIED) ::_exit(11);
    if (scmOpenManager(SC_MANAGER_CONNECT, manager) != 0) ::_exit(12);
    ServiceRecordHandle service;
    if (scmOpenService(manager, "quorvane", 0xF003F, service) != ERROR_ACCESS_DENIED) ::_exit(13);
    if (scmOpenService(manager, "quorvane", SERVICE_QUERY_STATUS, service) != 0) ::_exit(14);
    std::uint32_t state = 0;
    if (scmQueryState(service, state) != 0 || state != SERVICE_STOPPED) ::_exit(15);
    if (scmStartService(service) != ERROR_ACCESS_DENIED) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quor::platform
