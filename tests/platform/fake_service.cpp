// A service image for the tests: it stands in for the driver host. After FAKE_SERVICE_START_MS
// it listens on <runtime>/<FAKE_SERVICE_NAME>.sock (so the service counts as running), accepts
// and drops connections, and on SIGTERM waits FAKE_SERVICE_STOP_MS, removes the socket and ends.
// With FAKE_SERVICE_EXIT set it ends at once with that code, as a host whose driver fails to load.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quor/platform/runtime_root.h"

namespace {

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
  if (std::getenv("FAKE_SERVICE_EXIT") != nullptr) {
    return envInt("FAKE_SERVICE_EXIT", 1);
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int signals = signalfd(-1, &mask, SFD_CLOEXEC);

  sleepMs(envInt("FAKE_SERVICE_START_MS", 0));
  const char* name = std::getenv("FAKE_SERVICE_NAME");
  const std::string path = quor::platform::serviceSocketPath(name != nullptr ? name : "quorvane");
  if (quor::platform::makeDirectories(quor::platform::runtimeDirectory(), 0755) != 0) return 1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    return 2;
  }
  while (true) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        ::close(connection);
      }
    }
  }
  sleepMs(envInt("FAKE_SERVICE_STOP_MS", 0));
  ::unlink(path.c_str());
  return 0;
}
