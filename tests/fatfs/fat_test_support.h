// Image files, a file-backed sector device, the outside FAT tools and path helpers for the engine tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <set>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fatfs/volume.h"
#include "quor/imaging/fat_formatter.h"
#include "quor/imaging/file_writer.h"
#include "tests/shell_support.h"

namespace quor::fat::test {

using quor::test::CommandResult;
using quor::test::quote;
using quor::test::readFile;
using quor::test::TempDir;

// Runs a shell command in a UTF-8 locale (so mtools converts long names to UTF-8) with merged
// output. mtools' own sanity checks stay on: MTOOLS_SKIP_CHECK is removed.
inline CommandResult run(const std::string& command) {
  return quor::test::runMerged("env -u MTOOLS_SKIP_CHECK LC_ALL=C.UTF-8 sh -c " + quote(command));
}

inline void writeHostFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A plain image file as the volume's sectors; counts the calls so tests can see transfer sizes.
class FileDevice : public SectorDevice {
 public:
  explicit FileDevice(const std::string& path, bool writable = true)
      : fd_(::open(path.c_str(), writable ? O_RDWR : O_RDONLY)), writable_(writable) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    sectors_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END)) / kDeviceSectorSize;
  }
  ~FileDevice() override { ::close(fd_); }
  std::uint64_t sectorCount() const override { return sectors_; }
  bool writable() const override { return writable_; }
  int read(std::uint64_t first, std::span<std::byte> out) override {
    ++reads;
    if (first + out.size() / kDeviceSectorSize > sectors_) return -EIO;
    const auto n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(first * kDeviceSectorSize));
    return n == static_cast<ssize_t>(out.size()) ? 0 : -EIO;
  }
  int write(std::uint64_t first, std::span<const std::byte> in) override {
    ++writes;
    if (!writable_ || first + in.size() / kDeviceSectorSize > sectors_) return -EIO;
    const auto n = ::pwrite(fd_, in.data(), in.size(), static_cast<off_t>(first * kDeviceSectorSize));
    return n == static_cast<ssize_t>(in.size()) ? 0 : -EIO;
  }
  int flush() override {
    ++flushes;
    return 0;  // the image is read back through the same page cache by the tools
  }
  std::uint64_t reads = 0, writes = 0, flushes = 0;

 private:
  int fd_;
  bool writable_;
  std::uint64_t sectors_ = 0;
};

// A fresh seed for randomised tests, or QUOR_FAT_SEED to repeat a run.
inline unsigned testSeed() {
  if (const char* fixed = std::getenv("QUOR_FAT_SEED")) return static_cast<unsigned>(std::stoul(fixed));
  return std::random_device{}();
}

enum class Maker { Mkfs, Formatter };

inline const char* makerName(Maker m) { return m == Maker::Mkfs ? "mkfs.fat" : "FatFormatter"; }

// An empty volume of the given FAT type, made by mkfs.fat or by the product's own formatter.
inline void makeImage(const std::string& path, int fatType, Maker maker) {
  if (maker == Maker::Mkfs) {
    const char* sizeK = fatType == 12 ? "4096" : fatType == 16 ? "32768" : "40960";
    const std::string extra = fatType == 32 ? " -s 1" : "";
    const auto r =
        run("mkfs.fat -C -F " + std::to_string(fatType) + extra + " -n QUORTEST " + quote(path) + " " + sizeK);
    ASSERT_EQ(r.status, 0) << r.output;
    return;
  }
  const std::uint64_t size = fatType == 12 ? (2u << 20) : fatType == 16 ? (32u << 20) : (1u << 30);
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, size);
  imaging::FatFormatter formatter;
  formatter.setup(size, u"QUORTEST");
  ASSERT_EQ(formatter.fatType(), static_cast<std::uint32_t>(fatType));
  imaging::FileWriter writer(path);
  formatter.format(writer, 0, true);
}

inline timespec localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return timespec{::mktime(&t), 0};
}

inline std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Path-based access to a volume for tests; every lookup it makes is kept.
class Fs {
 public:
  explicit Fs(Volume& v) : v_(v) {}

  // 0 and the number, or -errno.
  int resolve(const std::string& path, Ino& ino) {
    ino = kRootIno;
    std::size_t at = 0;
    while (at < path.size()) {
      std::size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      if (slash > at) {
        Attr a;
        if (int rc = v_.lookup(ino, path.substr(at, slash - at), a)) return rc;
        ino = a.ino;
        held_.push_back(ino);
      }
      at = slash + 1;
    }
    return 0;
  }
  Ino ino(const std::string& path) {
    Ino i = 0;
    const int rc = resolve(path, i);
    EXPECT_EQ(rc, 0) << path;
    return i;
  }
  static std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }
  int mkdir(const std::string& path) {
    const auto [dir, name] = split(path);
    Attr a;
    const int rc = v_.mkdir(ino(dir), name, 0755, a);
    if (rc == 0) held_.push_back(a.ino);
    return rc;
  }
  int writeFile(const std::string& path, const std::string& data) {
    const auto [dir, name] = split(path);
    Attr a;
    if (int rc = v_.create(ino(dir), name, 0644, a)) return rc;
    held_.push_back(a.ino);
    return v_.write(a.ino, 0, bytes(data));
  }
  std::string readFile(const std::string& path) {
    const Ino i = ino(path);
    Attr a;
    EXPECT_EQ(v_.getattr(i, a), 0);
    std::string out(a.size, '\0');
    std::size_t got = 0;
    EXPECT_EQ(v_.read(i, 0, {reinterpret_cast<std::byte*>(out.data()), out.size()}, got), 0);
    EXPECT_EQ(got, a.size);
    return out;
  }
  int unlink(const std::string& path) {
    const auto [dir, name] = split(path);
    return v_.unlink(ino(dir), name);
  }
  int rmdir(const std::string& path) {
    const auto [dir, name] = split(path);
    return v_.rmdir(ino(dir), name);
  }
  int rename(const std::string& from, const std::string& to, unsigned flags = 0) {
    const auto [fromDir, fromName] = split(from);
    const auto [toDir, toName] = split(to);
    return v_.rename(ino(fromDir), fromName, ino(toDir), toName, flags);
  }
  // Gives back every lookup made so far, as the kernel does when it drops its caches.
  void forgetAll() {
    for (Ino i : held_) v_.forget(i, 1);
    held_.clear();
  }
  std::map<std::string, Attr> list(const std::string& path) {
    std::map<std::string, Attr> out;
    EXPECT_EQ(v_.readdir(ino(path), 0,
                         [&](std::string_view name, const Attr& a, std::uint64_t) {
                           if (name != "." && name != "..") out.emplace(std::string(name), a);
                           return true;
                         }),
              0);
    return out;
  }

 private:
  Volume& v_;
  std::vector<Ino> held_;
};

}  // namespace quor::fat::test
