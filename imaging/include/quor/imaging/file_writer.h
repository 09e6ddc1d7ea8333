// Where a formatter writes: anything that can be positioned and written in order, such as a
// plain file, a block device or an opened disk of the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::imaging {

class SeekableWriter {
 public:
  virtual ~SeekableWriter() = default;
  // Moves the write position to an absolute byte offset and returns the position reached.
  // Throws QuorError when the target refuses.
  virtual std::uint64_t seek(std::uint64_t offset) = 0;
  // Writes every byte at the current position and moves past them. Throws QuorError.
  virtual void write(const void* data, std::size_t size) = 0;
};

// A plain file or block device, written with pwrite at a position of its own.
class FileWriter : public SeekableWriter {
 public:
  // Opens an existing file or device for writing. Throws QuorError (2 when it is missing).
  explicit FileWriter(const std::string& path);
  // Writes through a descriptor that the caller keeps open and closes.
  explicit FileWriter(int fd) noexcept : fd_(fd), owned_(false) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  std::uint64_t seek(std::uint64_t offset) override;
  void write(const void* data, std::size_t size) override;
  // Writes every byte at an absolute offset without moving the position.
  void writeAt(std::uint64_t offset, const void* data, std::size_t size);
  // Pushes the written data to the medium.
  void flush();
  std::uint64_t size() const;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::uint64_t position_ = 0;
};

}  // namespace quor::imaging
