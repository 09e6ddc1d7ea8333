// A storage-carrying image of three files against genisoimage on the same files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "imaging_bench_support.h"
#include "quor/imaging/file_writer.h"
#include "quor/imaging/iso_builder.h"

using namespace quor;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;

void writeRandomFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> chunk(kMiB / 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : chunk) word = random();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void copyInto(imaging::FileWriter& image, std::uint64_t offset, const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  std::vector<char> buffer(kMiB);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::exit(1);
    if (n == 0) break;
    image.writeAt(offset, buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t imageBytes = (quick ? 70 : 700) * kMiB;
  const int runs = quick ? 3 : 5;
  bench::TempDir dir;
  std::filesystem::create_directory(dir / "src");

  const std::string autorunPath = dir / "src/Autorun.inf";
  const std::string travelPath = dir / "src/quortravel.exe";
  const std::string volumePath = dir / "src/quordisk.vol";
  const std::string autorunText = "[AutoRun]\r\nopen=quortravel.exe\r\nicon=quortravel.exe\r\n";
  std::ofstream(autorunPath, std::ios::binary) << autorunText;
  const std::uint64_t travelBytes = 3 * kMiB + 1234;
  writeRandomFile(travelPath, travelBytes, 1);
  const std::uint64_t volumeBytes = (imageBytes - (1 + (travelBytes + 2047) / 2048 + 32) * 2048) / 2048 * 2048;
  writeRandomFile(volumePath, volumeBytes, 2);

  const std::string ours = dir / "ours.iso";
  const std::string theirs = dir / "theirs.iso";
  auto removeBoth = [&] {
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
  };

  const double oursTime = bench::median(runs, removeBoth, [&] {
    auto root = imaging::IsoEntry::rootDirectory();
    auto autorun = imaging::IsoEntry::file(u"Autorun.inf", autorunText.size());
    auto travel = imaging::IsoEntry::file(u"quortravel.exe", travelBytes);
    auto volume = imaging::IsoEntry::file(u"quordisk.vol", volumeBytes);
    root->addChild(autorun.get());
    root->addChild(travel.get());
    root->addChild(volume.get());
    imaging::FSBuilder builder(*root);
    builder.setVolumeId(u"Bench storage");
    builder.allocate();
    const std::string marker = imaging::makeIsoMarker(volume->byteOffset(), volumeBytes);
    builder.setApplicationUse(marker.data(), marker.size());
    {
      const int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(builder.imageSize())) != 0) std::exit(1);
      imaging::FileWriter image(fd);
      copyInto(image, autorun->byteOffset(), autorunPath);
      copyInto(image, travel->byteOffset(), travelPath);
      copyInto(image, volume->byteOffset(), volumePath);
      ::close(fd);
    }
    builder.build(ours);
  });
  const double theirTime = bench::median(runs, removeBoth, [&] {
    bench::runTool({"genisoimage", "-quiet", "-o", theirs, dir / "src"});
  });
  std::printf("image of %llu MiB with three files\n", static_cast<unsigned long long>(imageBytes / kMiB));
  bench::report("build image", oursTime, "genisoimage", theirTime, 1.5);
  return 0;
}
