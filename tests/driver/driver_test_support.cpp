/*
 * Sets up an in-process kernel with the driver loaded and gives tests the means to talk to it:
 * byte-exact request records, temporary files and clients. A Client tracks the handles it opens
 * and holds one session key, which agreeKey() fills and secure() encrypts with, so agreement comes
 * before secure requests. The fixture owns kernel, driver and clients, and takes them down in the
 * reverse of that order, since clients close their handles through the kernel. The pool checks run
 * between unloading the driver and destroying the kernel.
 */
#include "driver_test_support.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "crypto/bigint.h"
#include "crypto/dh.h"
#include "driver/driver_entry.h"
#include "protocol/envelope.h"

namespace quor::driver::test {

using namespace quor::kernel;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the pattern has to be a mutable string. The pointer it
  // returns leads into that buffer, and path_ takes a copy before the buffer goes.
  std::string pattern = (std::filesystem::temp_directory_path() / "quordrv.XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, as a destructor must not throw; a
  // directory that can't be removed simply stays.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string nativePath(const std::filesystem::path& path) { return "\\??\\" + path.string(); }

void writeFile(const std::filesystem::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // Keeps the low 8 bits of each draw. The standard fixes the mt19937 sequence, so a seed gives
  // the same bytes on every run.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

namespace {

// Writes the low `size` bytes of value, lowest first: 0x0102 with size 2 becomes 02 01. There is
// no bounds check, so callers size the buffer beforehand.
void putLe(Bytes& out, std::size_t offset, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Widens each char to two bytes and adds no terminator. The unsigned char cast keeps bytes above
// 0x7F from sign-extending into the upper byte.
void putUtf16(Bytes& out, std::size_t offset, const std::string& ascii) {
  for (std::size_t i = 0; i < ascii.size(); ++i) putLe(out, offset + 2 * i, static_cast<unsigned char>(ascii[i]), 2);
}

}  // namespace

// The length field at 24 counts bytes, not characters, and the text starts at 26. A 10-character
// path gives a 52-byte record: length 20, text in bytes 26 to 45, then six zeros.
Bytes attachInfo(const std::string& path, std::int64_t offset, std::int64_t length, bool readOnly) {
  Bytes out(32 + path.size() * 2, 0);
  out[1] = readOnly ? 1 : 0;
  putLe(out, 8, static_cast<std::uint64_t>(offset), 8);
  putLe(out, 16, static_cast<std::uint64_t>(length), 8);
  putLe(out, 24, path.size() * 2, 2);
  putUtf16(out, 26, path);
  return out;
}

Bytes volumeProbe(const std::string& path, std::uint64_t offset) {
  // Four zero bytes follow the text. The minimum of 16 matters only for an empty path, which would
  // otherwise give 14.
  Bytes out(std::max<std::size_t>(16, 14 + path.size() * 2), 0);
  putLe(out, 0, offset, 8);
  putLe(out, 8, path.size() * 2, 2);
  putUtf16(out, 10, path);
  return out;
}

// Two length-prefixed fields of 64 bytes each. Neither string may exceed 63 characters: a longer
// pin would run into the layout's length byte, a longer layout past the end of the buffer.
Bytes openFileInfo(const std::string& pin, const std::string& layout) {
  Bytes out(128, 0);
  out[0] = static_cast<std::uint8_t>(pin.size());
  std::copy(pin.begin(), pin.end(), out.begin() + 1);
  out[64] = static_cast<std::uint8_t>(layout.size());
  std::copy(layout.begin(), layout.end(), out.begin() + 65);
  return out;
}

Bytes createFileInfo(const std::string& password) {
  Bytes out(64, 0);
  out[0] = static_cast<std::uint8_t>(password.size());
  std::copy(password.begin(), password.end(), out.begin() + 1);
  return out;
}

Bytes keyInfo(const Bytes& key) {
  Bytes out(1 + key.size(), 0);
  out[0] = static_cast<std::uint8_t>(key.size());
  std::copy(key.begin(), key.end(), out.begin() + 1);
  return out;
}

Bytes le64(std::uint64_t value) {
  Bytes out(8);
  putLe(out, 0, value, 8);
  return out;
}

std::uint64_t readLe64(const Bytes& bytes, std::size_t offset) {
  std::uint64_t v = 0;
  // Goes from the highest byte down, shifting earlier bytes up. at() throws on a buffer that is
  // too short, so a truncated answer fails the test instead of yielding garbage.
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes.at(offset + static_cast<std::size_t>(i));
  return v;
}

std::uint32_t readLe32(const Bytes& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(offset + static_cast<std::size_t>(i));
  return v;
}

Client::Client(Kernel& kernel, pid_t pid, UserIdentity user)
    : kernel_(kernel), requestor_(Requestor::forUser(pid, std::move(user))) {}

Client::~Client() {
  for (auto& handle : handles_) kernel_.closeHandle(handle);
}

std::shared_ptr<FileObject> Client::open(const std::string& name, NtStatus* status) {
  std::shared_ptr<FileObject> handle;
  NtStatus s = kernel_.openDevice(name, requestor_, &handle);
  // The status is reported on success and failure alike, but only a successful open is recorded
  // for the destructor to close.
  if (status) *status = s;
  if (!ntSuccess(s)) return nullptr;
  handles_.push_back(handle);
  return handle;
}

std::shared_ptr<FileObject> Client::openControl() { return open("\\??\\QuorvaneCtl"); }

std::shared_ptr<FileObject> Client::openDisk(std::uint64_t number, NtStatus* status) {
  return open("\\??\\QuorvaneDisk" + std::to_string(number), status);
}

void Client::close(const std::shared_ptr<FileObject>& handle) {
  kernel_.closeHandle(handle);
  // Forgetting the handle keeps the destructor from closing it a second time.
  std::erase(handles_, handle);
}

RequestResult Client::control(const std::shared_ptr<FileObject>& handle, std::uint32_t code, const Bytes& input,
                              std::uint32_t outputLength) {
  return kernel_.sendAndWait(handle, Request::deviceControl(code, input, outputLength));
}

// Sends a public value derived from fresh random bytes and turns the driver's reply into the
// session key. key_ changes only in the last step, so a failed agreement leaves the previous key
// in use.
NtStatus Client::agreeKey(const std::shared_ptr<FileObject>& handle) {
  crypto::DhGroup group;
  if (group.init() != crypto::kBigOk) return STATUS_UNSUCCESSFUL;
  std::uint8_t random[crypto::kDhValueSize];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return STATUS_UNSUCCESSFUL;
  crypto::BigInt x;
  std::uint8_t mine[crypto::kDhValueSize];
  crypto::clientPrivateExponent(random, &x);
  crypto::clientPublicValue(group, &x, mine);
  RequestResult result =
      control(handle, IOCTL_CTL_KEY_AGREEMENT, Bytes(mine, mine + sizeof mine), crypto::kDhValueSize);
  if (!ntSuccess(result.status)) return result.status;
  // clientSharedSecret gets a bare pointer with no length, so the reply's size has to be checked
  // first.
  if (result.output.size() != crypto::kDhValueSize) return STATUS_UNSUCCESSFUL;
  std::uint8_t secret[crypto::kDhValueSize];
  std::uint8_t key[crypto::kSessionKeySize];
  crypto::clientSharedSecret(group, &x, result.output.data(), secret);
  crypto::sessionKeyFromSecret(secret, key);
  crypto::setKey(key_, key, sizeof key);
  return STATUS_SUCCESS;
}

RequestResult Client::secure(const std::shared_ptr<FileObject>& handle, std::uint32_t code, const Bytes& payload) {
  return control(handle, code, wrapEnvelope(key_.encrypt, payload), 0);
}

RequestResult Client::read(const std::shared_ptr<FileObject>& handle, std::int64_t offset, std::uint32_t length) {
  return kernel_.sendAndWait(handle, Request::read(offset, length));
}

RequestResult Client::write(const std::shared_ptr<FileObject>& handle, std::int64_t offset, const Bytes& data) {
  return kernel_.sendAndWait(handle, Request::write(offset, data));
}

std::uint64_t Client::createDisk(const std::shared_ptr<FileObject>& control) {
  // `this->` is needed because the parameter named control hides the method. The expectations
  // below don't stop the test; without an 8-byte answer the caller gets all ones as the disk
  // number.
  RequestResult result = this->control(control, IOCTL_CTL_CREATE_DISK, {}, 8);
  EXPECT_EQ(result.status, STATUS_SUCCESS) << ntStatusName(result.status);
  EXPECT_EQ(result.information, 8u);
  return result.output.size() == 8 ? readLe64(result.output) : ~std::uint64_t{0};
}

void DriverTest::SetUp() {
  // The directory and the variable are in place before load(), so the driver's entry code already
  // sees them.
  std::filesystem::create_directories(root_.path() / "run");
  setenv("QUORVANE_ROOT", root_.path().c_str(), 1);
  kernel_ = std::make_unique<Kernel>();
  load();
}

void DriverTest::TearDown() {
  clients_.clear();
  unload();
  EXPECT_EQ(kernel_->pool().leakReport(), "");
  EXPECT_EQ(kernel_->pool().unwipedSecretFrees(), 0u);
  kernel_.reset();
  unsetenv("QUORVANE_ROOT");
}

// A failed assertion returns from load() only; a test calling reload() carries on unless it checks
// for fatal failures itself.
void DriverTest::load() { ASSERT_EQ(kernel_->loadDriver("quorvane", driverEntry, &driver_), STATUS_SUCCESS); }

void DriverTest::unload() {
  if (driver_ != nullptr) kernel_->unloadDriver(*driver_);
  // Clearing the pointer makes a second unload() harmless, so a test may unload the driver itself
  // before TearDown does.
  driver_ = nullptr;
}

void DriverTest::reload() {
  // Destroys the clients, so references obtained from client() before a reload dangle afterwards.
  clients_.clear();
  unload();
  load();
}

Client& DriverTest::client(pid_t pid) { return clientAs(pid, UserIdentity::ofCurrentProcess()); }

Client& DriverTest::clientAs(pid_t pid, UserIdentity user) {
  // Each client is allocated separately, so references handed out earlier stay valid when the
  // vector grows.
  clients_.push_back(std::make_unique<Client>(*kernel_, pid, std::move(user)));
  return *clients_.back();
}

std::uint64_t DriverTest::createVolume(Client& c, const std::shared_ptr<FileObject>& control,
                                       const std::filesystem::path& container, const std::string& password,
                                       std::shared_ptr<FileObject>* disk) {
  std::uint64_t number = c.createDisk(control);
  *disk = c.openDisk(number);
  EXPECT_NE(*disk, nullptr);
  // EXPECT_NE lets execution continue, so this return keeps a null handle out of the requests
  // below.
  if (!*disk) return number;
  EXPECT_EQ(c.control(*disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container))).status, STATUS_SUCCESS);
  // The key must be agreed before the next request, whose password record travels encrypted under
  // it; attaching needs no key.
  EXPECT_EQ(c.agreeKey(*disk), STATUS_SUCCESS);
  EXPECT_EQ(c.secure(*disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo(password)).status, STATUS_SUCCESS);
  return number;
}

}  // namespace quor::driver::test
