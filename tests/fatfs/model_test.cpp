// A long seeded random run of file operations on the engine and on a plain folder, compared after
// every step and after reopening the volume; fsck.fat checks the result.
#include <sys/stat.h>

#include <functional>
#include <random>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

namespace fsys = std::filesystem;

// Names that collide without regard to case, long names, names that share an 8.3 basis.
const std::vector<std::string> kNames = {"a.txt",
                                         "A.txt",
                                         "B.TXT",
                                         "b.txt",
                                         "Long File Name.dat",
                                         "long file name.DAT",
                                         "Ünïcødé.txt",
                                         "ünïcødé.TXT",
                                         "datei mit ß.bin",
                                         "x",
                                         "X",
                                         "f1.bin",
                                         "README",
                                         "readme",
                                         "very long name number one.txt",
                                         "very long name number two.txt",
                                         "file~1.txt",
                                         "Dir",
                                         "dir"};

// The case folding FAT lookups use, for the characters of kNames.
std::string fold(const std::string& name) {
  // Works on UTF-8 bytes. Two names clash on the volume exactly when their folded forms are equal,
  // and Model::existing relies on that.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < name.size()) {
      // After the lead byte 0xC3, lower-case letters lie 0x20 above their capitals: ü is C3 BC and
      // becomes C3 9C, Ü. B7 is the division sign and has no capital, BF (ÿ) has its capital
      // outside this block, and ß (9F) lies below the range, so these three stay as they are.
      const auto d = static_cast<unsigned char>(name[i + 1]);
      out += static_cast<char>(c);
      out += static_cast<char>(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Extra {  // what a plain folder cannot hold
  // The default is what a newly created file must carry.
  std::uint8_t attributes = kAttrArchive;
  // Empty means that the time is not compared, as after a write, when it depends on the clock.
  std::optional<std::time_t> modified;  // set explicitly, rounded down to 2 s
};

// The expected state of the volume. A plain host folder holds names, nesting and contents, and
// extra holds the rest, keyed by path. The host may tell "a.txt" from "A.txt" while the volume
// does not, so callers ask existing() before they create or rename anything.
class Model {
 public:
  explicit Model(std::string root) : root_(std::move(root)) {}
  std::string host(const std::string& path) const { return path.empty() ? root_ : root_ + "/" + path; }
  // The existing name in `dir` equal to `name` without regard to case, or "".
  std::string existing(const std::string& dir, const std::string& name) const {
    // At most one entry can match, because the test never lets two names that fold alike into one
    // folder.
    for (const auto& e : fsys::directory_iterator(host(dir))) {
      const std::string n = e.path().filename().string();
      if (fold(n) == fold(name)) return n;
    }
    return "";
  }
  // Sorted because the host lists entries in no fixed order, and the test picks by index: without
  // it a seed would not repeat a run. The root is "" and sorts first, so callers skip it with
  // begin() + 1.
  std::vector<std::string> all(bool directories) const {
    std::vector<std::string> out;
    if (directories) out.push_back("");
    for (const auto& e : fsys::recursive_directory_iterator(root_)) {
      if (e.is_directory() == directories) out.push_back(fsys::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Holds files only. Entries must move or vanish together with their file, or a later file at the
  // same path would inherit them.
  std::map<std::string, Extra> extra;

 private:
  std::string root_;
};

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Compares one folder level and then descends. The sets of names must be equal first, so each name
// looked up on the host in the loop below is known to exist there.
void compareTrees(Volume& volume, Fs& fs, Model& model, const std::string& dir) {
  std::map<std::string, Attr> engine = fs.list(dir);
  std::set<std::string> hostNames, engineNames;
  for (const auto& e : fsys::directory_iterator(model.host(dir))) hostNames.insert(e.path().filename().string());
  for (const auto& [name, attr] : engine) engineNames.insert(name);
  ASSERT_EQ(engineNames, hostNames) << "in /" << dir;
  for (const auto& [name, attr] : engine) {
    const std::string path = join(dir, name);
    const bool isDir = fsys::is_directory(model.host(path));
    ASSERT_EQ(attr.directory, isDir) << path;
    if (isDir) {
      compareTrees(volume, fs, model, path);
      continue;
    }
    const std::string want = readFile(model.host(path));
    ASSERT_EQ(attr.size, want.size()) << path;
    ASSERT_TRUE(fs.readFile(path) == want) << path;
    // A path without an entry gets the defaults here: the archive bit and no time to check.
    const Extra& extra = model.extra[path];
    EXPECT_EQ(attr.attributes, extra.attributes) << path;
    if (extra.modified) {
      EXPECT_EQ(attr.modified.tv_sec, *extra.modified) << path;
    }
  }
}

class ModelTest : public ::testing::TestWithParam<int> {};

// Each step applies one random operation to the engine and to the model, requires the expected
// return code and compares both trees. At the end the volume is closed, checked by fsck.fat,
// reopened and compared once more.
TEST_P(ModelTest, EngineMatchesAPlainFolderStepByStep) {
  const char* stepsText = std::getenv("QUOR_FAT_MODEL_STEPS");
  const int steps = stepsText ? std::atoi(stepsText) : 300;
  const unsigned seed = testSeed();
  // Printed so that a failing run can be repeated by passing the number in QUOR_FAT_SEED.
  std::printf("model test seed %u, %d steps (FAT%d)\n", seed, steps, GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Every choice draws from this one generator, so an added or removed draw changes all later
  // steps of a given seed.
  std::mt19937 rng(seed);
  TempDir tmp;
  const std::string image = tmp / "vol.img";
  makeImage(image, GetParam(), Maker::Mkfs);
  if (HasFatalFailure()) return;
  fsys::create_directory(tmp / "model");
  Model model(tmp / "model");
  auto device = std::make_unique<FileDevice>(image);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::open(*device, {}, volume), 0);
  auto fs = std::make_unique<Fs>(*volume);

  // The list must not be empty, as the size is the divisor. The branches below see to that:
  // without files only the create branch runs, and the list of folders has at least the root.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Letters only, so written data never looks like the zeros that must fill a gap.
  auto randomData = [&](std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  // Carries the extras of a file, or of everything below a folder, to the new path. Renaming "Dir"
  // to "x/dir" turns "Dir/a.txt" into "x/dir/a.txt". The slash in the prefix keeps a sibling such
  // as "Dir2" out, and the separate map keeps moved entries from being visited again.
  auto renameExtras = [&](const std::string& from, const std::string& to) {
    std::map<std::string, Extra> moved;
    for (auto it = model.extra.begin(); it != model.extra.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = model.extra.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, e] : moved) model.extra[path] = e;
  };

  // A full volume may refuse growth; only then is ENOSPC right.
  auto roomFor = [&](std::uint64_t growth) {
    struct statvfs st;
    EXPECT_EQ(volume->statfs(st), 0);
    // Keeps one block in reserve for rounding. With 10 free blocks of 2048 bytes, a growth of
    // 18432 still counts as fitting and 18433 does not.
    return growth + st.f_bsize <= st.f_bfree * st.f_bsize;
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Returns the lookups of the previous step, so no inode stays held from one step to the next.
    fs->forgetAll();
    const auto dirs = model.all(true);
    const auto files = model.all(false);
    const int op = static_cast<int>(rng() % 11);
    // The other branches mostly need a file to work on, so an empty tree always leads here.
    if (op <= 1 || files.empty()) {  // create a file or a folder
      const std::string dir = pick(dirs);
      const std::string name = pick(kNames);
      const std::string path = join(dir, name);
      // The limit on the path length keeps folders from nesting without end; beyond it a file is
      // created instead.
      const bool folder = op == 1 && dir.size() < 60;
      const int rc = folder ? fs->mkdir(path) : fs->writeFile(path, "");
      // The model is still unchanged here, so this tells whether the name was taken before the
      // engine's call, in whatever case.
      if (!model.existing(dir, name).empty()) {
        ASSERT_EQ(rc, -EEXIST) << path;
      } else {
        ASSERT_EQ(rc, 0) << path;
        if (folder) {
          fsys::create_directory(model.host(path));
        } else {
          writeHostFile(model.host(path), "");
          model.extra[path] = {};
        }
      }
    } else if (op <= 3) {  // write at an offset
      const std::string path = pick(files);
      const std::size_t size = fsys::file_size(model.host(path));
      // May lie up to 2999 bytes past the end, which leaves a gap that has to read as zeros.
      const std::size_t offset = rng() % (size + 3000);
      std::string data = randomData(rng() % 4 == 0 ? rng() % 70000 : rng() % 900 + 1);
      std::size_t written = 0;
      const int rc = volume->write(fs->ino(path), offset, bytes(data), written);
      // Growth is the part beyond the old end: 300 bytes at offset 900 of a 1000-byte file grow it
      // by 200. The model stays as it was, so the next comparison also requires that the refused
      // write changed nothing.
      if (rc == -ENOSPC && !roomFor(offset + data.size() - std::min(size, offset + data.size()))) continue;
      ASSERT_EQ(rc, 0) << path;
      if (written < data.size()) {
        // Short only when the volume filled up: the part that was taken is the file's.
        struct statvfs st;
        ASSERT_EQ(volume->statfs(st), 0);
        ASSERT_EQ(st.f_bfree, 0u) << path << ": a short write with room left";
        data.resize(written);
      }
      std::string content = readFile(model.host(path));
      // Builds the gap: the resize fills with zeros up to the new end, then the data replaces its
      // own part.
      if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
      content.replace(offset, data.size(), data);
      writeHostFile(model.host(path), content);
      // A write sets the archive bit again and replaces any explicit time with one the test cannot
      // predict.
      model.extra[path].attributes |= kAttrArchive;
      model.extra[path].modified.reset();
    } else if (op == 4) {  // truncate
      const std::string path = pick(files);
      const std::size_t size = fsys::file_size(model.host(path));
      // Shrinks or grows the file; in growth the host fills with zeros, and the engine must do the
      // same.
      const std::size_t to = rng() % (size + 5000);
      const int rc = volume->truncate(fs->ino(path), to);
      if (rc == -ENOSPC && !roomFor(to - std::min(size, to))) continue;
      ASSERT_EQ(rc, 0) << path;
      fsys::resize_file(model.host(path), to);
      // Truncating to the present size must leave the attributes and the time alone.
      if (to != size) {
        model.extra[path].attributes |= kAttrArchive;
        model.extra[path].modified.reset();
      }
    } else if (op <= 6) {  // rename a file or a folder, maybe across folders, maybe over another
      // Without a folder besides the root, op 6 renames a file as op 5 does.
      const bool folder = op == 6 && dirs.size() > 1;
      const std::string from = folder ? pick({dirs.begin() + 1, dirs.end()}) : pick(files);
      const std::string toDir = pick(dirs);
      const std::string name = pick(kNames);
      const std::string to = join(toDir, name);
      // May be the source itself, when only the case of its name changes. That is no clash, which
      // is why clashPath is compared with from below.
      const std::string clash = model.existing(toDir, name);
      const std::string clashPath = join(toDir, clash);
      int expected = 0;
      // A folder cannot move into itself or below itself, and this takes precedence over whatever
      // sits at the target.
      if (folder && (toDir == from || toDir.starts_with(from + "/"))) {
        expected = -EINVAL;
      } else if (!clash.empty() && clashPath != from) {
        const bool clashIsDir = fsys::is_directory(model.host(clashPath));
        // A mismatch of kinds is reported before a folder that is not empty, so the order of these
        // tests fixes the expected code.
        if (folder && !clashIsDir)
          expected = -ENOTDIR;
        else if (!folder && clashIsDir)
          expected = -EISDIR;
        else if (clashIsDir && !fsys::is_empty(model.host(clashPath)))
          expected = -ENOTEMPTY;
      }
      ASSERT_EQ(fs->rename(from, to), expected) << from << " -> " << to;
      // Renaming to the very same path succeeds and changes nothing, so the model is left alone.
      if (expected == 0 && from != to) {
        if (!clash.empty() && clashPath != from) {
          // The replaced entry may be spelled in another case, and the host would then keep both
          // "B.TXT" and "b.txt". A replaced folder is empty at this point, so it has no extras
          // below it.
          fsys::remove(model.host(clashPath));
          model.extra.erase(clashPath);
        }
        fsys::rename(model.host(from), model.host(to));
        renameExtras(from, to);
      }
    } else if (op == 7) {  // remove a folder
      // Only the root is left, and that cannot be removed.
      if (dirs.size() < 2) continue;
      const std::string path = pick({dirs.begin() + 1, dirs.end()});
      const bool empty = fsys::is_empty(model.host(path));
      ASSERT_EQ(fs->rmdir(path), empty ? 0 : -ENOTEMPTY) << path;
      if (empty) fsys::remove(model.host(path));
    } else if (op == 8) {  // unlink
      const std::string path = pick(files);
      ASSERT_EQ(fs->unlink(path), 0) << path;
      fsys::remove(model.host(path));
      model.extra.erase(path);
    } else if (op == 9) {  // set the modification time
      const std::string path = pick(files);
      // Days stop at 28 so that the date exists in every month.
      const timespec when{localTime(1990 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 12),
                                    1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                                    static_cast<int>(rng() % 60), static_cast<int>(rng() % 60))};
      ASSERT_EQ(volume->setTimes(fs->ino(path), &when, nullptr), 0) << path;
      // The engine must round an odd second down to FAT's two-second step: 1001 becomes 1000.
      model.extra[path].modified = when.tv_sec - (when.tv_sec % 2 != 0 ? 1 : 0);
      const timespec times[2] = {{0, UTIME_OMIT}, when};
      ::utimensat(AT_FDCWD, model.host(path).c_str(), times, 0);
    } else {  // set attributes
      const std::string path = pick(files);
      // The mask confines the random value to these four bits, so the directory and label bits are
      // never requested.
      const auto attributes =
          static_cast<std::uint8_t>(rng() % 0x40 & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
      ASSERT_EQ(volume->setAttributes(fs->ino(path), attributes), 0) << path;
      // Replaces the whole set, so the archive bit can go away here until the next write or change
      // of size brings it back.
      model.extra[path].attributes = attributes;
    }
    compareTrees(*volume, *fs, model, "");
    // compareTrees ends only itself on a failure. Stopping at the first difference keeps the
    // reported step the one that caused it.
    if (HasFatalFailure()) return;
  }

  ASSERT_EQ(volume->syncAll(), 0);
  // Torn down from the user to the used: fs refers to the volume, and the volume to the device.
  fs.reset();
  volume.reset();
  device.reset();
  const auto fsck = run("fsck.fat -n " + quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // A fresh device and volume start without anything cached by the old ones, so this comparison
  // sees only what reached the image, attributes and times included.
  device = std::make_unique<FileDevice>(image);
  ASSERT_EQ(Volume::open(*device, {}, volume), 0);
  fs = std::make_unique<Fs>(*volume);
  compareTrees(*volume, *fs, model, "");
}

INSTANTIATE_TEST_SUITE_P(FatTypes, ModelTest, ::testing::Values(12, 16, 32));

}  // namespace
}  // namespace quor::fat::test
