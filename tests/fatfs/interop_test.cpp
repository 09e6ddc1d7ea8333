// Trees written through the engine read back by mtools and checked by fsck.fat, and the reverse.
#include <sys/stat.h>

#include <random>
#include <set>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

// One parameter set of EngineToTools. makeImage takes both values, and the suite at the end pairs
// each FAT type with each maker.
struct Layout {
  int fatType;
  Maker maker;
};

// The same size and seed give the same bytes on every call, so expected contents can be rebuilt
// instead of stored. A longer run starts with the bytes of a shorter one of the same seed, which
// is why the files get different seeds: swapped contents then show up.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class EngineToTools : public ::testing::TestWithParam<Layout> {};

// One expected file of the tree: where mtools finds it, what it holds, which bits it carries.
struct Expected {
  // Relative to the volume's root, without a leading slash. The same string serves as the engine
  // path, as the path below the mcopy output folder and as the text after "::/" in mattrib's
  // lines.
  std::string path;
  std::string data;
  std::string attributes;  // mattrib's letters, e.g. "A", "AH", "R"
};

// Builds the tree through the engine, closes the volume, then lets fsck.fat, mcopy, mdir and
// mattrib each judge the image on their own.
TEST_P(EngineToTools, TreeReadsBackIdenticallyAndChecksClean) {
  const Layout layout = GetParam();
  TempDir tmp;
  const std::string image = tmp / "vol.img";
  makeImage(image, layout.fatType, layout.maker);
  // An ASSERT inside makeImage returns only from makeImage, so the caller has to stop by itself
  // when no image was made.
  if (HasFatalFailure()) return;

  // The FAT12 images are only 4 MiB (mkfs.fat) or 2 MiB (formatter), so the big file shrinks to 1
  // MiB there. The extra 17 bytes make the file end inside a sector, so its exact length has to
  // survive as well.
  const std::string big = pattern((layout.fatType == 12 ? 1 : 3) * 1024 * 1024 + 17, 1);
  const std::string deep = pattern(300000, 2);
  // This is the final state, after the renames and attribute changes below. Each entry carries A,
  // so a file that gets other attributes must be given the archive bit too.
  std::vector<Expected> expected = {
      {"f1.bin", "x", "AH"},
      {"README.TXT", pattern(100, 3), "AR"},
      {"Readme.md", "", "ASH"},
      {"a long file name.text", pattern(5000, 4), "A"},
      {"Ünïcødé файл.txt", pattern(4096 * 3 + 1, 5), "A"},
      {"star ★ name.txt", "twinkle", "A"},
      {"longfilename1.txt", "1", "A"},
      {"longfilename2.txt", "2", "A"},
      {"longfilename3.txt", "3", "A"},
      {"big.bin", big, "A"},
      {"Docs/Deep/a/b/c/d/e/f/g/deep.dat", deep, "A"},
      {"Docs/new name.txt", "renamed", "A"},
      {"Docs/moved/inner.txt", "inside a moved folder", "A"},
  };
  // FAT keeps modification times in steps of two seconds; the even 56 survives the round trip
  // exactly.
  const timespec bigTime = localTime(2023, 7, 14, 12, 34, 56);
  {
    // The block ends the engine's use of the image before the tools open it. Destruction runs
    // backwards: fs refers to the volume, and the volume uses the device, so the device must be
    // declared first.
    FileDevice device(image);
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::open(device, {}, volume), 0);
    EXPECT_EQ(volume->label(), "QUORTEST");
    Fs fs(*volume);
    // Fs::mkdir creates one level and looks its parent up, so parents stand before their children.
    for (const char* dir :
         {"Docs", "Docs/Deep", "Docs/Deep/a", "Docs/Deep/a/b", "Docs/Deep/a/b/c", "Docs/Deep/a/b/c/d",
          "Docs/Deep/a/b/c/d/e", "Docs/Deep/a/b/c/d/e/f", "Docs/Deep/a/b/c/d/e/f/g", "moveme", "gonedir"}) {
      ASSERT_EQ(fs.mkdir(dir), 0) << dir;
    }
    for (const auto& e : expected) {
      // These two paths come into being through the renames below, not by a direct write.
      if (e.path.starts_with("Docs/new") || e.path.starts_with("Docs/moved")) continue;
      ASSERT_EQ(fs.writeFile(e.path, e.data), 0) << e.path;
    }
    ASSERT_EQ(fs.writeFile("old name.txt", "renamed"), 0);
    ASSERT_EQ(fs.rename("old name.txt", "Docs/new name.txt"), 0);
    ASSERT_EQ(fs.writeFile("moveme/inner.txt", "inside a moved folder"), 0);
    // Moves a folder with its contents to another parent, which on FAT also means that its ".."
    // entry must point to the new parent.
    ASSERT_EQ(fs.rename("moveme", "Docs/moved"), 0);
    // Fills clusters and gives them back. A name that outlived its deletion would turn up as an
    // extra file in the comparison of seen and wanted.
    ASSERT_EQ(fs.writeFile("gone.txt", pattern(70000, 9)), 0);
    ASSERT_EQ(fs.unlink("gone.txt"), 0);
    ASSERT_EQ(fs.rmdir("gonedir"), 0);

    ASSERT_EQ(volume->setAttributes(fs.ino("f1.bin"), kAttrArchive | kAttrHidden), 0);
    ASSERT_EQ(volume->setAttributes(fs.ino("README.TXT"), kAttrArchive | kAttrReadOnly), 0);
    ASSERT_EQ(volume->setAttributes(fs.ino("Readme.md"), kAttrArchive | kAttrSystem | kAttrHidden), 0);
    // Set after the file's data is written, since a later write would bring its own modification
    // time.
    ASSERT_EQ(volume->setTimes(fs.ino("big.bin"), &bigTime, &bigTime), 0);
    ASSERT_EQ(volume->syncAll(), 0);
  }

  // With -n fsck.fat only checks and leaves the image as it is, so the tools below still see what
  // the engine wrote.
  const auto fsck = run("fsck.fat -n " + quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;

  const std::string out = tmp / "out";
  std::filesystem::create_directory(out);
  // -s copies the whole tree and -m keeps the modification times, which the st_mtime check below
  // depends on.
  const auto copy = run("mcopy -s -m -n -i " + quote(image) + " ::/ " + quote(out));
  ASSERT_EQ(copy.status, 0) << copy.output;
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    // Folders are not collected; they count only through the paths of the files below them.
    if (entry.is_regular_file()) seen.insert(std::filesystem::relative(entry.path(), out).string());
  }
  std::set<std::string> wanted;
  for (const auto& e : expected) wanted.insert(e.path);
  EXPECT_EQ(seen, wanted);
  for (const auto& e : expected) {
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of
    // binary data.
    EXPECT_TRUE(readFile(out + "/" + e.path) == e.data) << e.path;
  }
  struct stat st {};
  ASSERT_EQ(::stat((out + "/big.bin").c_str(), &st), 0);
  // FAT stores local time without a zone, so this holds because the engine, mcopy and localTime
  // all work in the same time zone.
  EXPECT_EQ(st.st_mtime, bigTime.tv_sec);

  // Short names as FAT derives them: no tail for names that fit 8.3, ~n for collisions.
  const auto dir = run("mdir -i " + quote(image) + " ::/");
  ASSERT_EQ(dir.status, 0) << dir.output;
  // The three longfilename names share their first six characters and were created in order, so
  // their tails run from ~1 to ~3. mdir prints the base and the extension as separate columns,
  // hence the blank instead of a dot.
  EXPECT_NE(dir.output.find("LONGFI~1 TXT"), std::string::npos) << dir.output;
  EXPECT_NE(dir.output.find("LONGFI~3 TXT"), std::string::npos) << dir.output;
  // f1.bin fits 8.3 once it is in upper case, so it must not get a tail.
  EXPECT_EQ(dir.output.find("F1~"), std::string::npos) << dir.output;
  EXPECT_NE(dir.output.find("QUORTEST"), std::string::npos) << dir.output;

  const auto attrib = run("mattrib -/ -i " + quote(image) + " ::/");
  ASSERT_EQ(attrib.status, 0) << attrib.output;
  for (const auto& e : expected) {
    // mattrib prints the four letters in the columns A, S, H, R, then the path.
    std::string letters = "    ";
    // Each letter has a fixed slot, so the order of the letters in Expected does not matter.
    if (e.attributes.find('A') != std::string::npos) letters[0] = 'A';
    if (e.attributes.find('S') != std::string::npos) letters[1] = 'S';
    if (e.attributes.find('H') != std::string::npos) letters[2] = 'H';
    if (e.attributes.find('R') != std::string::npos) letters[3] = 'R';
    bool found = false;
    std::istringstream lines(attrib.output);
    for (std::string line; std::getline(lines, line);) {
      // The "::/" in front anchors the match at the root: "::/big.bin" cannot match a file of that
      // name in a subfolder.
      if (line.ends_with("::/" + e.path)) {
        found = true;
        // Blanks are dropped on both sides, so the width of mattrib's columns does not matter,
        // only the letters and their order. For README.TXT both sides become "AR".
        std::string columns;
        for (char c : line.substr(0, line.find("::/"))) {
          if (c != ' ') columns += c;
        }
        std::string want;
        for (char c : letters) {
          if (c != ' ') want += c;
        }
        EXPECT_EQ(columns, want) << line;
      }
    }
    // Without this, a file that mattrib does not list would pass unnoticed.
    EXPECT_TRUE(found) << e.path << "\n" << attrib.output;
  }
}

