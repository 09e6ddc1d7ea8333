// An image file as the FAT engine's device, for tests that serve a FAT image without a disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "fatfs/sector_device.h"

namespace quor::mount::test {

// Counts its flushes, so that a test can see an fsync reach the device.
class ImageSectors final : public fat::SectorDevice {
 public:
  ImageSectors(const std::string& path, bool writable) : writable_(writable) {
    fd_ = ::open(path.c_str(), writable ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) sectors_ = static_cast<std::uint64_t>(st.st_size) / 512;
  }
  ~ImageSectors() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t sectorCount() const override { return sectors_; }
  bool writable() const override { return writable_; }
  int read(std::uint64_t first, std::span<std::byte> out) override {
    return pread(fd_, out.data(), out.size(), static_cast<off_t>(first * 512)) == static_cast<ssize_t>(out.size())
               ? 0
               : -EIO;
  }
  int write(std::uint64_t first, std::span<const std::byte> in) override {
    if (!writable_) return -EROFS;
    return pwrite(fd_, in.data(), in.size(), static_cast<off_t>(first * 512)) == static_cast<ssize_t>(in.size()) ? 0
                                                                                                                 : -EIO;
  }
  int flush() override {
    flushes->fetch_add(1);
    return fdatasync(fd_) == 0 ? 0 : -errno;
  }
  std::shared_ptr<std::atomic<int>> flushes = std::make_shared<std::atomic<int>>(0);

 private:
  int fd_ = -1;
  std::uint64_t sectors_ = 0;
  bool writable_;
};

}  // namespace quor::mount::test
