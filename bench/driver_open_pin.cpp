// An open by PIN in the worst case of the search (the password is the last of the 3^10
// candidates), timed from the request over the host's socket to its completion, against the
// header operation alone (driver/volume's openWithPin on the same stored header) in this process.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "bench/driver_support.h"
#include "driver/volume/header_ops.h"

using namespace quor;
using namespace quor::bench;

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 3 : 12;
  const std::string password = "c0c1c2c3c4c5c6c7c8c9";  // all 'c': the last candidate
  const std::string pin = "0123456789";
  const std::string layout = "01234567890123456789";

  InProcessHost host;
  const auto container = host.dir() / "pin.qvz";
  {
    std::vector<char> zeros(64 * 1024, 0);
    std::FILE* f = std::fopen(container.c_str(), "wb");
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fclose(f);
  }
  driver::test::SocketClient client(host.socket());
  auto ctl = client.openControl();
  std::vector<std::uint8_t> cfi(64, 0);
  cfi[0] = static_cast<std::uint8_t>(password.size());
  std::copy(password.begin(), password.end(), cfi.begin() + 1);
  std::vector<std::uint8_t> ofi(128, 0);
  ofi[0] = static_cast<std::uint8_t>(pin.size());
  std::copy(pin.begin(), pin.end(), ofi.begin() + 1);
  ofi[64] = 20;
  std::copy(layout.begin(), layout.end(), ofi.begin() + 65);

  auto freshDisk = [&] {
    auto disk = client.openDisk(client.createDisk(*ctl));
    if (!disk || !client.control(*disk, driver::IOCTL_VD_ATTACH, attachRecord(container.string())).succeeded()) {
      std::abort();
    }
    return disk;
  };
  {
    auto creator = freshDisk();
    if (client.agreeKey(*creator) != kernel::STATUS_SUCCESS ||
        !client.secure(*creator, driver::IOCTL_VD_CREATE_PASSWORD, cfi).succeeded()) {
      return 1;
    }
    client.control(*creator, driver::IOCTL_VD_CLOSE, {});
  }

  std::array<std::uint8_t, volume::kHeaderSize> stored{};
  {
    std::FILE* f = std::fopen(container.c_str(), "rb");
    if (std::fread(stored.data(), 1, stored.size(), f) != stored.size()) return 1;
    std::fclose(f);
  }
  // Interleaved, so that both see the same load on a shared machine.
  std::vector<double> viaDriver;
  std::vector<double> alone;
  for (int i = 0; i < runs; ++i) {
    auto disk = freshDisk();  // a fresh disk: its first attempts have no open delay
    auto start = std::chrono::steady_clock::now();
    platform::IoResult r = client.secure(*disk, driver::IOCTL_VD_OPEN_PIN, ofi);
    viaDriver.push_back(secondsSince(start));
    if (!r.succeeded()) {
      std::fprintf(stderr, "bench: open failed (0x%08X)\n", r.status);
      return 1;
    }
    client.control(*disk, driver::IOCTL_VD_CLOSE, {});

    volume::VolumeKey key;
    volume::VolumeId id{};
    start = std::chrono::steady_clock::now();
    if (volume::openWithPin(stored, pin, layout, key, id) != volume::STATUS_SUCCESS) return 1;
    alone.push_back(secondsSince(start));
  }
  std::sort(viaDriver.begin(), viaDriver.end());
  std::sort(alone.begin(), alone.end());
  const double d = viaDriver[viaDriver.size() / 2] * 1e3;
  const double a = alone[alone.size() / 2] * 1e3;
  std::printf("bench_driver_open_pin: worst-case PIN open (59049 candidates), median of %d\n", runs);
  std::printf("  request over the socket to completion %8.2f ms\n", d);
  std::printf("  openWithPin alone on the same header  %8.2f ms\n", a);
  std::printf("  ratio (driver / search alone)          %8.3f\n", d / a);
  return 0;
}
