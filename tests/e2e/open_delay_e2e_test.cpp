// PIN guessing against a real driver host: every `quorctl open` is a new process with a new disk,
// and still each wrong PIN waits twice as long as the one before.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../client/real_host.h"

namespace {

using quor::client::test::RealHost;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome quorctl(const std::string& arguments, const std::string& input = "") {
  const auto dir = RealHost::instance().scratch();
  const auto in = dir / "stdin", err = dir / "stderr";
  std::ofstream(in) << input;
  const std::string command =
      std::string(QUORCTL_PATH) + " " + arguments + " <'" + in.string() + "' >/dev/null 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  std::ifstream errors(err);
  std::stringstream text;
  text << errors.rdbuf();
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The waits of attempts `from` to `to` (1-based) on one container: none for the first three,
// then 16 ms doubling with every attempt.
double delaySeconds(int from, int to) {
  double total = 0;
  for (int attempt = from; attempt <= to; ++attempt) {
    if (attempt >= 4) total += (1 << attempt) / 1000.0;
  }
  return total;
}

TEST(OpenDelayE2e, WrongPinsFromSeparateProcessesWaitLongerAndLongerUntilTheRightOne) {
  const std::string box = (RealHost::instance().scratch() / "guessed.vol").string();
  ASSERT_EQ(quorctl("create --name Guessed --size 2M --pin-stdin '" + box + "'", "2468\n").status, 0);
  ASSERT_EQ(quorctl("remove --all").status, 0);

  // Twelve guesses keep the run short; the twentieth alone would wait over two minutes.
  constexpr int kWrong = 12;
  const auto guessing = Clock::now();
  for (int attempt = 1; attempt <= kWrong; ++attempt) {
    const Outcome wrong = quorctl("open --pin-stdin '" + box + "'", "1357\n");
    ASSERT_EQ(wrong.status, 3) << wrong.err;
    ASSERT_NE(wrong.err.find("Invalid Pincode"), std::string::npos) << wrong.err;
  }
  EXPECT_GE(secondsSince(guessing), delaySeconds(1, kWrong));

  // The right PIN waits out the thirteenth delay too, then opens.
  const auto opening = Clock::now();
  const Outcome right = quorctl("open --readonly --pin-stdin '" + box + "'", "2468\n");
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_GE(secondsSince(opening), delaySeconds(kWrong + 1, kWrong + 1));
  ASSERT_EQ(quorctl("remove --all").status, 0);

  // It also started the count afresh: the next guess does not wait the 16 s the fourteenth
  // attempt would have.
  const auto afterReset = Clock::now();
  EXPECT_EQ(quorctl("open --pin-stdin '" + box + "'", "1357\n").status, 3);
  EXPECT_LT(secondsSince(afterReset), delaySeconds(kWrong + 2, kWrong + 2) / 2);
}

}  // namespace
