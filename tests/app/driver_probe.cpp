// A small program around the driver management, run by the tests as the application would run:
// from a program folder that holds the driver file, as root or as another user, and elevated
// through the configured command with `-callservice`. Each step prints one line:
//   start MAY MUST      "start code=C started=S installed=I"
//   stop DISKS STOP DEL "stop code=C"
//   op BITS ELEVATE     "op code=C"
//   optext BITS ELEVATE "op code=C text=T" (T: the failure's text without its line end)
//   disk                "disk N" (an empty disk in the driver)
//   disks               "disks K" (the driver's disk count)
//   version             "version A.B.C.D" of the open control device
// The wait window is a recording stand-in that prints "wait <text>" for each time it is shown.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver_management.h"
#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"

namespace {

class RecordingWaitWindow : public quor::app::WaitWindow {
 public:
  int runWhile(const std::string& text, const std::function<int()>& work) override {
    std::printf("wait %s\n", text.c_str());
    std::fflush(stdout);
    return work();
  }
};

bool flag(const char* text) { return std::strcmp(text, "1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-callservice") == 0) {
      std::fprintf(stderr, "elevated uid=%u:", static_cast<unsigned>(::geteuid()));
      for (int j = 1; j < argc; ++j) std::fprintf(stderr, " %s", argv[j]);
      std::fprintf(stderr, "\n");
    }
  }
  if (auto code = quor::app::runCallService(argc, argv)) return *code;

  quor::client::ControlDevice control;
  RecordingWaitWindow wait;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string step = argv[i];
      const auto needs = [&](int n) {
        if (i + n >= argc) {
          std::fprintf(stderr, "%s needs %d values\n", step.c_str(), n);
          std::exit(2);
        }
      };
      if (step == "start") {
        needs(2);
        auto r = quor::app::startDriver(control, &wait, flag(argv[i + 1]), flag(argv[i + 2]));
        std::printf("start code=%d started=%d installed=%d\n", r.code, r.started, r.installed);
        i += 2;
      } else if (step == "stop") {
        needs(3);
        std::printf("stop code=%d\n",
                    quor::app::stopDriver(control, &wait, flag(argv[i + 1]), flag(argv[i + 2]), flag(argv[i + 3])));
        i += 3;
      } else if (step == "op") {
        needs(2);
        std::printf("op code=%d\n",
                    quor::app::serviceOperation(static_cast<std::uint32_t>(std::atoi(argv[i + 1])), flag(argv[i + 2])));
        i += 2;
      } else if (step == "optext") {
        needs(2);
        const auto outcome =
            quor::app::serviceOperationWithText(static_cast<std::uint32_t>(std::atoi(argv[i + 1])), flag(argv[i + 2]));
        std::string text = outcome.message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::printf("op code=%d text=%s\n", outcome.code, text.c_str());
        i += 2;
      } else if (step == "disk") {
        std::printf("disk %llu\n", static_cast<unsigned long long>(control.createDisk()));
      } else if (step == "disks") {
        std::printf("disks %zu\n", control.listDisks().size());
      } else if (step == "version") {
        std::uint8_t v[8] = {};
        auto result = control.handle().deviceIoControl(quor::driver::requests::IOCTL_CTL_GET_VERSION, {}, v);
        if (!result.succeeded()) throw quor::client::QuorError(result.error);
        std::printf("version %d.%d.%d.%d\n", v[0] | v[1] << 8, v[2] | v[3] << 8, v[4] | v[5] << 8, v[6] | v[7] << 8);
      } else if (step == "waiting") {
        const auto running = quor::app::runningDriverVersion();
        std::printf("waiting %s\n", running ? quor::app::waitingDriverText(*running).c_str() : "(no driver)");
      } else {
        std::fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
      }
      std::fflush(stdout);
    }
  } catch (const quor::client::QuorError& error) {
    std::printf("error code=%d %s\n", error.code(), error.what());
    return 1;
  }
  return 0;
}