// The parameter is the FAT type alone, as the images here all come from mkfs.fat.
class ToolsToEngine : public ::testing::TestWithParam<int> {};

// Walks a folder of the engine into path -> attributes, reading every file.
void walk(Volume& volume, Fs& fs, const std::string& dir, std::map<std::string, Attr>& attrs,
          std::map<std::string, std::string>& contents) {
  for (const auto& [name, attr] : fs.list(dir)) {
    const std::string path = dir.empty() ? name : dir + "/" + name;
    Attr held;
    // resolve fills in only the number; getattr then supplies the rest. The size is thus read by a
    // second route and must agree with what the folder listing gave.
    ASSERT_EQ(fs.resolve(path, held.ino), 0) << path;
    ASSERT_EQ(volume.getattr(held.ino, held), 0);
    EXPECT_EQ(held.size, attr.size) << path;
    attrs[path] = held;
    if (held.directory) {
      walk(volume, fs, path, attrs, contents);
    } else {
      contents[path] = fs.readFile(path);
    }
  }
}

TEST_P(ToolsToEngine, TreeWrittenByMtoolsReadsBackIdentically) {
  const int fatType = GetParam();
  TempDir tmp;
  const std::string image = tmp / "vol.img";
  makeImage(image, fatType, Maker::Mkfs);
  if (HasFatalFailure()) return;
  const std::string src = tmp / "src";
  std::map<std::string, std::string> files = {
      {"f1.bin", "x"},
      {"README.TXT", pattern(100, 3)},
      {"Readme.md", ""},
      {"long file name here.txt", pattern(200000, 4)},
      {"Ünïcødé файл.txt", pattern(4097, 5)},
      {"longfilename1.txt", "1"},
      {"longfilename2.txt", "2"},
      {"sub/deeper/deepest/leaf.dat", pattern(70000, 6)},
      {"sub/deeper/MixedCase.Txt", "m"},
  };
  // Also decides further down which of the engine's entries have to be folders.
  std::set<std::string> dirs = {"sub", "sub/deeper", "sub/deeper/deepest"};
  const timespec when = localTime(2024, 12, 14, 9, 8, 6);
  for (const auto& d : dirs) std::filesystem::create_directories(src + "/" + d);
  for (const auto& [path, data] : files) {
    writeHostFile(src + "/" + path, data);
    // Access and modification time, in that order. They are set after the data is written, because
    // writing would move the modification time again.
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + path).c_str(), times, 0), 0);
  }
  const std::string img = quote(image);
  // A failed ASSERT leaves only the lambda, so the failure is recorded and the next command still
  // runs.
  auto mtools = [&](const std::string& command) {
    const auto r = run(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  };
  // The cd lets * expand to the top-level names, so the tree lands in the volume's root and not
  // below a folder "src".
  mtools("cd " + quote(src) + " && mcopy -s -m -i " + img + " * ::/");
  mtools("mattrib -i " + img + " +h ::/f1.bin");
  mtools("mattrib -i " + img + " +r ::/README.TXT");
  mtools("mattrib -i " + img + " +s +h ::/sub/deeper/MixedCase.Txt");

  // Opened read-only; the -EROFS check at the end depends on it.
  FileDevice device(image, false);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::open(device, {}, volume), 0);
  EXPECT_EQ(volume->label(), "QUORTEST");
  Fs fs(*volume);
  std::map<std::string, Attr> attrs;
  std::map<std::string, std::string> contents;
  walk(*volume, fs, "", attrs, contents);
  std::set<std::string> names, wantedNames;
  // Collected before the next loop, where contents[path] would insert an empty entry for a missing
  // file and hide its absence.
  for (const auto& [path, data] : contents) names.insert(path);
  for (const auto& [path, data] : files) {
    wantedNames.insert(path);
    EXPECT_TRUE(contents[path] == data) << path;
  }
  EXPECT_EQ(names, wantedNames);
  for (const auto& [path, attr] : attrs) {
    EXPECT_EQ(attr.directory, dirs.count(path) == 1) << path;
    if (attr.directory) continue;
    EXPECT_EQ(attr.modified.tv_sec, when.tv_sec) << path;
    EXPECT_EQ(attr.size, files[path].size()) << path;
  }
  // The archive bit is left out, so the checks hold whether or not the tools set it.
  constexpr std::uint8_t kShown = kAttrHidden | kAttrSystem | kAttrReadOnly;
  EXPECT_EQ(attrs["f1.bin"].attributes & kShown, kAttrHidden);
  EXPECT_EQ(attrs["README.TXT"].attributes & kShown, kAttrReadOnly);
  // The read-only attribute must also appear in the mode, as a file without write permission for
  // anyone.
  EXPECT_EQ(attrs["README.TXT"].mode & 0222, 0u);
  EXPECT_EQ(attrs["sub/deeper/MixedCase.Txt"].attributes & kShown, kAttrHidden | kAttrSystem);
  EXPECT_EQ(attrs["Readme.md"].attributes & kShown, 0);
  // Lookups find a name in any case and by its short form.
  Ino ino;
  EXPECT_EQ(fs.resolve("LONG FILE NAME HERE.TXT", ino), 0);
  // Several names start with LONGFI, so only the existence of the short form is checked, not which
  // file owns it.
  EXPECT_EQ(fs.resolve("LONGFI~1.TXT", ino), 0);
  EXPECT_EQ(fs.resolve("sub/DEEPER/mixedcase.txt", ino), 0);
  // The label is stored as an entry of the root folder, yet it must not be found as a file.
  EXPECT_EQ(fs.resolve("QUORTEST", ino), -ENOENT);
  // The volume is read-only: nothing may change it.
  Attr a;
  EXPECT_EQ(volume->create(kRootIno, "new.txt", 0644, a), -EROFS);
}

INSTANTIATE_TEST_SUITE_P(FatTypes, ToolsToEngine, ::testing::Values(12, 16, 32));

INSTANTIATE_TEST_SUITE_P(Layouts, EngineToTools,
                         ::testing::Values(Layout{12, Maker::Mkfs}, Layout{16, Maker::Mkfs}, Layout{32, Maker::Mkfs},
                                           Layout{12, Maker::Formatter}, Layout{16, Maker::Formatter},
                                           Layout{32, Maker::Formatter}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the dot in "mkfs.fat" rules out makerName's text itself. Its first
                           // letter picks the word, giving names such as Mkfs12 and Formatter32.
                           return std::string(makerName(info.param.maker)[0] == 'm' ? "Mkfs" : "Formatter") +
                                  std::to_string(info.param.fatType);
                         });

}  // namespace
}  // namespace quor::fat::test
