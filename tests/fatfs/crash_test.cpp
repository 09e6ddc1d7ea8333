// Crash consistency: every prefix of the writes since the last flush is a state a crash can leave;
// in each, the volume opens, every file whose fsync returned reads back byte-identical, and
// fsck.fat has nothing to say about those files.
#include <functional>
#include <random>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

// An image in memory that records every write, so the state after any prefix can be rebuilt.
class RecordingDevice : public SectorDevice {
 public:
  explicit RecordingDevice(std::string image) : initial_(image), current_(std::move(image)) {}
  std::uint64_t sectorCount() const override { return current_.size() / kDeviceSectorSize; }
  bool writable() const override { return true; }
  int read(std::uint64_t first, std::span<std::byte> out) override {
    if ((first + out.size() / kDeviceSectorSize) > sectorCount()) return -EIO;
    std::memcpy(out.data(), current_.data() + first * kDeviceSectorSize, out.size());
    return 0;
  }
  int write(std::uint64_t first, std::span<const std::byte> in) override {
    if ((first + in.size() / kDeviceSectorSize) > sectorCount()) return -EIO;
    const std::uint64_t at = first * kDeviceSectorSize;
    std::memcpy(current_.data() + at, in.data(), in.size());
    log_.push_back({at, std::string(reinterpret_cast<const char*>(in.data()), in.size())});
    return 0;
  }
  int flush() override { return 0; }
  std::size_t writes() const { return log_.size(); }
  const std::string& initial() const { return initial_; }
  // Moves `image` from the state after `from` writes to the state after `to` writes.
  void replay(std::string& image, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      std::memcpy(image.data() + log_[i].first, log_[i].second.data(), log_[i].second.size());
    }
  }

 private:
  std::string initial_;
  std::string current_;
  std::vector<std::pair<std::uint64_t, std::string>> log_;
};

// Reads a device image from memory, for the checks after a crash.
class MemoryDevice : public SectorDevice {
 public:
  explicit MemoryDevice(const std::string& image) : image_(image) {}
  std::uint64_t sectorCount() const override { return image_.size() / kDeviceSectorSize; }
  bool writable() const override { return false; }
  int read(std::uint64_t first, std::span<std::byte> out) override {
    if ((first + out.size() / kDeviceSectorSize) > sectorCount()) return -EIO;
    std::memcpy(out.data(), image_.data() + first * kDeviceSectorSize, out.size());
    return 0;
  }
  int write(std::uint64_t, std::span<const std::byte>) override { return -EROFS; }
  int flush() override { return 0; }

 private:
  const std::string& image_;
};

// What an fsync promised: this path holds these bytes, from write `madeAt` until the file is
// changed again by an operation that started at write `voidFrom`.
struct Promise {
  std::string path;
  std::string data;
  std::size_t madeAt;
  std::size_t voidFrom = SIZE_MAX;
};

class CrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashTest, FsyncedFilesSurviveEveryCrashPoint) {
  const unsigned seed = testSeed();
  std::printf("crash test seed %u (FAT%d)\n", seed, GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir tmp;
  const std::string image = tmp / "vol.img";
  makeImage(image, GetParam(), Maker::Mkfs);
  if (HasFatalFailure()) return;
  RecordingDevice device(readFile(image));
  std::vector<Promise> promises;
  {
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::open(device, {}, volume), 0);
    Fs fs(*volume);
    ASSERT_EQ(fs.mkdir("docs"), 0);
    ASSERT_EQ(fs.mkdir("docs/deep"), 0);
    const std::vector<std::string> dirs = {"", "docs", "docs/deep"};
    std::map<std::string, std::string> files;  // path -> content, as the engine should hold it
    auto voidPromises = [&](const std::string& path) {
      for (auto& p : promises) {
        if (p.path == path && p.voidFrom == SIZE_MAX) p.voidFrom = device.writes();
      }
    };
    auto randomData = [&](std::size_t size) {
      std::string s(size, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      return s;
    };
    for (int step = 0; step < 120; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (files.empty() || op < 3) {
        std::string dir = dirs[rng() % dirs.size()];
        const std::string path = (dir.empty() ? "" : dir + "/") + "file " + std::to_string(step) + ".dat";
        const std::string data = randomData(rng() % 3 == 0 ? rng() % 200000 : rng() % 3000);
        voidPromises(path);
        ASSERT_EQ(fs.writeFile(path, data), 0);
        files[path] = data;
        continue;
      }
      auto it = files.begin();
      std::advance(it, static_cast<long>(rng() % files.size()));
      const std::string path = it->first;
      std::string& content = it->second;
      if (op < 6) {  // fsync
        ASSERT_EQ(volume->fsync(fs.ino(path), false), 0);
        promises.push_back({path, content, device.writes()});
      } else if (op == 6) {  // write at an offset, possibly past the end
        const std::size_t offset = rng() % (content.size() + 5000);
        const std::string data = randomData(rng() % 20000 + 1);
        voidPromises(path);
        ASSERT_EQ(volume->write(fs.ino(path), offset, bytes(data)), 0);
        if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
        content.replace(offset, data.size(), data);
      } else if (op == 7) {  // truncate
        const std::size_t size = rng() % (content.size() + 10000);
        voidPromises(path);
        ASSERT_EQ(volume->truncate(fs.ino(path), size), 0);
        content.resize(size, '\0');
      } else if (op == 8) {  // rename to another folder
        const std::string dir = dirs[rng() % dirs.size()];
        const std::string to = (dir.empty() ? "" : dir + "/") + "moved " + std::to_string(step);
        voidPromises(path);
        ASSERT_EQ(fs.rename(path, to), 0);
        files[to] = content;
        files.erase(path);
      } else {  // unlink
        voidPromises(path);
        ASSERT_EQ(fs.unlink(path), 0);
        files.erase(path);
      }
    }
  }

  std::printf("%zu writes, %zu fsyncs\n", device.writes(), promises.size());
  int fsckRuns = 0;
  std::string state = device.initial();
  std::size_t replayed = 0;
  for (std::size_t point = 0; point <= device.writes(); ++point) {
    SCOPED_TRACE("crash after write " + std::to_string(point) + " of " + std::to_string(device.writes()));
    device.replay(state, replayed, point);
    replayed = point;
    MemoryDevice crashed(state);
    std::unique_ptr<Volume> volume;
    VolumeOptions readOnly;
    readOnly.readOnly = true;
    ASSERT_EQ(Volume::open(crashed, readOnly, volume), 0);
    Fs fs(*volume);
    std::vector<const Promise*> live;
    for (const auto& p : promises) {
      if (p.madeAt <= point && point <= p.voidFrom) live.push_back(&p);
    }
    // Every file the crashed volume shows reads without error, whatever its content.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const auto& [name, attr] : fs.list(dir)) {
        const std::string path = dir.empty() ? name : dir + "/" + name;
        if (attr.directory) {
          walk(path);
          continue;
        }
        Attr held;
        ASSERT_EQ(volume->lookup(fs.ino(dir), name, held), 0) << path;
        std::string data(held.size, '\0');
        std::size_t got;
        EXPECT_EQ(volume->read(held.ino, 0, {reinterpret_cast<std::byte*>(data.data()), data.size()}, got), 0) << path;
      }
    };
    walk("");
    for (const Promise* p : live) {
      Ino ino;
      ASSERT_EQ(fs.resolve(p->path, ino), 0) << p->path;
      EXPECT_TRUE(fs.readFile(p->path) == p->data) << p->path;
    }
    // fsck.fat is slow next to the engine: ask it about every 25th state.
    if (fsckRuns++ % 25 == 0) {
      const std::string file = tmp / "crash.img";
      writeHostFile(file, state);
      const auto fsck = run("fsck.fat -n " + quote(file));
      // fsck.fat names a file as "/FOLDER/name" followed by a line end or by "  and".
      auto mentioned = [&](const std::string& name) {
        for (auto at = fsck.output.find("/" + name); at != std::string::npos;
             at = fsck.output.find("/" + name, at + 1)) {
          const std::string after = fsck.output.substr(at + 1 + name.size(), 2);
          if (after.empty() || after[0] == '\n' || after == "  ") return true;
        }
        return false;
      };
      for (const Promise* p : live) {
        const std::string name = p->path.substr(p->path.rfind('/') + 1);
        EXPECT_FALSE(mentioned(name)) << p->path << "\n" << fsck.output;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FatTypes, CrashTest, ::testing::Values(12, 16, 32));

}  // namespace
}  // namespace quor::fat::test
