// A test root with the fake service image at hand; daemons the test started are killed with it.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "quor/platform/runtime_root.h"
#include "temp_root.h"

namespace quor::platform::test {

class ServiceRoot : public TempRoot {
 public:
  ServiceRoot() {
    ::unsetenv("FAKE_SERVICE_START_MS");
    ::unsetenv("FAKE_SERVICE_STOP_MS");
    ::unsetenv("FAKE_SERVICE_EXIT");
    ::unsetenv("FAKE_SERVICE_NAME");
  }
  ~ServiceRoot() { kill("quorvane"); }

  static std::string image() { return FAKE_SERVICE_PATH; }

  // SIGKILL to the recorded daemon, so that no test leaves one behind.
  static void kill(const std::string& name) {
    std::ifstream in(platform::runtimeDirectory() + "/services/" + name + ".pid");
    long pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
};

}  // namespace quor::platform::test
