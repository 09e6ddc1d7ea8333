// Writing a storage-sized image to a "stdio:" pseudo drive on a file, against cp + sync of the
// same image to the same folder; both end with the copy on disk.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging_bench_support.h"
#include "quor/burning/com_error.h"
#include "quor/burning/disc_recorder.h"
#include "quor/platform/utf.h"

using namespace quor;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;

// The fixed seed gives the same image every time. `size` must be a multiple of 1 MiB: whole chunks
// are written, and the unsigned `left` would wrap instead of reaching 0.
void writeRandomFile(const std::string& path, std::uint64_t size) {
  std::mt19937 random(7);
  // Counted in four-byte words, so the chunk holds exactly the 1 MiB that each write takes.
  std::vector<std::uint32_t> chunk(kMiB / 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t left = size; left > 0; left -= kMiB) {
    for (auto& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), kMiB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t imageBytes = (quick ? 70 : 700) * kMiB;
  const int runs = 3;
  bench::TempDir dir;
  const std::string image = dir / "storage.iso";
  const std::string disc = dir / "disc.img";
  const std::string copy = dir / "copy.iso";
  writeRandomFile(image, imageBytes);

  burning::BurnConfig config;
  // With the scan off, the pseudo drive added next is the one drive configured here, and front()
  // below is meant to find it rather than real hardware.
  config.scanOpticalDrives = false;
  config.pseudoDrives.push_back(*burning::parsePseudoDrive(disc));
  burning::DiscMaster master(config);
  auto recorder = master.openRecorder(master.recorderIds().front());
  const std::u16string imagePath = platform::utf8ToUtf16(image);

  // Both jobs share this preparation. The sync without a path flushes whatever is still waiting to
  // be written, so that one job's leftovers do not slow the other's timing.
  const auto removeBoth = [&] {
    std::filesystem::remove(disc);
    std::filesystem::remove(copy);
    bench::runTool({"sync"});
  };
  const double burnTime = bench::median(runs, removeBoth, [&] {
    // A failed burn ends the program at once, since its time would say nothing about a complete
    // copy.
    try {
      recorder->write(imagePath, {});
    } catch (const burning::ComError& error) {
      std::fprintf(stderr, "benchmark: %s\n", platform::utf16ToUtf8(error.message()).c_str());
      std::exit(1);
    }
    // Inside the timed part, as for cp below: without it the figure could cover a copy that is
    // still partly in the page cache.
    bench::runTool({"sync", disc});
  });
  const double copyTime = bench::median(runs, removeBoth, [&] {
    bench::runTool({"cp", image, copy});
    bench::runTool({"sync", copy});
  });
  std::printf("image of %llu MiB to a pseudo drive on a file\n", static_cast<unsigned long long>(imageBytes / kMiB));
  bench::report("burn image", burnTime, "cp + sync", copyTime, 1.5);
  return 0;
}
