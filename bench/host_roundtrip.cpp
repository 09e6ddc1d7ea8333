// Measures the round trip of a small device control request from a program to the driver host
// (device handle -> socket -> host connection -> dispatch -> completion -> socket -> handle) and,
// as the reference in the same run, a bare SEQPACKET echo of a message of the same size between
// two processes. Prints both and their ratio. --quick runs a short measurement.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/server.h"
#include "protocol/wire.h"
#include "kernel/kernel.h"
#include "quor/platform/device_handle.h"
#ifdef QUOR_BENCH_WITH_DRIVER
#include "driver/driver_entry.h"
#endif

using namespace quor;
using namespace quor::kernel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t IOCTL_BENCH_ECHO = ctlCode(0x8383, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

[[nodiscard]] NtStatus echoDriverEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.createDevice(driver, "\\Device\\BenchCtl", FILE_DEVICE_UNKNOWN, 0, false, nullptr, &device);
  if (!ntSuccess(status)) return status;
  status = kernel.objects().createSymbolicLink("\\DosDevices\\BenchCtl", "\\Device\\BenchCtl");
  if (!ntSuccess(status)) return status;
  device->clearFlags(DO_DEVICE_INITIALIZING);
  auto answer = [](DeviceObject&, Request& r) {
    r.complete(STATUS_SUCCESS, r.majorFunction() == MajorFunction::Create ? FILE_OPENED : 0);
    return STATUS_SUCCESS;
  };
  driver.setDispatch(MajorFunction::Create, answer);
  driver.setDispatch(MajorFunction::Close, answer);
  driver.setDispatch(MajorFunction::DeviceControl, [](DeviceObject&, Request& r) {
    std::uint32_t n = std::min(r.inputLength(), r.outputLength());
    r.complete(STATUS_SUCCESS, n);
    return STATUS_SUCCESS;
  });
  return STATUS_SUCCESS;
}

// The reference: a child process that answers every datagram with one as large as a completion
// of an 8-byte device control (the request is as large as that device control's message).
class BareEcho {
 public:
  BareEcho() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::exit(1);
    child_ = fork();
    if (child_ == 0) {
      ::close(fds[0]);
      std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
      std::vector<std::uint8_t> answer(wire::kHeaderSize + 16 + 8);
      for (;;) {
        ssize_t n = recv(fds[1], buffer.data(), buffer.size(), 0);
        if (n <= 0) _exit(0);
        if (send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL) < 0) _exit(0);
      }
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~BareEcho() {
    ::close(fd_);
    waitpid(child_, nullptr, 0);
  }
  double run(int iterations) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL);
      recv(fd_, buffer_.data(), buffer_.size(), 0);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
  }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
  std::vector<std::uint8_t> request_ = std::vector<std::uint8_t>(wire::kHeaderSize + 8 + 8);
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(wire::kMaxDatagram);
};

double hostRoundTrip(platform::DeviceHandle& handle, int iterations, std::uint32_t code = IOCTL_BENCH_ECHO,
                     std::size_t inputLength = 8) {
  std::vector<std::uint8_t> in(inputLength, 0x5A), out(8);
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (!handle.deviceIoControl(code, in, out).succeeded()) std::exit(1);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  int blockSize = 500;
  int blocks = quick ? 11 : 101;

  char pattern[] = "/tmp/quor-bench-host-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string socket = std::string(pattern) + "/quorvane.sock";

  // The host runs in its own process, as the real one does.
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t host = fork();
  if (host == 0) {
    Kernel kernel;
    if (!ntSuccess(kernel.loadDriver("bench", echoDriverEntry))) _exit(1);
#ifdef QUOR_BENCH_WITH_DRIVER
    kernel::DriverObject* driver = nullptr;
    if (!ntSuccess(kernel.loadDriver("quorvane", quor::driver::driverEntry, &driver))) _exit(1);
#endif
    host::Server server(kernel, socket);
    std::string error;
    if (!server.start(&error)) _exit(1);
    [[maybe_unused]] ssize_t w = write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char byte;
  if (read(ready[0], &byte, 1) != 1) return 1;

  std::unique_ptr<platform::DeviceHandle> handle;
  if (platform::DeviceHandle::open("\\\\.\\BenchCtl", socket, &handle) != 0) {
    std::fprintf(stderr, "bench_host: cannot open the bench device\n");
    return 1;
  }
  // The machine is shared: both are measured in alternating short blocks, so that a change of
  // load hits both alike; the ratio is the median of the blocks' ratios.
  BareEcho bare;
  bare.run(blockSize);
  hostRoundTrip(*handle, blockSize);
  std::vector<double> ratios;
  double bestBare = 1e300, bestHost = 1e300;
  for (int b = 0; b < blocks; ++b) {
    double tBare = bare.run(blockSize);
    double tHost = hostRoundTrip(*handle, blockSize);
    bestBare = std::min(bestBare, tBare);
    bestHost = std::min(bestHost, tHost);
    ratios.push_back(tHost / tBare);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  handle.reset();
#ifdef QUOR_BENCH_WITH_DRIVER
  // The storage driver's own version request, answered in its dispatcher.
  constexpr std::uint32_t IOCTL_CTL_GET_VERSION = 0x83836014;
  std::unique_ptr<platform::DeviceHandle> control;
  if (platform::DeviceHandle::open("\\\\.\\QuorvaneCtl", socket, &control) != 0) {
    std::fprintf(stderr, "bench_host: cannot open the control device\n");
    return 1;
  }
  std::vector<double> versionRatios;
  double bestVersion = 1e300;
  for (int b = 0; b < blocks; ++b) {
    double tBare = bare.run(blockSize);
    double tVersion = hostRoundTrip(*control, blockSize, IOCTL_CTL_GET_VERSION, 0);
    bestVersion = std::min(bestVersion, tVersion);
    versionRatios.push_back(tVersion / tBare);
  }
  std::sort(versionRatios.begin(), versionRatios.end());
  control.reset();
#endif
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  std::filesystem::remove_all(pattern);

  std::printf("bare SEQPACKET echo between two processes: %8.2f us per round trip (best block)\n", bestBare / 1000);
  std::printf("device control through the driver host:    %8.2f us per round trip (best block)\n", bestHost / 1000);
  std::printf("ratio host / bare echo: %.2f median of %d blocks, %.2f best/best (target <= 1.5)\n", median, blocks,
              bestHost / bestBare);
#ifdef QUOR_BENCH_WITH_DRIVER
  std::printf("IOCTL_CTL_GET_VERSION through the driver host: %8.2f us per round trip (best block)\n",
              bestVersion / 1000);
  std::printf("ratio GET_VERSION / bare echo: %.2f median of %d blocks (target <= 1.5)\n",
              versionRatios[versionRatios.size() / 2], blocks);
#endif
  return 0;
}
