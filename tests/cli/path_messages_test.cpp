// Failures told with the path they are about, and what on the way to it is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/path_messages.h"

namespace {

namespace fs = std::filesystem;
using quor::cli::pathFailure;

constexpr char kNotFound[] = "The system cannot find the file specified.\r\n";

class PathMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-cli-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "folder");
    fs::create_directories(root_ / "dosdevices" / "S:");
    std::ofstream(root_ / "plain.bin") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& name) const { return (root_ / name).string(); }
  std::string drives() const { return at("dosdevices"); }

  fs::path root_;
};

TEST_F(PathMessages, NameTheSubjectAndWhatIsMissingOnTheWay) {
  const struct {
    std::string shown, local, text, expected;
  } cases[] = {
      // The file itself is missing: the subject says it all.
      {at("missing.vol"), at("missing.vol"), kNotFound,
       at("missing.vol") + ": The system cannot find the file specified."},
      // A folder on the way is missing: the outermost one is named.
      {at("no/such/x.vol"), at("no/such/x.vol"), "The system cannot find the path specified.\r\n",
       at("no/such/x.vol") + ": The system cannot find the path specified. (the folder " + at("no") +
           " does not exist)"},
      {at("folder"), at("folder"), "Access is denied.\r\n",
       at("folder") + ": Access is denied. (it is a folder, not a file)"},
      {at("plain.bin"), at("plain.bin"), "Not Quorvane Disk", at("plain.bin") + ": Not Quorvane Disk"},
      // A drive path: a drive that does not exist, and a missing file on one that does.
      {"R:\\quorvane.vol", at("dosdevices/R:/quorvane.vol"), kNotFound,
       "R:\\quorvane.vol: The system cannot find the file specified. (there is no drive R:)"},
      {"s:\\quorvane.vol", at("dosdevices/S:/quorvane.vol"), kNotFound,
       "s:\\quorvane.vol: The system cannot find the file specified."},
  };
  for (const auto& c : cases) EXPECT_EQ(pathFailure(c.shown, c.local, c.text, drives()), c.expected) << c.shown;
}

}  // namespace
