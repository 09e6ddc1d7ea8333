// Sequential and random 4 KiB reads and writes through an opened disk, over the host's socket
// (the driver host runs in this process, the client uses the programs' device handle), against
// pread/pwrite of the same container file at the same offsets.
#include <fcntl.h>

#include <cstring>
#include <random>

#include "bench/driver_support.h"

using namespace quor;
using namespace quor::bench;

namespace {

// Times four passes over one container file, twice: first through an opened disk handle, then with
// pread and pwrite on the file itself. run() takes the read and write operations as callables, so
// both rounds share one loop and one sequence of offsets. The callables record errors in a shared
// flag that main checks after both rounds, before it prints any figure. The disk is closed before
// the direct round starts, because that round writes into the same file.
constexpr std::size_t kBlock = 4096;

struct Figures {
  double seqWrite, seqRead, randWrite, randRead;  // seconds
};

template <class Read, class Write>
Figures run(std::size_t blocks, std::size_t randomOps, const Read& read, const Write& write) {
  std::vector<std::uint8_t> buffer(kBlock);
  std::mt19937_64 rng(7);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  Figures f{};
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < blocks; ++i) write(static_cast<std::int64_t>(i * kBlock), buffer);
  f.seqWrite = secondsSince(start);
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < blocks; ++i) read(static_cast<std::int64_t>(i * kBlock), buffer);
  f.seqRead = secondsSince(start);
  // The fixed seed makes both rounds visit the same random blocks. The random reads continue this
  // sequence, so they use other draws than the random writes.
  std::mt19937_64 pick(11);
  start = std::chrono::steady_clock::now();
  // The remainder is taken before the multiplication, which keeps offsets block-aligned and in
  // range: with 2048 blocks the highest is 2047 * 4096 = 8384512.
  for (std::size_t i = 0; i < randomOps; ++i) write(static_cast<std::int64_t>(pick() % blocks * kBlock), buffer);
  f.randWrite = secondsSince(start);
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < randomOps; ++i) read(static_cast<std::int64_t>(pick() % blocks * kBlock), buffer);
  f.randRead = secondsSince(start);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t megabytes = quick ? 8 : 64;
  // 8 MiB gives 2048 blocks, 64 MiB gives 16384.
  const std::size_t blocks = megabytes * 1024 * 1024 / kBlock;
  const std::size_t randomOps = quick ? 1000 : 8000;

  InProcessHost host;
  const auto container = host.dir() / "bench.qvz";
  {
    std::FILE* f = std::fopen(container.c_str(), "wb");
    // The extra 4096 bytes leave room ahead of the data: the direct round adds 4096 to each
    // offset, so its last block ends exactly at the end of the file.
    if (f == nullptr || ftruncate(fileno(f), static_cast<off_t>(megabytes * 1024 * 1024 + 4096)) != 0) return 1;
    std::fclose(f);
  }

  driver::test::SocketClient client(host.socket());
  auto ctl = client.openControl();
  auto disk = client.openDisk(client.createDisk(*ctl));
  // The conditions run in order and stop at the first failure: a valid handle, then the attach,
  // then the key agreement.
  if (!disk || !client.control(*disk, driver::IOCTL_VD_ATTACH, attachRecord(container.string())).succeeded() ||
      client.agreeKey(*disk) != kernel::STATUS_SUCCESS) {
    std::fprintf(stderr, "bench: cannot set up the disk\n");
    return 1;
  }
  // Byte 0 holds the password length and the characters follow from byte 1; the rest of the 64
  // bytes stays zero.
  std::vector<std::uint8_t> cfi(64, 0);
  cfi[0] = 2;
  cfi[1] = 'a';
  cfi[2] = '1';
  if (!client.secure(*disk, driver::IOCTL_VD_CREATE_PASSWORD, cfi).succeeded()) return 1;

  // Once set, this stays set. A failed transfer does not stop its pass, but no timings are
  // printed.
  bool failed = false;
  Figures viaDisk = run(
      blocks, randomOps,
      [&](std::int64_t off, std::vector<std::uint8_t>& b) { failed |= !disk->read(off, b).succeeded(); },
      [&](std::int64_t off, const std::vector<std::uint8_t>& b) { failed |= !disk->write(off, b).succeeded(); });
  client.control(*disk, driver::IOCTL_VD_CLOSE, {});
  disk.reset();

  const int fd = open(container.c_str(), O_RDWR);
  Figures direct = run(
      blocks, randomOps,
      [&](std::int64_t off, std::vector<std::uint8_t>& b) {
        // A short transfer counts as a failure too; the cast keeps the comparison signed, so -1 is
        // caught.
        failed |= pread(fd, b.data(), b.size(), off + 4096) != static_cast<ssize_t>(b.size());
      },
      [&](std::int64_t off, const std::vector<std::uint8_t>& b) {
        failed |= pwrite(fd, b.data(), b.size(), off + 4096) != static_cast<ssize_t>(b.size());
      });
  close(fd);
  if (failed) {
    std::fprintf(stderr, "bench: a transfer failed\n");
    return 1;
  }

  std::printf(
      "bench_driver_io: 4 KiB transfers through an encrypted disk over the host socket "
      "(host in this process) vs pread/pwrite of the container; %zu MiB sequential, %zu random\n",
      megabytes, randomOps);
  // The last column divides the times the other way round, which yields a throughput ratio: 2 s on
  // the disk against 1 s direct prints 0.500.
  auto line = [&](const char* what, double disk, double ref, std::size_t ops) {
    const double mb = static_cast<double>(ops * kBlock) / (1024.0 * 1024.0);
    std::printf("  %-17s disk %8.1f MiB/s %8.0f IOPS | direct %8.1f MiB/s %8.0f IOPS | disk/direct %.3f\n", what,
                mb / disk, static_cast<double>(ops) / disk, mb / ref, static_cast<double>(ops) / ref, ref / disk);
  };
  line("sequential write", viaDisk.seqWrite, direct.seqWrite, blocks);
  line("sequential read", viaDisk.seqRead, direct.seqRead, blocks);
  line("random write", viaDisk.randWrite, direct.randWrite, randomOps);
  line("random read", viaDisk.randRead, direct.randRead, randomOps);
  return 0;
}
