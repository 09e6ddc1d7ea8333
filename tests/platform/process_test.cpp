/*
 * Starts real programs such as /bin/sh and checks what the process functions report about them. A
 * child goes from spawnProcess to waitProcess, which reaps it and gives its exit code, while
 * ChildJob starts children of its own and lists those still running. Some cases rely on short
 * sleeps to let a child end first. The system's random source is tested here too.
 */
#include "quor/platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "quor/platform/files.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

TEST(ProcessTest, OwnPathAndModuleDirectory) {
  std::string path;
  ASSERT_EQ(ownExecutablePath(path), 0);
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_process_tests");
  const std::string directory = moduleDirectory();
  EXPECT_EQ(directory.back(), '/');
  EXPECT_EQ(directory + "platform_process_tests", path);
}

TEST(ProcessTest, ChildrenAreSpawnedWaitedForAndTrackedByTheJob) {
  pid_t pid = 0;
  std::uint32_t code = 0;
  ASSERT_EQ(spawnProcess("/bin/sh", {"-c", "exit 7"}, pid), 0);
  ASSERT_EQ(waitProcess(pid, code), 0);
  EXPECT_EQ(code, 7u);
  ASSERT_EQ(spawnProcess("/bin/sh", {"-c", "kill -TERM $$"}, pid), 0);
  ASSERT_EQ(waitProcess(pid, code), 0);
  // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGTERM is 15,
  // so 143.
  EXPECT_EQ(code, 128u + 15u);
  EXPECT_EQ(spawnProcess("/nonexistent/program", {}, pid), ERROR_FILE_NOT_FOUND);

  ChildJob job;
  pid_t quick = 0;
  pid_t slow = 0;
  ASSERT_EQ(job.spawn("/bin/true", {}, quick), 0);
  ASSERT_EQ(job.spawn("/bin/sleep", {"0.5"}, slow), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms /bin/true has ended and the half-second sleep has not, so an ended child drops
  // off the list without a call to waitProcess.
  EXPECT_EQ(job.runningProcesses(), std::vector<pid_t>{slow});
  for (int i = 0; i < 100 && !job.runningProcesses().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(job.runningProcesses().empty());
}

TEST(ProcessTest, StartTimesTellALiveProcessFromAnEndedOne) {
  EXPECT_NE(processStartTime(::getpid()), 0u);
  pid_t pid = 0;
  ASSERT_EQ(spawnProcess("/bin/true", {}, pid), 0);
  // Ended but not yet reaped: a zombie counts as ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(processStartTime(pid), 0u);
  std::uint32_t code = 0;
  ASSERT_EQ(waitProcess(pid, code), 0);
  EXPECT_EQ(processStartTime(pid), 0u);
}

TEST(RandomTest, SystemRandomFillsTheWholeBuffer) {
  std::vector<unsigned char> a(4096), b(4096);
  ASSERT_EQ(systemRandom(a.data(), a.size()), 0);
  ASSERT_EQ(systemRandom(b.data(), b.size()), 0);
  // Two random buffers of 4096 bytes are equal with negligible chance.
  EXPECT_NE(a, b);
  EXPECT_LT(std::count(a.end() - 64, a.end(), 0), 64);  // the tail was written too
}

}  // namespace
}  // namespace quor::platform
