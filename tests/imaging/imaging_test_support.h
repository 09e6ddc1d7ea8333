// Sparse files, byte reads and external checking tools for the imaging tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/shell_support.h"

namespace quor::imaging::test {

// Closing the new, empty file first puts it on disk, since resize_file needs an existing path.
// Bytes gained by the resize read back as zeros.
inline void makeSparseFile(const std::string& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, size);
}

// The result is cut to the bytes really read, so it is shorter than size near the end of the file
// and empty if the file cannot be opened.
inline std::vector<std::uint8_t> readBytes(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Runs a shell command and returns its exit status and merged output.
inline quor::test::CommandResult run(const std::string& command) { return quor::test::runMerged(command); }

// The top byte is widened before its shift, because as a promoted int a value of 0x80 or more
// would reach the sign bit.
inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace quor::imaging::test
