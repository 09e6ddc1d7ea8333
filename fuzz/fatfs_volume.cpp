// Input: a whole volume image (rounded down to 512-byte sectors). The harness opens it, walks
// every folder it can reach, reads every file, then creates, writes, truncates, renames, unlinks
// and syncs. The device aborts on any transfer outside the image, so a stray read or write is a
// finding like any crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatfs/volume.h"

namespace {

using namespace quor::fat;

// Keeps the image in memory, so what the volume writes is what it reads back later. Both transfers
// pass check() before they copy.
class FuzzDevice : public SectorDevice {
 public:
  explicit FuzzDevice(std::vector<std::uint8_t> image) : image_(std::move(image)) {}
  std::uint64_t sectorCount() const override { return image_.size() / kDeviceSectorSize; }
  bool writable() const override { return true; }
  int read(std::uint64_t first, std::span<std::byte> out) override {
    check(first, out.size());
    std::memcpy(out.data(), image_.data() + first * kDeviceSectorSize, out.size());
    return 0;
  }
  int write(std::uint64_t first, std::span<const std::byte> in) override {
    check(first, in.size());
    std::memcpy(image_.data() + first * kDeviceSectorSize, in.data(), in.size());
    return 0;
  }
  int flush() override { return 0; }

 private:
  // The order of the tests matters: first is compared with the sector count before it is
  // subtracted, so the difference cannot wrap. On 8 sectors, 1536 bytes from sector 6 are 3
  // sectors where 2 remain, and abort.
  void check(std::uint64_t first, std::size_t bytes) const {
    if (bytes == 0 || bytes % kDeviceSectorSize != 0 || first > sectorCount() ||
        bytes / kDeviceSectorSize > sectorCount() - first) {
      std::abort();
    }
  }
  std::vector<std::uint8_t> image_;
};

// Gathers what the later steps work on. Files are kept as folder and name, to be looked up again,
// and held gets one entry per successful lookup, so a number may occur in it repeatedly.
struct Walker {
  explicit Walker(Volume& v) : volume(v) {}
  Volume& volume;
  int budget = 400;  // entries visited in all, so a folder that contains itself ends
  std::vector<std::pair<Ino, std::string>> files;
  std::vector<Ino> dirs;
  std::vector<Ino> held;

  void walk(Ino dir, int depth) {
    dirs.push_back(dir);
    // Names are collected first, so lookups and recursion begin only after readdir has returned.
    // The listing stops at the 64th name kept.
    std::vector<std::string> names;
    (void)volume.readdir(dir, 0, [&](std::string_view name, const Attr&, std::uint64_t) {
      if (name != "." && name != "..") names.emplace_back(name);
      return names.size() < 64;
    });
    for (const auto& name : names) {
      if (--budget < 0) return;
      Attr a;
      if (volume.lookup(dir, name, a) != 0) continue;
      held.push_back(a.ino);
      if (a.directory) {
        if (depth < 8) walk(a.ino, depth + 1);
        continue;
      }
      files.emplace_back(dir, name);
      // The extra byte keeps the buffer from being empty for an empty file and makes a read of a
      // short file ask past its end: size 10 asks for 11 bytes.
      std::vector<std::byte> buffer(std::min<std::uint64_t>(a.size, 1 << 16) + 1);
      std::size_t got;
      (void)volume.read(a.ino, 0, buffer, got);
      // Reached only above 65537 bytes, so the subtraction cannot wrap; the read starts 100 bytes
      // before the end and asks for more than is left.
      if (a.size > buffer.size()) (void)volume.read(a.ino, a.size - 100, buffer, got);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kDeviceSectorSize || size > (4u << 20)) return 0;
  // The remainder is cut off: 1300 bytes become 1024. The device is declared before the volume and
  // so outlives it.
  FuzzDevice device(std::vector<std::uint8_t>(data, data + size - size % kDeviceSectorSize));
  std::unique_ptr<Volume> volume;
  if (Volume::open(device, {}, volume) != 0) return 0;
  (void)volume->label();
  struct statvfs st;
  (void)volume->statfs(st);
  Walker walker(*volume);
  walker.walk(kRootIno, 0);

  const std::string text(3000, 'z');
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
  int made = 0;
  for (Ino dir : walker.dirs) {
    if (made++ > 4) break;
    Attr a;
    if (volume->create(dir, "fuzz created file.txt", 0644, a) == 0) {
      // The write starts at 5000 in a new file, and the truncation to 700 then cuts inside the gap
      // before the written data.
      walker.held.push_back(a.ino);
      (void)volume->write(a.ino, 5000, bytes);
      (void)volume->truncate(a.ino, 700);
      (void)volume->setAttributes(a.ino, kAttrHidden | kAttrArchive);
    }
    // The number is held although rmdir follows, so the folder is removed while still looked up.
    if (volume->mkdir(dir, "sub", 0755, a) == 0) walker.held.push_back(a.ino);
    (void)volume->rmdir(dir, "sub");
  }
  made = 0;
  for (const auto& [dir, name] : walker.files) {
    if (made++ > 6) break;
    Attr a;
    // Earlier rounds may have changed or removed the name, so it is resolved afresh and skipped
    // when gone.
    if (volume->lookup(dir, name, a) != 0) continue;
    // The offsets below use the size from this lookup: a 900-byte file is written from 450 to
    // 3450, then cut to 300. Unlinking the renamed file frees the shared target name for the next
    // round.
    walker.held.push_back(a.ino);
    (void)volume->write(a.ino, a.size / 2, bytes);
    (void)volume->truncate(a.ino, a.size / 3);
    (void)volume->fsync(a.ino, false);
    (void)volume->rename(dir, name, kRootIno, "renamed by fuzz", 0);
    (void)volume->unlink(kRootIno, "renamed by fuzz");
  }
  (void)volume->syncAll();
  // Gives back one lookup per entry, after the sync, so unlinked files stay held until here.
  for (Ino ino : walker.held) volume->forget(ino, 1);
  return 0;
}
