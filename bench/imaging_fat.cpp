// Quick format against mkfs.fat, full format against dd writing the same zeros.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "imaging_bench_support.h"
#include "quor/imaging/fat_formatter.h"

using namespace quor;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;

void freshSparseFile(const std::string& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, size);
}

void quickFormat(bench::TempDir& dir, const char* what, std::uint64_t size, int runs) {
  const std::string image = dir / "quick.img";
  imaging::FatFormatter f;
  f.setup(size, u"BENCH");
  // mkfs.fat ends with an fsync, so ours waits for the disk as well.
  const double ours = bench::median(
      runs, [&] { freshSparseFile(image, size); },
      [&] {
        imaging::FileWriter writer(image);
        f.format(writer, 0, true);
        writer.flush();
      });
  // mkfs.fat with the same type and cluster size, so that both write FATs of the same size.
  const double theirs = bench::median(
      runs, [&] { freshSparseFile(image, size); },
      [&] {
        bench::runTool({"mkfs.fat", "-F", std::to_string(f.fatType()), "-s", std::to_string(f.sectorsPerCluster()),
                        "-n", "BENCH", image});
      });
  bench::report(what, ours, "mkfs.fat", theirs, 2.0);
}

void fullFormat(bench::TempDir& dir, const char* what, std::uint64_t size, int runs) {
  const std::string image = dir / "full.img";
  imaging::FatFormatter f;
  f.setup(size, u"BENCH");
  // Both sides write every byte of the volume and wait for the data to reach the disk.
  const double ours = bench::median(
      runs, [&] { freshSparseFile(image, size); },
      [&] {
        imaging::FileWriter writer(image);
        f.format(writer, 0, false);
        writer.flush();
      });
  const double theirs = bench::median(
      runs, [&] { freshSparseFile(image, size); },
      [&] {
        bench::runTool({"dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=" + std::to_string(size / kMiB),
                        "conv=fdatasync,notrunc"});
      });
  bench::report(what, ours, "dd conv=fdatasync", theirs, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  bench::TempDir dir;
  const int runs = quick ? 3 : 5;
  if (quick) {
    quickFormat(dir, "quick format 256 MiB", 256 * kMiB, runs);
    quickFormat(dir, "quick format 100 MiB", 100 * kMiB, runs);
    fullFormat(dir, "full format 32 MiB", 32 * kMiB, runs);
  } else {
    quickFormat(dir, "quick format 1 GiB", 1024 * kMiB, runs);
    quickFormat(dir, "quick format 100 MiB", 100 * kMiB, runs);
    fullFormat(dir, "full format 256 MiB", 256 * kMiB, runs);
  }
  return 0;
}
