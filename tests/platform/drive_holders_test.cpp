// The processes that keep a folder busy, seen through the real /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "quor/platform/drive_holders.h"

namespace {

namespace fs = std::filesystem;
using quor::platform::folderHolders;
using quor::platform::Holder;

// A sleeping child that holds what `hold` opens or enters; killed at the end.
class Holding {
 public:
  // Returns only once the child has done its part: the child runs hold(), reports with one byte
  // through the pipe and then becomes "sleep". Its working folder and open files survive the exec.
  explicit Holding(const std::function<void()>& hold) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      hold();
      if (write(ready[1], "x", 1) != 1) _exit(1);
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent gives up its own write end, so a child that dies early makes the read below
    // return 0 instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the child did not get hold";
    close(ready[0]);
    // The exec has replaced the child once its name reads "sleep".
    for (int i = 0; i < 200; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") break;
      // Up to 200 tries of 10 ms, so about 2 seconds at most.
      usleep(10000);
    }
  }
  ~Holding() {
    // Without this check a failed fork would pass -1 to kill, which signals every process the user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child, so no zombie stays in /proc for later tests.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class DriveHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-cli-holders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "D" / "sub");
    // DD begins with the same letters as D, which catches a plain prefix comparison of paths.
    fs::create_directories(root_ / "DD");
    std::ofstream(root_ / "D" / "sub" / "open.txt") << "held";
    std::ofstream(root_ / "DD" / "other.txt") << "elsewhere";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string folder() const { return (root_ / "D").string(); }

  fs::path root_;
};

TEST_F(DriveHolders, FindsAWorkingFolderAndAnOpenFileInsideButNotBesideIt) {
  const std::string d = folder(), sub = d + "/sub", file = sub + "/open.txt", beside = (root_ / "DD").string();
  Holding shell([&] {
    if (chdir(sub.c_str()) != 0) _exit(1);
  });
  Holding reader([&] {
    // The file stays open across the exec; its working folder is elsewhere.
    if (open(file.c_str(), O_RDONLY) < 0 || chdir("/") != 0) _exit(1);
  });
  Holding neighbour([&] {
    if (chdir(beside.c_str()) != 0) _exit(1);
  });
  const std::vector<Holder> holders = folderHolders(d);
  ASSERT_EQ(holders.size(), 2u) << quor::platform::holdersText(holders);
  // Holders come sorted by pid, and the child forked first need not have the lower one.
  const pid_t first = std::min(shell.pid(), reader.pid()), second = std::max(shell.pid(), reader.pid());
  EXPECT_EQ(holders[0].pid, first);
  EXPECT_EQ(holders[1].pid, second);
  EXPECT_EQ(holders[0].command, "sleep");
  EXPECT_EQ(quor::platform::holdersText(holders),
            "sleep (pid " + std::to_string(first) + "), sleep (pid " + std::to_string(second) + ")");
  // A path that does not exist gives an empty list.
  EXPECT_TRUE(folderHolders((root_ / "D" / "sub" / "open.txt").string() + ".nothing").empty());
}

TEST_F(DriveHolders, AFolderNobodyUsesHasNoHolders) {
  EXPECT_TRUE(folderHolders(folder()).empty());
  // This process itself stays out, even when it works inside.
  const fs::path before = fs::current_path();
  fs::current_path(folder());
  EXPECT_TRUE(folderHolders(folder()).empty());
  // Goes back before TearDown removes the folder, or the process would be left in a deleted one.
  fs::current_path(before);
}

}  // namespace
