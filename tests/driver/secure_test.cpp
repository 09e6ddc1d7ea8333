// The secure channel: envelope length rules, sessions per process, key replacement, and the
// payload checks applied after unwrapping.
#include <cstring>

#include "protocol/envelope.h"
#include "driver_test_support.h"

namespace quor::driver::test {
namespace {

using namespace quor::kernel;

// An envelope of `total` bytes that declares `declared` payload bytes, encrypted under `key`.
Bytes handMadeEnvelope(const crypto::AesKeyPair& key, std::size_t total, std::uint32_t declared, const Bytes& payload,
                       std::uint32_t magic = kEnvelopeMagic) {
  // Bytes that no header field or payload covers keep the filler 0xA5, so a field read at a wrong
  // offset shows up as a wrong value. The declared length is at offset 0, the magic at 8 and the
  // payload from 16.
  Bytes plain(total, 0xA5);
  for (int i = 0; i < 4; ++i) plain[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(declared >> (8 * i));
  for (int i = 0; i < 4; ++i) plain[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic >> (8 * i));
  // The copy is capped at what fits behind the header of 16 bytes. The total must be at least 16,
  // or the unsigned subtraction wraps; it must also be a multiple of 16 for the encryption in
  // place that follows.
  std::copy_n(payload.begin(), std::min(payload.size(), total - 16), plain.begin() + 16);
  EXPECT_TRUE(crypto::cbcEncrypt(key.encrypt, plain.data(), plain.data(), plain.size(), nullptr));
  return plain;
}

crypto::AesKeyPair testKey() {
  crypto::AesKeyPair key;
  const std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::setKey(key, bytes, 16);
  return key;
}

// An envelope is valid when the declared length plus 16 fits in the total and leaves at most 15
// bytes of padding. A total of 32 thus allows 1 to 16 bytes and a total of 16 allows only 0. In 32
// bits 0xFFFFFFF8 + 16 would wrap to 8 and seem to fit.
TEST(Envelope, LengthRules) {
  const crypto::AesKeyPair key = testKey();
  struct Case {
    std::size_t total;
    std::uint32_t declared;
    std::uint32_t magic;
    NtStatus expected;
  } cases[] = {
      {32, 17, kEnvelopeMagic, STATUS_INVALID_PARAMETER},  // 17 + 16 > 32
      {32, 0, kEnvelopeMagic, STATUS_INVALID_PARAMETER},   // 16 bytes of padding
      {32, 16, kEnvelopeMagic, STATUS_SUCCESS},
      {32, 1, kEnvelopeMagic, STATUS_SUCCESS},  // 15 bytes of padding
      {16, 0, kEnvelopeMagic, STATUS_SUCCESS},
      {32, 0xFFFFFFF8u, kEnvelopeMagic, STATUS_INVALID_PARAMETER},  // would wrap in 32 bits
      {32, 16, kEnvelopeMagic ^ 1, STATUS_INVALID_PARAMETER},
  };
  for (const auto& k : cases) {
    Bytes buffer = handMadeEnvelope(key, k.total, k.declared, Bytes(16, 0x33), k.magic);
    std::size_t payload = 0;
    // Unwrapping works in place: on success the payload has moved to the start of the buffer,
    // where the check below looks for it, and its length is in the last argument.
    EXPECT_EQ(unwrapEnvelope(key.decrypt, buffer, &payload), k.expected) << k.total << "/" << k.declared;
    if (k.expected == STATUS_SUCCESS) {
      EXPECT_EQ(payload, k.declared);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + payload, [](auto b) { return b == 0x33; }));
    }
  }
  // An empty buffer and lengths that are not a multiple of the AES block cannot be envelopes.
  for (std::size_t odd : {0u, 8u, 31u}) {
    Bytes buffer(odd, 0);
    std::size_t payload = 0;
    EXPECT_EQ(unwrapEnvelope(key.decrypt, buffer, &payload), STATUS_INVALID_PARAMETER) << odd;
  }
}

TEST(Envelope, WrapRoundTripAndSizes) {
  const crypto::AesKeyPair key = testKey();
  for (std::size_t size : {0u, 1u, 8u, 15u, 16u, 17u, 64u, 99u, 128u}) {
    Bytes payload = randomBytes(size, static_cast<std::uint32_t>(size));
    Bytes envelope = wrapEnvelope(key.encrypt, payload);
    // The header of 16 bytes plus the payload, rounded up to whole blocks: 0 bytes give 16, 16
    // give 32 and 17 give 48.
    EXPECT_EQ(envelope.size(), (size + 16 + 15) / 16 * 16);
    std::size_t length = 0;
    ASSERT_EQ(unwrapEnvelope(key.decrypt, envelope, &length), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + length), payload);
  }
}

