// Byte-range transfers on the sector device: aligned middles as single calls, partial ends merged.
#include "device_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quor::fat {
namespace {

constexpr std::uint64_t kSector = kDeviceSectorSize;

std::span<std::byte> asBytes(std::span<std::uint8_t> s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }
std::span<const std::byte> asBytes(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

int DeviceIo::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!inside(offset, out.size())) return -EIO;
  while (!out.empty()) {
    const std::uint64_t inSector = offset % kSector;
    if (inSector == 0 && out.size() >= kSector) {
      const std::size_t whole = out.size() - out.size() % kSector;
      if (int rc = device_.read(offset / kSector, asBytes(out.first(whole)))) return rc;
      offset += whole;
      out = out.subspan(whole);
      continue;
    }
    std::uint8_t sector[kSector];
    if (int rc = device_.read(offset / kSector, asBytes(std::span<std::uint8_t>(sector)))) return rc;
    const std::size_t n = std::min<std::size_t>(out.size(), kSector - inSector);
    std::memcpy(out.data(), sector + inSector, n);
    offset += n;
    out = out.subspan(n);
  }
  return 0;
}

int DeviceIo::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (!inside(offset, in.size())) return -EIO;
  while (!in.empty()) {
    const std::uint64_t inSector = offset % kSector;
    if (inSector == 0 && in.size() >= kSector) {
      const std::size_t whole = in.size() - in.size() % kSector;
      if (int rc = device_.write(offset / kSector, asBytes(in.first(whole)))) return rc;
      offset += whole;
      in = in.subspan(whole);
      continue;
    }
    std::uint8_t sector[kSector];
    if (int rc = device_.read(offset / kSector, asBytes(std::span<std::uint8_t>(sector)))) return rc;
    const std::size_t n = std::min<std::size_t>(in.size(), kSector - inSector);
    std::memcpy(sector + inSector, in.data(), n);
    if (int rc = device_.write(offset / kSector, asBytes(std::span<const std::uint8_t>(sector)))) {
      return rc;
    }
    offset += n;
    in = in.subspan(n);
  }
  return 0;
}

int DeviceIo::zero(std::uint64_t offset, std::uint64_t length) {
  static const std::vector<std::uint8_t> zeros(1 << 20, 0);
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    if (int rc = write(offset, std::span<const std::uint8_t>(zeros.data(), n))) return rc;
    offset += n;
    length -= n;
  }
  return 0;
}

}  // namespace quor::fat
