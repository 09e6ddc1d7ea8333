#include "driver/volume/volume_header.h"

#include <algorithm>
#include <cstring>

#include "crypto/wipe.h"
#include "crypto/md5.h"
#include "base/byte_order.h"

namespace quor::volume {

namespace {

constexpr std::size_t kHalf = kHeaderSize / 2;
constexpr int kPassPairs = 50;

inline std::uint8_t mix(std::uint8_t prev, std::uint8_t next, std::uint8_t self) noexcept {
  return static_cast<std::uint8_t>(kScrambleM1 * prev + kScrambleM2 * next + kScrambleM3 * self + kScrambleC);
}

// x[i] ^= f(y[i-1], y[i+1], y[i]) with cyclic indexes. Only x changes and f reads only y, so the
// pass undoes itself.
void pass(std::uint8_t* x, const std::uint8_t* y) noexcept {
  x[0] ^= mix(y[kHalf - 1], y[1], y[0]);
  for (std::size_t i = 1; i + 1 < kHalf; ++i) x[i] ^= mix(y[i - 1], y[i + 1], y[i]);
  x[kHalf - 1] ^= mix(y[kHalf - 2], y[0], y[kHalf - 1]);
}

}  // namespace

void scrambleHeader(HeaderBytes block) noexcept {
  std::uint8_t* a = block.data();
  std::uint8_t* b = block.data() + kHalf;
  pass(b, a);
  for (int k = 0; k < kPassPairs; ++k) {
    pass(a, b);
    pass(b, a);
  }
}

namespace {

void headerDigest(ConstHeaderBytes header, std::uint8_t out[VolumeHeader::kDigestSize]) noexcept {
  constexpr std::size_t d = VolumeHeader::kDigestOffset;
  constexpr std::uint8_t zeros[VolumeHeader::kDigestSize] = {};
  crypto::Md5 md5;
  md5.update(header.data(), d);
  md5.update(zeros, sizeof zeros);
  md5.update(header.data() + d + sizeof zeros, kHeaderSize - d - sizeof zeros);
  md5.final(out);
}

}  // namespace

void sealHeader(HeaderBytes header) noexcept {
  std::uint8_t digest[VolumeHeader::kDigestSize];
  headerDigest(header, digest);
  std::memcpy(header.data() + VolumeHeader::kDigestOffset, digest, sizeof digest);
}

bool validateHeader(ConstHeaderBytes header) noexcept {
  if (base::loadLe<std::uint32_t>(header.data() + VolumeHeader::kFormatVersionOffset) != kFormatVersion) return false;
  if (base::loadLe<std::uint16_t>(header.data() + VolumeHeader::kUserDataLengthOffset) > kMaxUserData) return false;
  std::uint8_t digest[VolumeHeader::kDigestSize];
  headerDigest(header, digest);
  return std::equal(digest, digest + sizeof digest, header.data() + VolumeHeader::kDigestOffset);
}

HeaderBuffer::HeaderBuffer(ConstHeaderBytes from) noexcept { std::memcpy(data_.data(), from.data(), kHeaderSize); }

HeaderBuffer::~HeaderBuffer() { crypto::secureWipe(data_.data(), data_.size()); }

}  // namespace quor::volume
