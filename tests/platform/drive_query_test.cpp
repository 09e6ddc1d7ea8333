// Drive descriptions (type, label, file system, space) asked of a real driver host, whose mount
// manager has static letters made from folders and image files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../client/real_host.h"
#include "protocol/wire.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/registry.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

using client::test::RealHost;

struct StaticDrive {
  char letter;
  std::uint32_t type;
  std::string label;  // written to the store; empty: the image's own label counts
  std::string image;  // file name below the scratch folder; empty: no device
};

// Defines a static letter in the machine store and waits until the host links it.
std::filesystem::path defineDrive(const StaticDrive& d) {
  const std::filesystem::path folder = RealHost::instance().scratch() / (std::string("root-") + d.letter);
  std::filesystem::create_directories(folder);
  RegistryHandle key;
  std::u16string subkey = u"System\\StaticDrives\\";
  subkey.push_back(static_cast<char16_t>(d.letter));
  EXPECT_EQ(registryCreateKey(RegistryRoot::LocalMachine, subkey, key), 0);
  const auto setText = [&](const char16_t* name, const std::string& value) {
    const std::u16string text = utf8ToUtf16(value);
    EXPECT_EQ(registrySetValue(key, name, REG_SZ, text.c_str(), static_cast<std::uint32_t>((text.size() + 1) * 2)), 0);
  };
  EXPECT_EQ(registrySetValue(key, u"Type", REG_DWORD, &d.type, 4), 0);
  setText(u"Root", folder.string());
  if (!d.label.empty()) setText(u"Label", d.label);
  if (!d.image.empty()) setText(u"Device", (RealHost::instance().scratch() / d.image).string());
  const std::string link = std::string("\\??\\") + d.letter + ":";
  for (int i = 0; i < 200; ++i) {
    std::string target;
    if (DeviceHandle::querySymbolicLink(link, &target) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return folder;
}

// A FAT image whose boot sector carries `label`.
void makeFatImage(const std::string& name, const std::string& label) {
  const auto path = RealHost::instance().makeFile(name, 1 << 20);
  const std::string command = "mkfs.fat -n " + label + " '" + path.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// A letter that no drive has.
char unusedLetter() {
  std::vector<DriveDescription> drives;
  EXPECT_EQ(DeviceHandle::listDrives(&drives), 0);
  for (char c = 'Z'; c >= 'A'; --c) {
    bool used = false;
    for (const auto& d : drives) used = used || d.letter == c;
    if (!used) return c;
  }
  return 0;
}

TEST(DriveQueryTest, StaticDrivesAreDescribedByTypeLabelFileSystemAndSpace) {
  makeFatImage("stick.img", "STICKLABEL");
  struct Case {
    StaticDrive drive;
    std::string label;
    std::string fileSystem;
  };
  const std::vector<Case> cases = {
      {{'R', 2, "", "stick.img"}, "STICKLABEL", "FAT12"},                  // label from the image's boot sector
      {{'S', 5, "Ferienfotos \xC3\x9C", ""}, "Ferienfotos \xC3\x9C", ""},  // label from the store, no device
      {{'T', 3, "Archiv", "stick.img"}, "Archiv", "FAT12"},                // the store's label wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.drive.letter));
    const auto folder = defineDrive(c.drive);
    // Lower case names the same drive.
    for (char asked : {c.drive.letter, static_cast<char>(c.drive.letter + 32)}) {
      DriveDescription d;
      ASSERT_EQ(DeviceHandle::queryDrive(asked, &d), 0);
      EXPECT_EQ(d.letter, c.drive.letter);
      EXPECT_EQ(d.driveType, c.drive.type);
      EXPECT_EQ(d.label, c.label);
      EXPECT_EQ(d.fileSystem, c.fileSystem);
      EXPECT_EQ(d.rootPath, folder.string());
      EXPECT_GT(d.totalBytes, 0u);
      EXPECT_LE(d.freeBytes, d.totalBytes);
    }
  }

  std::vector<DriveDescription> all;
  ASSERT_EQ(DeviceHandle::listDrives(&all), 0);
  std::string letters;
  for (const auto& d : all) letters.push_back(d.letter);
  EXPECT_TRUE(std::is_sorted(letters.begin(), letters.end())) << letters;
  for (const Case& c : cases) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.letter == c.drive.letter; });
    ASSERT_NE(it, all.end()) << letters;
    EXPECT_EQ(it->label, c.label);
    EXPECT_EQ(it->driveType, c.drive.type);
  }
}

TEST(DriveQueryTest, LettersThatNameNoDriveFail) {
  RealHost::instance();
  const char unused = unusedLetter();
  ASSERT_NE(unused, 0);
  struct Case {
    char letter;
    std::int32_t error;
  };
  for (const Case& c : std::vector<Case>{{unused, ERROR_FILE_NOT_FOUND},
                                         {static_cast<char>(unused + 32), ERROR_FILE_NOT_FOUND},
                                         {'1', ERROR_INVALID_NAME},
                                         {':', ERROR_INVALID_NAME},
                                         {'\0', ERROR_INVALID_NAME}}) {
    DriveDescription d;
    d.label = "untouched";
    EXPECT_EQ(DeviceHandle::queryDrive(c.letter, &d), c.error) << static_cast<int>(c.letter);
    EXPECT_EQ(d.label, "untouched");
  }
  // Without a host there are no drives at all.
  DriveDescription d;
  EXPECT_EQ(DeviceHandle::queryDrive(RealHost::instance().root().string() + "/nohost.sock", 'C', &d),
            ERROR_FILE_NOT_FOUND);
  std::vector<DriveDescription> none;
  EXPECT_EQ(DeviceHandle::listDrives(RealHost::instance().root().string() + "/nohost.sock", &none),
            ERROR_FILE_NOT_FOUND);
}

// Raw messages on the host's socket: the answer's status, or nullopt when the host hung up.
class RawConnection {
 public:
  RawConnection() {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (RealHost::instance().root() / "run" / wire::kSocketName).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  std::optional<wire::Completion> ask(std::uint64_t id, const std::vector<std::uint8_t>& payload) {
    for (const auto& datagram : wire::fragment(wire::Type::QueryDrive, id, payload)) {
      if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    wire::Reassembler reassembler;
    for (;;) {
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !reassembler.add({buffer.data(), static_cast<std::size_t>(n)})) return std::nullopt;
      if (auto message = reassembler.take()) {
        if (message->requestId != id) return std::nullopt;
        return wire::decodeCompletion(message->payload);
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(DriveQueryTest, TheHostAnswersStatusesOfTheNamespaceAndDropsOversizedQueries) {
  RealHost::instance();
  const char unused = unusedLetter();
  RawConnection connection;
  ASSERT_TRUE(connection.connected());
  // No Open is needed; several queries share one connection.
  auto missing = connection.ask(1, {static_cast<std::uint8_t>(unused)});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 0xC0000034u);  // STATUS_OBJECT_NAME_NOT_FOUND
  EXPECT_TRUE(missing->data.empty());
  auto invalid = connection.ask(2, {0});
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->status, 0xC0000033u);  // STATUS_OBJECT_NAME_INVALID
  auto all = connection.ask(3, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->status, 0u);
  // "C:" is not a letter: two bytes end the connection.
  EXPECT_FALSE(connection.ask(4, {'C', ':'}).has_value());
  EXPECT_FALSE(connection.ask(5, {}).has_value());
}

}  // namespace
}  // namespace quor::platform
