// Single instance with real `quorgui` processes over a real driver host: a second copy forwards
// its command line and ends, two started at once leave one first instance, the installer's probe
// sees it from another session, SIGTERM ends it in order, and another user's datagram is dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/command_line.h"
#include "desktop_support.h"
#include "quor/platform/mailslot.h"
#include "quor/platform/process.h"
#include "quor/platform/win_error.h"

namespace quor::app {
namespace {

using client::test::RealHost;
using namespace std::chrono_literals;

class QuorguiProcess {
 public:
  // Starts quorgui in session `session` (offscreen), with output to log and in folder cwd.
  QuorguiProcess(std::uint32_t session, const std::vector<std::string>& arguments, const std::string& log,
                 const std::string& cwd = "/") {
    ::setenv("XDG_SESSION_ID", std::to_string(session).c_str(), 1);
    std::vector<std::string> all{QUORGUI_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    started_ = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The test itself stays in its own session.
    ::setenv("XDG_SESSION_ID", std::to_string(test::ownSessionNumber()).c_str(), 1);
  }
  ~QuorguiProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  bool running() {
    if (!started_ || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !ended_;
  }
  // Waits for the process to end; its exit code, or -1 when it still runs after timeout.
  int waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return running() ? -1 : exitCode_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool ended_ = false;
  int exitCode_ = -1;
};

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class QuorguiProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::prepareDesktopEnvironment("/nonexistent/");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::filesystem::path runtime = RealHost::instance().root() / "xdg-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  // A session number of this test alone.
  static std::uint32_t session(int n) { return test::ownSessionNumber() * 10 + static_cast<std::uint32_t>(n); }
  static std::string log(const std::string& name) { return (RealHost::instance().root() / (name + ".log")).string(); }
  static bool firstInstanceIn(std::uint32_t s) { return platform::mailslotExists(platform::kMailslotBaseName, s); }
};

TEST_F(QuorguiProcessTest, ASecondCopyForwardsItsLineWithAbsolutePathsAndEnds) {
  const std::uint32_t s = session(1);
  // The test holds the session's mailslot: it is the first instance the copy finds.
  platform::Mailslot mailslot;
  ASSERT_EQ(mailslot.create(platform::sessionMailslotName(platform::kMailslotBaseName, s)), 0);
  const std::string folder = RealHost::instance().scratch().string();
  // A wizard child of a kind this build does not have shows nothing and ends.
  QuorguiProcess child(s, {"-restart", "-wizard", "9"}, log("child"), folder);
  EXPECT_EQ(child.waitForExit(20s), 0) << readFile(log("child"));
  QuorguiProcess copy(s, {"my box.vol", "-readonly", "other.vol", "-later", "x y"}, log("second-copy"), folder);
  ASSERT_TRUE(copy.started());
  EXPECT_EQ(copy.waitForExit(20s), 0) << readFile(log("second-copy"));

  std::vector<std::byte> buffer(8192);
  std::size_t received = 0;
  ASSERT_EQ(mailslot.read(buffer, received), 0);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < received; i += 2)
    text.push_back(static_cast<char16_t>(std::to_integer<int>(buffer[i]) | (std::to_integer<int>(buffer[i + 1]) << 8)));
  std::size_t pos = 0;
  EXPECT_EQ(nextToken(text, pos), platform::utf8ToUtf16(QUORGUI_PATH));
  const CommandLine line = CommandLine::parse(std::u16string_view(text).substr(pos));
  EXPECT_EQ(line.positional(), std::vector<std::u16string>{platform::utf8ToUtf16(folder + "/my box.vol")});
  EXPECT_EQ(line.values(u"readonly"), std::vector<std::u16string>{u"other.vol"});
  EXPECT_EQ(line.values(u"later"), std::vector<std::u16string>{u"x y"});  // unknown options pass on
}

TEST_F(QuorguiProcessTest, TwoStartedAtOnceLeaveOneFirstInstanceThatTheProbeSeesAndSigtermEnds) {
  const std::uint32_t s = session(2);
  ASSERT_FALSE(firstInstanceIn(s));
  QuorguiProcess a(s, {"-hidegui"}, log("race-a"));
  QuorguiProcess b(s, {"-hidegui"}, log("race-b"));
  ASSERT_TRUE(a.started() && b.started());
  // One of them forwards and ends with 0; the other stays.
  ASSERT_TRUE(waitUntil([&] { return !a.running() || !b.running(); }, 20s)) << readFile(log("race-a"));
  QuorguiProcess& first = a.running() ? a : b;
  QuorguiProcess& second = a.running() ? b : a;
  EXPECT_EQ(second.waitForExit(1s), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.running());

  // The installer's probe, from a process of another session, finds it without creating anything.
  ASSERT_NE(platform::sessionNumber(), s);
  EXPECT_TRUE(waitUntil([&] { return firstInstanceIn(s); }));
  const std::vector<std::uint32_t> sessions = platform::sessionsWithMailslot(platform::kMailslotBaseName);
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), s), sessions.end());
  EXPECT_FALSE(firstInstanceIn(session(3)));

  // A copy started now forwards to it too.
  QuorguiProcess third(s, {"-manager"}, log("race-c"));
  EXPECT_EQ(third.waitForExit(20s), 0);
  EXPECT_TRUE(first.running());

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.waitForExit(10s), 0) << readFile(log("race-a")) << readFile(log("race-b"));
  EXPECT_FALSE(firstInstanceIn(s));
}

TEST_F(QuorguiProcessTest, TheFirstInstanceDropsWhatAnotherUserSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const std::uint32_t s = session(4);
  QuorguiProcess first(s, {"-hidegui"}, log("foreign"));
  ASSERT_TRUE(waitUntil([&] { return firstInstanceIn(s); }, 20s)) << readFile(log("foreign"));
  pid_t sender = 0;
  ASSERT_EQ(
      platform::spawnProcess("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", MAILSLOT_SENDER_PATH,
                              platform::utf16ToUtf8(platform::sessionMailslotName(platform::kMailslotBaseName, s)),
                              "\"/tmp/x/quorgui\" -wizard 2 "},
                             sender),
      0);
  std::uint32_t exitCode = 99;
  ASSERT_EQ(platform::waitProcess(sender, exitCode), 0);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(
      waitUntil([&] { return readFile(log("foreign")).find("mailslot: dropped a message") != std::string::npos; }));
  EXPECT_TRUE(first.running());
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.waitForExit(10s), 0);
}

}  // namespace
}  // namespace quor::app
