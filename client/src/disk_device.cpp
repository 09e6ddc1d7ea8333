/*
 * Drives a virtual disk device through control codes. An operation packs its arguments by hand
 * into a little-endian record, and request() sends it and turns a failure into a QuorError;
 * assignDriveLetter calls the channel directly because it must look at the error before giving up.
 * The constructor opens the handle that these calls share, and after close() they throw.
 * UserDataList holds tagged byte values that serialise and parse convert to and from the block
 * kept by the driver. queryInfo refreshes the object's public fields, including the user data,
 * from two driver replies.
 */
#include "quor/client/disk_device.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/client/zudedu_channel.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "base/byte_order.h"

namespace quor::client {

namespace {

// Bytes one entry takes: two for the tag, two for the length, then the value rounded up to an even
// size. A 5-byte value takes 4 + 6 = 10, a 4-byte one 8. serialise and parse must share this rule
// or they lose their place after an odd value.
std::size_t entrySpan(std::size_t length) { return 4 + (length + 1) / 2 * 2; }

// With 50 attempts and a pause after each failed one but the last, assignDriveLetter waits at most
// 49 * 100 ms, about 4.9 seconds, plus the time of the calls.
constexpr int kLetterAttempts = 50;
constexpr auto kLetterRetryPause = std::chrono::milliseconds(100);

// GetUserNameW: the name of the effective user; empty when the user database has none.
std::u16string currentUserName() {
  // sysconf returns -1 when the system states no limit, hence the fixed fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of the entry live in buffer, so the name is converted before buffer goes out of
  // scope. A lookup error and an unknown user both give an empty name.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  std::u16string name = platform::utf8ToUtf16(found->pw_name);
  // An overlong name is dropped whole rather than cut to a different one.
  if (name.size() > 256) name.clear();
  return name;
}

// Splits the clock into whole seconds and the remainder, which stays below 1,000,000,000 and so
// fits the 32-bit nanosecond argument.
std::uint64_t currentFileTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  return fileTimeFromUnix(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace

// Returns a copy. A missing tag and a stored empty value look the same to the caller.
std::vector<std::uint8_t> UserDataList::get(std::uint16_t tag) const {
  auto it = entries_.find(tag);
  return it == entries_.end() ? std::vector<std::uint8_t>{} : it->second;
}

// A value that is not exactly 8 bytes long counts as missing and gives 0.
std::uint64_t UserDataList::getU64(std::uint16_t tag) const {
  auto it = entries_.find(tag);
  if (it == entries_.end() || it->second.size() != 8) return 0;
  return base::loadLe<std::uint64_t>(it->second.data());
}

// Reads little-endian UTF-16 units and ignores an odd last byte: 5 bytes give two units. Writing
// the test as i + 1 < size also keeps an empty value from underflowing.
std::u16string UserDataList::getString(std::uint16_t tag) const {
  auto it = entries_.find(tag);
  std::u16string text;
  if (it == entries_.end()) return text;
  for (std::size_t i = 0; i + 1 < it->second.size(); i += 2)
    text.push_back(base::loadLe<std::uint16_t>(it->second.data() + i));
  return text;
}

// Stores the lowest byte first, so 0x01020304 becomes 04 03 02 01. An earlier value under the tag
// is replaced.
void UserDataList::setU32(std::uint16_t tag, std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  entries_[tag] = std::move(bytes);
}

void UserDataList::setU64(std::uint16_t tag, std::uint64_t value) {
  std::vector<std::uint8_t> bytes(8);
  base::storeLe<std::uint64_t>(bytes.data(), value);
  entries_[tag] = std::move(bytes);
}

// No terminator is stored; the entry length alone ends the text. An empty text still creates an
// entry, of length zero.
void UserDataList::setString(std::uint16_t tag, const std::u16string& text) {
  std::vector<std::uint8_t> bytes(2 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) base::storeLe<std::uint16_t>(bytes.data() + 2 * i, text[i]);
  entries_[tag] = std::move(bytes);
}

// Measures the whole list before writing, so a list that does not fit leaves the buffer untouched.
// Success returns at least 2, for the closing zero tag, which leaves 0 free to mean failure. One
// 3-byte value needs 2 + 4 + 4 = 10 bytes. Tag 0 ends the list, so it must not be used for a
// value.
std::size_t UserDataList::serialise(std::uint8_t* buffer, std::size_t capacity) const {
  std::size_t size = 2;
  for (const auto& [tag, value] : entries_) {
    // A value too long for its 16-bit length can never be stored.
    if (value.size() > 0xFFFF) return 0;
    size += entrySpan(value.size());
  }
  if (size > capacity) return 0;
  std::uint8_t* p = buffer;
  for (const auto& [tag, value] : entries_) {
    base::storeLe<std::uint16_t>(p, tag);
    base::storeLe<std::uint16_t>(p + 2, static_cast<std::uint16_t>(value.size()));
    if (!value.empty()) std::memcpy(p + 4, value.data(), value.size());
    // The padding byte is written explicitly so that old buffer contents do not end up in the
    // block.
    if (value.size() % 2 != 0) p[4 + value.size()] = 0;
    p += entrySpan(value.size());
  }
  base::storeLe<std::uint16_t>(p, 0);
  return size;
}

// Stops at the zero tag or at the first entry that does not fit, keeping what was read before it.
// Entries are added to those already in the list, and the first value for a tag wins over later
// duplicates.
void UserDataList::parse(const std::uint8_t* bytes, std::size_t count) {
  std::size_t pos = 0;
  while (pos + 2 <= count) {
    const std::uint16_t tag = base::loadLe<std::uint16_t>(bytes + pos);
    if (tag == 0 || pos + 4 > count) break;
    const std::uint16_t length = base::loadLe<std::uint16_t>(bytes + pos + 2);
    const std::size_t span = entrySpan(length);
    // Compares with the bytes left, padding included, before anything is copied. An odd-sized last
    // value without its padding byte is therefore refused.
    if (count - pos < span) break;
    if (!has(tag)) entries_[tag] = std::vector<std::uint8_t>(bytes + pos + 4, bytes + pos + 4 + length);
    pos += span;
  }
}

bool isDevicePath(const std::u16string& nativePath) {
  const std::u16string rest = toWin32Path(nativePath);
  if (nativePath.size() != rest.size()) {
    if (rest.compare(0, 7, u"VIDAVEZ") == 0) return true;
    if (rest.compare(0, 5, u"/dev/") == 0) return true;
  }
  return nativePath.size() == 6 && nativePath[5] == u':';
}

// Disk 3 gets \\.\QuorvaneDisk3 for opening and \Device\QuorvaneDisk3 as its kernel name. A failed
// open throws, so a constructed object starts with an open handle.
DiskDevice::DiskDevice(std::uint64_t number) : number_(number) {
  devicePath_ = "\\\\.\\QuorvaneDisk" + std::to_string(number);
  kernelDeviceName_ = "\\Device\\QuorvaneDisk" + std::to_string(number);
  if (std::int32_t error = platform::DeviceHandle::open(devicePath_, &handle_); error != 0) throw QuorError(error);
}

DiskDevice::~DiskDevice() = default;

void DiskDevice::close() { handle_.reset(); }

// Gives calls made after close() a defined error instead of dereferencing an empty handle.
platform::DeviceHandle& DiskDevice::handle() {
  if (!handle_) throw QuorError(platform::ERROR_INVALID_HANDLE);
  return *handle_;
}

// bytesReturned is written only on success and may be null when the caller does not need the
// count.
void DiskDevice::request(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         std::uint64_t* bytesReturned) {
  const platform::IoResult result = zudeduDeviceIoControl(handle(), code, input, output);
  if (!result.succeeded()) throw QuorError(result.error);
  if (bytesReturned != nullptr) *bytesReturned = result.bytesReturned;
}

// Decodes the reply by fixed offsets: four 64-bit numbers from 0, two flags at 48 and 49, the
// letter at 50, the path length in bytes at 52 and the path from 54. The buffer starts zeroed, so
// fields that a short reply does not fill read as zero.
void DiskDevice::queryInfo() {
  std::vector<std::uint8_t> info(4096, 0);
  request(IOCTL_VD_GET_INFO, {}, info);
  dataSize = static_cast<std::int64_t>(base::loadLe<std::uint64_t>(&info[0]));
  dataOffset = static_cast<std::int64_t>(base::loadLe<std::uint64_t>(&info[8]));
  headerSize = static_cast<std::int64_t>(base::loadLe<std::uint64_t>(&info[16]));
  volumeOffset = static_cast<std::int64_t>(base::loadLe<std::uint64_t>(&info[24]));
  readOnly = info[48] != 0;
  isDevice = info[49] != 0;
  embedded = volumeOffset != 0;
  driveLetter = base::loadLe<std::uint16_t>(&info[50]);
  // The reported length is halved into UTF-16 units and capped at (4096 - 54) / 2 = 2021, so a
  // larger value cannot read past the buffer.
  const std::size_t chars = std::min<std::size_t>(base::loadLe<std::uint16_t>(&info[52]) / 2, (info.size() - 54) / 2);
  containerPath.clear();
  for (std::size_t i = 0; i < chars; ++i) containerPath.push_back(base::loadLe<std::uint16_t>(&info[54 + 2 * i]));
  // A second request. If it throws, the fields above already hold the new values while userData
  // keeps the old ones.
  userData = getUserData();
}

// Asks the driver afresh, which also overwrites the other fields that queryInfo fills.
char16_t DiskDevice::getDriveLetter() {
  queryInfo();
  return driveLetter;
}

void DiskDevice::attach(const std::u16string& path, bool readOnlyAttach, std::int64_t offset, std::int64_t length) {
  const std::u16string native = toNativePath(path);
  // The path length travels as a 16-bit byte count: 32767 units make 65534 bytes and pass, 32768
  // units do not.
  if (native.size() * 2 > 0xFFFF) throw QuorError(platform::ERROR_FILENAME_EXCED_RANGE);
  // The path starts at offset 26, so this size leaves six zero bytes after it.
  std::vector<std::uint8_t> record(32 + 2 * native.size(), 0);
  record[0] = isDevicePath(native) ? 1 : 0;
  record[1] = readOnlyAttach ? 1 : 0;
  base::storeLe<std::uint64_t>(&record[8], static_cast<std::uint64_t>(offset));
  base::storeLe<std::uint64_t>(&record[16], static_cast<std::uint64_t>(length));
  base::storeLe<std::uint16_t>(&record[24], static_cast<std::uint16_t>(2 * native.size()));
  for (std::size_t i = 0; i < native.size(); ++i) base::storeLe<std::uint16_t>(&record[26 + 2 * i], native[i]);
  request(IOCTL_VD_ATTACH, record, {});
}

// Builds a fixed record with the PIN length at 0, the PIN from 1, the layout length at 64 and the
// layout from 65. Each text is checked before it is copied, since its length must fit the field.
void DiskDevice::openWithPin(const std::string& layout, const std::string& pin) {
  std::uint8_t ofi[kOpenFileInfoSize] = {};
  if (layout.size() > kMaxSecretText) throw QuorError(u"ofi->LayoutSize > sizeof(ofi->Layout)");
  ofi[64] = static_cast<std::uint8_t>(layout.size());
  std::memcpy(ofi + 65, layout.data(), layout.size());
  if (pin.size() > kMaxSecretText) throw QuorError(u"ofi->PINSize > sizeof(ofi->PIN)");
  ofi[0] = static_cast<std::uint8_t>(pin.size());
  std::memcpy(ofi + 1, pin.data(), pin.size());
  // The record holds the PIN, so it is wiped on both ways out. explicit_bzero is used because a
  // compiler may drop a plain memset on a buffer that is not read again.
  try {
    request(IOCTL_VD_OPEN_PIN, ofi, {});
  } catch (...) {
    explicit_bzero(ofi, sizeof ofi);
    throw;
  }
  explicit_bzero(ofi, sizeof ofi);
}

// Creates the disk first and stores its user data in a separate request. If the second step
// throws, the creation has already been carried out.
void DiskDevice::createWithPassword(const std::string& password, const std::u16string& description) {
  std::uint8_t cfi[kCreateFileInfoSize] = {};
  if (password.size() > kMaxSecretText) throw QuorError(u"cfi->PasswordSize > sizeof(cfi->Password)");
  cfi[0] = static_cast<std::uint8_t>(password.size());
  std::memcpy(cfi + 1, password.data(), password.size());
  try {
    request(IOCTL_VD_CREATE_PASSWORD, cfi, {});
  } catch (...) {
    explicit_bzero(cfi, sizeof cfi);
    throw;
  }
  explicit_bzero(cfi, sizeof cfi);

  UserDataList list;
  // Description and creator are left out when empty, so no zero-length entries are stored for
  // them.
  if (!description.empty()) list.setString(TAG_DESCRIPTION, description);
  const std::u16string user = currentUserName();
  if (!user.empty()) list.setString(TAG_CREATOR, user);
  list.setU64(TAG_CREATION_TIME, currentFileTime());
  setUserData(list);
}

void DiskDevice::assignDriveLetter(char16_t letter) {
  std::uint8_t in[2];
  base::storeLe<std::uint16_t>(in, letter);
  // The loop ends only by return or throw; the last failed attempt throws without another pause.
  for (int attempt = 1;; ++attempt) {
    const platform::IoResult result = zudeduDeviceIoControl(handle(), IOCTL_VD_ASSIGN_LETTER, in, {});
    if (result.succeeded()) return;
    // The mount manager answers "not ready" while it starts up; anything else is final.
    if (result.error != platform::ERROR_GEN_FAILURE || attempt == kLetterAttempts) throw QuorError(result.error);
    std::this_thread::sleep_for(kLetterRetryPause);
  }
}

void DiskDevice::setUserData(const UserDataList& list) {
  std::vector<std::uint8_t> buffer(kMaxUserData, 0);
  const std::size_t size = list.serialise(buffer.data(), buffer.size());
  // serialise returns 0 both for a list that is too big and for a single value beyond 65535 bytes.
  if (size == 0) throw QuorError(u"Not enough space");
  // Only the used part of the buffer is sent, not its full capacity.
  request(IOCTL_VD_SET_USER_DATA, std::span<const std::uint8_t>(buffer.data(), size), {});
}

UserDataList DiskDevice::getUserData() {
  std::vector<std::uint8_t> out(kMaxUserData, 0);
  std::uint64_t returned = 0;
  request(IOCTL_VD_GET_USER_DATA, {}, out, &returned);
  UserDataList list;
  // The reported count is capped at the buffer size before parse relies on it.
  list.parse(out.data(), std::min<std::uint64_t>(returned, out.size()));
  return list;
}

std::int64_t DiskDevice::partitionLength() {
  std::uint8_t out[8] = {};
  request(kernel::IOCTL_DISK_GET_LENGTH_INFO, {}, out);
  return static_cast<std::int64_t>(base::loadLe<std::uint64_t>(out));
}

void DiskDevice::lockVolume() { request(kernel::FSCTL_LOCK_VOLUME, {}, {}); }

void DiskDevice::unlockVolume() { request(kernel::FSCTL_UNLOCK_VOLUME, {}, {}); }

}  // namespace quor::client