class SecureTest : public DriverTest {};

TEST_F(SecureTest, EnvelopeRulesThroughTheDriver) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  std::uint64_t n = c.createDisk(ctl);
  Bytes number = le64(n);
  // The disk number takes 8 bytes. Padding it to 16 lets the same payload serve for the valid
  // envelope at the end, which declares 16 bytes.
  number.resize(16, 0);
  EXPECT_EQ(c.sendRawSecure(ctl, IOCTL_CTL_REMOVE_DISK, handMadeEnvelope(c.sessionKey(), 32, 17, number)).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.sendRawSecure(ctl, IOCTL_CTL_REMOVE_DISK, handMadeEnvelope(c.sessionKey(), 32, 0, number)).status,
            STATUS_INVALID_PARAMETER);
  // 20 bytes are not a whole number of blocks. The removal that succeeds after this also proves
  // that none of the refused envelopes removed the disk.
  EXPECT_EQ(c.sendRawSecure(ctl, IOCTL_CTL_REMOVE_DISK, Bytes(20, 0)).status, STATUS_INVALID_PARAMETER);
  // The session survives malformed envelopes.
  EXPECT_EQ(c.sendRawSecure(ctl, IOCTL_CTL_REMOVE_DISK, handMadeEnvelope(c.sessionKey(), 32, 16, number)).status,
            STATUS_SUCCESS);
}

TEST_F(SecureTest, WithoutAKeyEveryEnvelopeFails) {
  Client& c = client();
  auto ctl = c.openControl();
  std::uint64_t n = c.createDisk(ctl);
  // The client's own key was never agreed with the driver, which decrypts with an empty schedule.
  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_INVALID_PARAMETER);
  // The refused request must have had no effect, so the disk is still in the list.
  EXPECT_EQ(readLe32(c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 16).output), 1u);
}

TEST_F(SecureTest, SecondAgreementReplacesTheKey) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  // A copy is needed because the second agreement overwrites the client's key.
  const crypto::AesKeyPair old = c.sessionKey();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  EXPECT_NE(std::memcmp(old.encrypt.roundKeys, c.sessionKey().encrypt.roundKeys, sizeof old.encrypt.roundKeys), 0);
  std::uint64_t n = c.createDisk(ctl);
  // Wrapped by hand, since secure() uses the client's current key. The next line sends the same
  // disk number under the new key and succeeds, so the old key is the reason for this refusal.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_REMOVE_DISK, wrapEnvelope(old.encrypt, le64(n))).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_SUCCESS);
}

TEST_F(SecureTest, SessionsArePerProcessAndEndAtTheLastClose) {
  Client& a = client(1001);
  Client& b = client(1002);
  auto first = a.openControl();
  auto second = a.openControl();
  ASSERT_EQ(a.agreeKey(first), STATUS_SUCCESS);
  // The session belongs to the process and not to the handle that agreed the key, so it lasts
  // while another handle is open.
  a.close(first);
  // The process's other handle keeps the session and its key.
  std::uint64_t n0 = a.createDisk(second);
  EXPECT_EQ(a.secure(second, IOCTL_CTL_REMOVE_DISK, le64(n0)).status, STATUS_SUCCESS);

  // Another process does not share it.
  auto other = b.openControl();
  std::uint64_t n1 = b.createDisk(other);
  // The second process has a session but no key, and the first one's key does not work in it.
  EXPECT_EQ(b.control(other, IOCTL_CTL_REMOVE_DISK, wrapEnvelope(a.sessionKey().encrypt, le64(n1))).status,
            STATUS_INVALID_PARAMETER);

  // After the last close the key is gone.
  a.close(second);
  auto again = a.openControl();
  // Opening again starts a session without a key, although the client still has its old one. Disk
  // n1 was not removed above, so the failure does not come from a missing disk.
  EXPECT_EQ(a.secure(again, IOCTL_CTL_REMOVE_DISK, le64(n1)).status, STATUS_INVALID_PARAMETER);
}

