// Damaged volumes: bad boot sector fields, looping or out-of-range chains, entries that claim
// more than their chain holds. Each gives an error, never a crash.
#include <cstring>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

// Builds a FAT16 volume holding one 20000-byte file and one folder, then lets each test patch raw
// bytes in a copy of the image and store it back. openResult() and readBack() then mount that
// image through the engine afresh and return its error code. The offset helpers parse the image by
// themselves, so they need an undamaged boot sector.
class CorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = tmp_ / "vol.img";
    makeImage(image_, 16, Maker::Mkfs);
    FileDevice device(image_);
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::open(device, {}, volume), 0);
    Fs fs(*volume);
    ASSERT_EQ(fs.writeFile("a.bin", std::string(20000, 'a')), 0);
    ASSERT_EQ(fs.mkdir("dir"), 0);
    // The tests patch the image file directly, so the file and folder must have reached it before
    // SetUp() ends.
    ASSERT_EQ(volume->syncAll(), 0);
  }
  std::string load() { return readFile(image_); }
  void store(const std::string& image) { writeHostFile(image_, image); }
  static std::uint16_t u16(const std::string& b, std::size_t at) {
    // The unsigned casts stop a byte such as 0xF0 from being sign-extended and spoiling the high
    // half.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  }
  static void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
  }
  // Byte offsets of the FAT and the root folder, and the root entry named `shortName`.
  std::size_t fat(const std::string& b) { return std::size_t{u16(b, 14)} * u16(b, 11); }
  // The root folder follows the FAT copies: FAT count (byte 16) times sectors per FAT (word 22)
  // times sector size. This holds for FAT12 and FAT16 only, as FAT32 keeps its root in a cluster
  // chain.
  std::size_t root(const std::string& b) {
    return fat(b) + std::size_t{static_cast<unsigned char>(b[16])} * u16(b, 22) * u16(b, 11);
  }
  // `shortName` must be the 11 bytes stored on disk, padded with spaces and without a dot. A zero
  // first byte ends the folder; the failure is then recorded, but that offset is still returned.
  std::size_t entry(const std::string& b, const char* shortName) {
    for (std::size_t at = root(b);; at += 32) {
      if (b[at] == 0) ADD_FAILURE() << shortName << " not found";
      if (b[at] == 0 || std::memcmp(b.data() + at, shortName, 11) == 0) return at;
    }
  }
  int openResult() {
    FileDevice device(image_, false);
    std::unique_ptr<Volume> volume;
    return Volume::open(device, {}, volume);
  }
  // Looks the path up and reads it whole: the first error, or 0.
  int readBack(const std::string& path) {
    FileDevice device(image_, false);
    std::unique_ptr<Volume> volume;
    if (int rc = Volume::open(device, {}, volume)) return rc;
    Fs fs(*volume);
    Ino ino;
    if (int rc = fs.resolve(path, ino)) return rc;
    Attr a;
    if (int rc = volume->getattr(ino, a)) return rc;
    if (a.directory) {
      return volume->readdir(ino, 0, [](std::string_view, const Attr&, std::uint64_t) { return true; });
    }
    // The buffer takes the size the entry claims, so a size beyond the chain makes the read run
    // past the last cluster.
    std::string data(a.size, '\0');
    std::size_t got;
    return volume->read(ino, 0, {reinterpret_cast<std::byte*>(data.data()), data.size()}, got);
  }

  TempDir tmp_;
  std::string image_;
};

TEST_F(CorruptTest, BootSectorFieldsAreChecked) {
  const std::string good = load();
  struct Case {
    const char* what;
    std::size_t at;
    std::uint16_t value;
    bool word;
  };
  const Case cases[] = {
      {"no jump", 0, 0x00, false},
      {"bytes per sector 100", 11, 100, true},
      {"sectors per cluster 3", 13, 3, false},
      {"no reserved sectors", 14, 0, true},
      {"no FAT", 16, 0, false},
      {"no root entries", 17, 0, true},
      {"FAT too small", 22, 1, true},
      {"larger than the device", 19, 0, true},
  };
  for (const auto& c : cases) {
    std::string image = good;
    // One-byte fields are written alone, since a word at 13 would also overwrite the reserved
    // sector count at 14.
    if (c.word) {
      put16(image, c.at, c.value);
    } else {
      image[c.at] = static_cast<char>(c.value);
    }
    // A zero 16-bit total at 19 hands over to the 32-bit one at 32, which becomes 0x7FFFFFFF
    // sectors.
    if (std::string(c.what) == "larger than the device") {
      image[32] = image[33] = image[34] = static_cast<char>(0xFF);  // 32-bit total
      image[35] = 0x7F;
    }
    store(image);
    EXPECT_EQ(openResult(), -EINVAL) << c.what;
  }
  store(good.substr(0, 300));  // not even a whole sector
  EXPECT_EQ(openResult(), -EINVAL);
}

TEST_F(CorruptTest, DamagedChainsGiveIoErrors) {
  const std::string good = load();
  const std::size_t a = entry(good, "A       BIN");
  const std::uint16_t first = u16(good, a + 26);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* path;
  };
  // FAT16 links take two bytes, so cluster n's link is at fat + n * 2. The loop case relies on the
  // file's second cluster being first + 1. 0xFFF0 lies below the end-of-chain marks, which start
  // at 0xFFF8. Setting size byte 30 to 0x10 turns 20000 (0x4E20) into 0x104E20, or 1068576.
  const Case cases[] = {
      {"loop", [&](std::string& b) { put16(b, fat(b) + (first + 1) * 2, first); }, "a.bin"},
      {"free link", [&](std::string& b) { put16(b, fat(b) + first * 2, 0); }, "a.bin"},
      {"link out of range", [&](std::string& b) { put16(b, fat(b) + first * 2, 0xFFF0); }, "a.bin"},
      {"first cluster out of range", [&](std::string& b) { put16(b, a + 26, 0xFFF0); }, "a.bin"},
      {"size beyond the chain", [&](std::string& b) { b[a + 30] = 0x10; }, "a.bin"},
      {"empty file with a size", [&](std::string& b) { put16(b, a + 26, 0); }, "a.bin"},
      {"folder without clusters", [&](std::string& b) { put16(b, entry(b, "DIR        ") + 26, 0); }, "dir"},
      {"folder in a loop",
       [&](std::string& b) {
         const std::uint16_t d = u16(b, entry(b, "DIR        ") + 26);
         put16(b, fat(b) + d * 2, d);
       },
       "dir"},
  };
  // Each case starts from the good image, so the offsets taken from it stay valid and damage
  // doesn't add up.
  for (const auto& c : cases) {
    std::string image = good;
    c.damage(image);
    store(image);
    EXPECT_EQ(readBack(c.path), -EIO) << c.what;
  }
}

}  // namespace
}  // namespace quor::fat::test
