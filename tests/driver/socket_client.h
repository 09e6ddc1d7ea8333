// A program's side of the driver protocol over the host's socket: device handles of the platform
// library, the key agreement and secure requests in the envelope. Header-only, shared by the
// process tests and the benchmarks.
#pragma once

#include <sys/random.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/bigint.h"
#include "crypto/dh.h"
#include "protocol/envelope.h"
#include "protocol/driver_requests.h"
#include "quor/platform/device_handle.h"

namespace quor::driver::test {

// One client holds one session key. Each successful agreeKey replaces it, and secure wraps with
// whatever it currently holds, so agree first. A failed agreement leaves the earlier key in place.
class SocketClient {
 public:
  explicit SocketClient(std::string socketPath) : socket_(std::move(socketPath)) {}

  // error, when given, is written on success as well as on failure.
  std::unique_ptr<platform::DeviceHandle> open(const std::string& devicePath, std::int32_t* error = nullptr) const {
    std::unique_ptr<platform::DeviceHandle> handle;
    std::int32_t e = platform::DeviceHandle::open(devicePath, socket_, &handle);
    if (error) *error = e;
    return handle;
  }
  std::unique_ptr<platform::DeviceHandle> openControl() const { return open("\\\\.\\QuorvaneCtl"); }
  std::unique_ptr<platform::DeviceHandle> openDisk(std::uint64_t number, std::int32_t* error = nullptr) const {
    return open("\\\\.\\QuorvaneDisk" + std::to_string(number), error);
  }

  // The NTSTATUS of the agreement.
  std::uint32_t agreeKey(platform::DeviceHandle& handle) {
    crypto::DhGroup group;
    if (group.init() != crypto::kBigOk) return 0xC0000001;
    std::uint8_t random[crypto::kDhValueSize];
    // A short read counts as failure, because the exponent must not be built from uninitialised
    // bytes.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return 0xC0000001;
    crypto::BigInt x;
    std::uint8_t mine[crypto::kDhValueSize];
    std::uint8_t theirs[crypto::kDhValueSize];
    crypto::clientPrivateExponent(random, &x);
    crypto::clientPublicValue(group, &x, mine);
    // Only the public value is sent; x stays here and is combined with the answer in theirs below.
    platform::IoResult r = handle.deviceIoControl(IOCTL_CTL_KEY_AGREEMENT, mine, theirs);
    if (!r.succeeded()) return r.status;
    std::uint8_t secret[crypto::kDhValueSize];
    crypto::clientSharedSecret(group, &x, theirs, secret);
    crypto::sessionKeyFromSecret(secret, rawKey);
    crypto::setKey(key, rawKey, sizeof rawKey);
    return r.status;
  }

  // Offers no output buffer, so a request sent this way brings back no reply data.
  platform::IoResult secure(platform::DeviceHandle& handle, std::uint32_t code,
                            const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> envelope = wrapEnvelope(key.encrypt, payload);
    return handle.deviceIoControl(code, envelope, {});
  }

  // The size of output on entry is the room offered for the reply, so size it before the call;
  // afterwards it is set to the bytes returned.
  platform::IoResult control(platform::DeviceHandle& handle, std::uint32_t code, const std::vector<std::uint8_t>& input,
                             std::vector<std::uint8_t>* output = nullptr) {
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t>& out = output ? *output : scratch;
    platform::IoResult r = handle.deviceIoControl(code, input, out);
    if (output) output->resize(r.bytesReturned);
    return r;
  }

  // Returns the new disk's number, or all ones if the request fails.
  std::uint64_t createDisk(platform::DeviceHandle& control) {
    std::vector<std::uint8_t> out(8);
    platform::IoResult r = control.deviceIoControl(IOCTL_CTL_CREATE_DISK, {}, out);
    if (!r.succeeded()) return ~std::uint64_t{0};
    std::uint64_t n = 0;
    // The reply is little-endian, so the loop starts at the highest byte: 02 01 followed by six
    // zeros gives 0x0102, disk 258.
    for (int i = 7; i >= 0; --i) n = n << 8 | out[static_cast<std::size_t>(i)];
    return n;
  }

  crypto::AesKeyPair key;
  std::uint8_t rawKey[16] = {};

 private:
  std::string socket_;
};

}  // namespace quor::driver::test