TEST_F(SecureTest, KeyAgreementNeedsASession) {
  // A request sent straight to the device by driver code, from a process that opened nothing.
  std::shared_ptr<DeviceObject> ctl;
  ASSERT_EQ(kernel_->objects().lookupDevice("\\Device\\QuorvaneCtl", &ctl), STATUS_SUCCESS);
  // The 128 bytes are filler and no real public key. The status shows that the missing session is
  // what the request fails on.
  RequestResult r = kernel_->deviceControl(*ctl, IOCTL_CTL_KEY_AGREEMENT, Bytes(128, 7), 128);
  EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(SecureTest, PayloadChecksOfSecureDiskRequests) {
  TempDir dir;
  writeFile(dir.path() / "c.img", Bytes(16384, 0));
  Client& c = client();
  auto ctl = c.openControl();
  std::uint64_t n = c.createDisk(ctl);
  auto disk = c.openDisk(n);
  ASSERT_EQ(c.agreeKey(disk), STATUS_SUCCESS);
  // Without a container every secure request is refused before it is unwrapped.
  EXPECT_EQ(c.secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status, STATUS_NO_MEDIA_IN_DEVICE);
  ASSERT_EQ(c.control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(dir.path() / "c.img"))).status, STATUS_SUCCESS);

  // Builds the input for making a volume again: password size at 0, password from 1, key size at
  // 80, then zeros up to the given size. With a key of 16 bytes the full record is 99 bytes, so 98
  // is one short.
  auto recreate = [](std::uint8_t passwordSize, const std::string& password, std::uint8_t keySize, std::size_t size) {
    Bytes out(size, 0);
    out[0] = passwordSize;
    std::copy(password.begin(), password.end(), out.begin() + 1);
    if (size > 80) out[80] = keySize;
    return out;
  };
  Bytes pinTooShortRecord = openFileInfo("12", kIdentityLayout);
  pinTooShortRecord.resize(127);
  Bytes pinSize64 = openFileInfo("12", kIdentityLayout);
  // The first byte is the size of the PIN. It now claims 64 digits for a PIN of two.
  pinSize64[0] = 64;
  Bytes shortCreate = createFileInfo("a1");
  shortCreate.resize(63);
  // A malformed record gives STATUS_INVALID_PARAMETER, while a well-formed one whose password
  // breaks the rules gives STATUS_WRONG_PASSWORD. The key info of 16 bytes announces a key of 16
  // but has only 15 bytes after its size.
  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes payload;
    NtStatus expected;
  } cases[] = {
      {"19-digit layout", IOCTL_VD_OPEN_PIN, openFileInfo("12", "0123456789012345678"), STATUS_INVALID_PARAMETER},
      {"layout with a letter", IOCTL_VD_OPEN_PIN, openFileInfo("12", "0123456789a123456789"), STATUS_INVALID_PARAMETER},
      {"pin with a letter", IOCTL_VD_OPEN_PIN, openFileInfo("1x", kIdentityLayout), STATUS_INVALID_PARAMETER},
      {"pin size 64", IOCTL_VD_OPEN_PIN, pinSize64, STATUS_INVALID_PARAMETER},
      {"ofi of 127 bytes", IOCTL_VD_OPEN_PIN, pinTooShortRecord, STATUS_INVALID_PARAMETER},
      {"second pair with d", IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1d2"), STATUS_WRONG_PASSWORD},
      {"odd password", IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1b"), STATUS_WRONG_PASSWORD},
      {"empty password", IOCTL_VD_CREATE_PASSWORD, createFileInfo(""), STATUS_WRONG_PASSWORD},
      {"upper-case letter", IOCTL_VD_CREATE_PASSWORD, createFileInfo("A1"), STATUS_WRONG_PASSWORD},
      {"cfi of 63 bytes", IOCTL_VD_CREATE_PASSWORD, shortCreate, STATUS_INVALID_PARAMETER},
      {"key size 15", IOCTL_VD_OPEN_KEY, keyInfo(Bytes(15, 1)), STATUS_INVALID_PARAMETER},
      {"key info of 16 bytes", IOCTL_VD_OPEN_KEY, Bytes{16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       STATUS_INVALID_PARAMETER},
      {"recreate of 83 bytes", IOCTL_VD_CREATE_KEY, recreate(2, "a1", 16, 83), STATUS_INVALID_PARAMETER},
      {"recreate odd password", IOCTL_VD_CREATE_KEY, recreate(3, "a1b", 16, 99), STATUS_WRONG_PASSWORD},
      {"recreate key size 15", IOCTL_VD_CREATE_KEY, recreate(2, "a1", 15, 99), STATUS_INVALID_PARAMETER},
      {"recreate of 98 bytes", IOCTL_VD_CREATE_KEY, recreate(2, "a1", 16, 98), STATUS_INVALID_PARAMETER},
      {"recreate letter d", IOCTL_VD_CREATE_KEY, recreate(2, "d1", 16, 99), STATUS_WRONG_PASSWORD},
  };
  for (const auto& k : cases) {
    // The cases share one disk and one session, so a case that changed either would spoil those
    // after it and the create below.
    EXPECT_EQ(c.secure(disk, k.code, k.payload).status, k.expected) << k.what;
  }
  // None of them touched the disk: it is still empty and a valid create goes through.
  EXPECT_EQ(c.secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
  // Creating the volume leaves it open, so a further open is refused because of the disk's state
  // and not because of the PIN.
  EXPECT_EQ(c.secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status,
            STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace quor::driver::test
