/*
 * Encrypts the input of selected device requests under a session key agreed with the device by a
 * Diffie-Hellman exchange. Other requests pass straight through. The first secure request runs the
 * agreement, and later ones reuse keySchedule_; lock_ guards that schedule together with
 * established_ and agreements_. Only the input is wrapped here: output reaches the caller as the
 * device call delivered it.
 */
#include "quor/client/zudedu_channel.h"

#include <array>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/dh.h"
#include "crypto/wipe.h"
#include "protocol/envelope.h"
#include "quor/client/driver_codes.h"
#include "quor/platform/files.h"
#include "quor/platform/win_error.h"

namespace quor::client {

namespace {

// A failed request whose error got lost still must not read as success.
std::int32_t failureCode(const platform::IoResult& result) {
  return result.error != 0 ? result.error : platform::ERROR_INVALID_FUNCTION;
}

}  // namespace

ZudeduChannel& ZudeduChannel::instance() {
  static ZudeduChannel channel;
  return channel;
}

bool ZudeduChannel::established() const {
  std::lock_guard<std::mutex> guard(lock_);
  return established_;
}

std::uint32_t ZudeduChannel::agreements() const {
  std::lock_guard<std::mutex> guard(lock_);
  return agreements_;
}

// The caller must hold lock_, because the shared schedule and flags are written here without
// locking. Returns 0 on success; after a failure established_ is still false, so the next secure
// request tries again.
std::int32_t ZudeduChannel::agree(platform::DeviceHandle& handle) {
  std::array<std::uint8_t, crypto::kDhValueSize> random{};
  if (std::int32_t error = platform::systemRandom(random.data(), random.size()); error != 0) return error;

  crypto::DhGroup group;
  crypto::BigInt exponent;
  std::array<std::uint8_t, crypto::kDhValueSize> value{};
  const bool computed = group.init() == crypto::kBigOk &&
                        crypto::clientPrivateExponent(random.data(), &exponent) == crypto::kBigOk &&
                        crypto::clientPublicValue(group, &exponent, value.data()) == crypto::kBigOk;
  // Wiped before the result is looked at, so the failure path clears the random bytes as well.
  crypto::secureWipe(random.data(), random.size());
  if (!computed) return platform::ERROR_NOT_ENOUGH_MEMORY;

  // One buffer serves both directions: our public value goes out and the peer's value replaces it.
  const platform::IoResult result = handle.deviceIoControl(IOCTL_CTL_KEY_AGREEMENT, value, value);
  if (!result.succeeded()) return failureCode(result);
  // A reply of any other length is not a complete peer value, so no key is derived from it.
  if (result.bytesReturned != crypto::kDhValueSize) return platform::ERROR_INVALID_FUNCTION;

  std::array<std::uint8_t, crypto::kDhValueSize> secret{};
  if (crypto::clientSharedSecret(group, &exponent, value.data(), secret.data()) != crypto::kBigOk) {
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  std::array<std::uint8_t, crypto::kSessionKeySize> key{};
  crypto::sessionKeyFromSecret(secret.data(), key.data());
  crypto::expandEncryptKey(keySchedule_, key.data());
  crypto::secureWipe(secret.data(), secret.size());
  crypto::secureWipe(key.data(), key.size());
  // Set only after the schedule is complete, since a true flag lets later requests encrypt without
  // another agreement.
  established_ = true;
  ++agreements_;
  return 0;
}

platform::IoResult ZudeduChannel::deviceIoControl(platform::DeviceHandle& handle, std::uint32_t code,
                                                  std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (!isSecureCode(code)) return handle.deviceIoControl(code, input, output);

  std::vector<std::uint8_t> envelope;
  {
    // The test and the agreement under one lock: one agreement per process, and nobody encrypts
    // with a schedule that is still being written.
    std::lock_guard<std::mutex> guard(lock_);
    if (!established_) {
      if (std::int32_t error = agree(handle); error != 0) return platform::IoResult{error, 0, 0};
    }
    // The filler is 8 random bytes followed by zero padding. If the envelope is 12 bytes longer
    // than header and input together, padding is 12 and the filler has 20 bytes.
    const std::size_t padding = driver::envelopeLength(input.size()) - driver::kEnvelopeHeaderSize - input.size();
    std::vector<std::uint8_t> filler(8 + padding, 0);
    if (std::int32_t error = platform::systemRandom(filler.data(), 8); error != 0) {
      return platform::IoResult{error, 0, 0};
    }
    envelope = driver::wrapEnvelope(keySchedule_, input, filler);
  }
  // Sent after the lock is released, so a slow request does not hold up other threads that need to
  // encrypt.
  platform::IoResult result = handle.deviceIoControl(code, envelope, output);
  if (!result.succeeded()) result.error = failureCode(result);
  return result;
}

platform::IoResult zudeduDeviceIoControl(platform::DeviceHandle& handle, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  return ZudeduChannel::instance().deviceIoControl(handle, code, input, output);
}

}  // namespace quor::client
