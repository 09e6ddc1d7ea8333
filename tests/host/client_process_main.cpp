// A client process for the host tests, started with posix_spawn so that tests of several processes
// need no fork() of the multithreaded test program. Usage:
//   quor_test_client SOCKET whoami [--as-nobody]   checks that the host sees this process and user
//   quor_test_client SOCKET pend                    leaves a request pending, writes "r" to stdout
//                                                   and waits to be killed
//   quor_test_client SOCKET echo TAG COUNT          COUNT echo requests tagged with TAG
//   quor_test_client SOCKET long N [--as-nobody]    one echo whose message takes N datagrams: 0
//                                                   when it is answered, 2 when the host ended the
//                                                   connection instead
// Exit status 0 means every check held; other values name the check that failed.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "raw_client.h"
#include "host_test_driver.h"
#include "base/byte_order.h"

using namespace quor;
using quor::host::test::RawClient;

namespace {

constexpr int kUsage = 64;

int whoami(const std::string& socket, bool asNobody) {
  if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  RawClient c(socket);
  if (c.open("\\\\.\\TestCtl").status != kernel::STATUS_SUCCESS) return 11;
  auto who = c.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_WHOAMI, 16));
  if (who.status != kernel::STATUS_SUCCESS || who.data.size() != 16) return 12;
  if (quor::base::loadLe<std::uint32_t>(who.data.data()) != static_cast<std::uint32_t>(getpid())) return 13;
  if (quor::base::loadLe<std::uint32_t>(who.data.data() + 4) != getuid() ||
      quor::base::loadLe<std::uint32_t>(who.data.data() + 8) != getgid())
    return 14;
  RawClient other(socket);
  if (other.open("\\\\.\\TestPrivate").status != kernel::STATUS_ACCESS_DENIED) return 15;
  return 0;
}

int pend(const std::string& socket) {
  RawClient c(socket);
  if (c.open("\\\\.\\TestCtl").status != kernel::STATUS_SUCCESS) return 1;
  if (!c.send(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 16))) return 2;
  if (write(STDOUT_FILENO, "r", 1) != 1) return 3;
  for (;;) pause();
}

int echo(const std::string& socket, std::uint8_t tag, std::uint32_t count) {
  RawClient c(socket);
  if (c.open("\\\\.\\TestCtl").status != kernel::STATUS_SUCCESS) return 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> in{tag, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    auto a = c.call(wire::Type::DeviceControl, i + 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 3, in));
    if (a.status != kernel::STATUS_SUCCESS || a.data != in || a.id != i + 2) return 2;
  }
  return 0;
}

int longEcho(const std::string& socket, std::size_t datagrams, bool asNobody) {
  if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  RawClient c(socket);
  if (c.open("\\\\.\\TestCtl").status != kernel::STATUS_SUCCESS) return 1;
  const auto message =
      RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, quor::host::test::echoInputOfDatagrams(datagrams));
  if (!c.send(wire::Type::DeviceControl, 2, message)) return 2;
  auto answer = c.answer();
  return answer && answer->status == kernel::STATUS_SUCCESS ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return kUsage;
  const std::string socket = argv[1];
  const std::string command = argv[2];
  if (command == "whoami" && argc <= 4) {
    bool asNobody = argc == 4 && std::strcmp(argv[3], "--as-nobody") == 0;
    if (argc == 4 && !asNobody) return kUsage;
    return whoami(socket, asNobody);
  }
  if (command == "pend" && argc == 3) return pend(socket);
  if (command == "long" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--as-nobody") == 0))) {
    return longEcho(socket, std::strtoul(argv[3], nullptr, 0), argc == 5);
  }
  if (command == "echo" && argc == 5) {
    return echo(socket, static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 0)),
                static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0)));
  }
  return kUsage;
}
