// Random requests against the loaded driver, in-process: a sequence of operations, each a device
// control with a chosen code (or one of the protocol's codes), lengths and buffer on the control
// device or on a disk; reads, writes and flushes; secure requests wrapped under the agreed key
// (payloads the fuzzer chooses) or raw malformed envelopes; and overwrites of the container file
// before it is attached. Every input gets a fresh disk and at most a few open attempts; the open
// delay follows the container across disks, so each input ends by forgetting its attempts, and
// with all disks removed. An event wait stays pending until an event or a
// cancel, as the programs' listeners keep it, so it is sent without waiting and cancelled at the
// end of the input unless an event completed it first. Afterwards the pool must hold no secret
// left unwiped.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/dh.h"
#include "driver/control_device_state.h"
#include "driver/driver_entry.h"
#include "protocol/envelope.h"
#include "protocol/driver_requests.h"
#include "kernel/kernel.h"
#include "kernel/sync.h"

namespace {

using namespace quor::kernel;
using namespace quor::driver;
namespace crypto = quor::crypto;

constexpr std::uint32_t kCodes[] = {
    IOCTL_CTL_LIST_DISKS,
    IOCTL_CTL_WAIT_EVENT,
    IOCTL_CTL_PROBE_VOLUME,
    IOCTL_CTL_GET_VERSION,
    IOCTL_CTL_COUNT_DELETED_DISKS,
    IOCTL_CTL_READ_USER_DATA,
    IOCTL_CTL_READ_VOLUME_ID,
    IOCTL_CTL_CREATE_DISK,
    IOCTL_CTL_REMOVE_DISK,
    IOCTL_VD_GET_INFO,
    IOCTL_VD_SET_USER_DATA,
    IOCTL_VD_GET_USER_DATA,
    IOCTL_VD_CHECK_BACKING,
    IOCTL_VD_VERIFY_BACKING,
    IOCTL_VD_OPEN_RAW,
    IOCTL_VD_CLOSE,
    IOCTL_VD_ATTACH,
    IOCTL_VD_OPEN_PIN,
    IOCTL_VD_CREATE_PASSWORD,
    IOCTL_VD_OPEN_KEY,
    IOCTL_VD_CREATE_KEY,
    IOCTL_DISK_GET_DRIVE_GEOMETRY,
    IOCTL_DISK_GET_PARTITION_INFO,
    IOCTL_DISK_GET_PARTITION_INFO_EX,
    IOCTL_DISK_SET_PARTITION_INFO,
    IOCTL_DISK_VERIFY,
    IOCTL_DISK_IS_WRITABLE,
    IOCTL_DISK_GET_LENGTH_INFO,
    IOCTL_DISK_CHECK_VERIFY,
    IOCTL_MOUNTDEV_QUERY_DEVICE_NAME,
    IOCTL_MOUNTDEV_QUERY_UNIQUE_ID,
    IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
};

struct World {
  Kernel kernel;
  DriverObject* driver = nullptr;
  std::shared_ptr<FileObject> control;
  crypto::AesKeyPair key;
  std::filesystem::path container;
  Requestor requestor = Requestor::forUser(777, UserIdentity::ofCurrentProcess());
};

World* world() {
  static World* w = [] {
    auto* made = new World;
    std::string dir = (std::filesystem::temp_directory_path() / "fuzzdrv.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("QUORVANE_ROOT", dir.c_str(), 1);
    made->container = std::filesystem::path(dir) / "c.img";
    if (made->kernel.loadDriver("quorvane", driverEntry, &made->driver) != STATUS_SUCCESS) std::abort();
    if (made->kernel.openDevice("\\??\\QuorvaneCtl", made->requestor, &made->control) != STATUS_SUCCESS) std::abort();
    crypto::DhGroup group;
    group.init();
    std::uint8_t random[128], mine[128], secret[128], sessionKey[16];
    if (getrandom(random, sizeof random, 0) != 128) std::abort();
    crypto::BigInt x;
    crypto::clientPrivateExponent(random, &x);
    crypto::clientPublicValue(group, &x, mine);
    RequestResult r = made->kernel.sendAndWait(
        made->control, Request::deviceControl(IOCTL_CTL_KEY_AGREEMENT, std::span(mine, 128), 128));
    if (r.status != STATUS_SUCCESS) std::abort();
    crypto::clientSharedSecret(group, &x, r.output.data(), secret);
    crypto::sessionKeyFromSecret(secret, sessionKey);
    crypto::setKey(made->key, sessionKey, 16);
    return made;
  }();
  return w;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Requests sent without waiting for them; each must complete once cancelled.
class PendingRequests {
 public:
  void send(Kernel& kernel, const std::shared_ptr<FileObject>& target, std::shared_ptr<Request> request) {
    auto done = std::make_shared<Event>(EventType::Notification);
    request->setCompletionRoutine([done](Request&) { done->set(); });
    (void)kernel.callDriver(target, request);  // answered through the completion routine
    sent_.push_back({std::move(request), std::move(done)});
  }
  void cancelAndWait() {
    for (auto& s : sent_) s.request->cancel();
    for (auto& s : sent_) s.done->wait();
    sent_.clear();
  }

 private:
  struct Sent {
    std::shared_ptr<Request> request;
    std::shared_ptr<Event> done;
  };
  std::vector<Sent> sent_;
};

std::vector<std::uint8_t> attachRecord(const std::string& path, std::int64_t offset, std::int64_t length, bool ro) {
  std::vector<std::uint8_t> out(32 + path.size() * 2, 0);
  out[1] = ro ? 1 : 0;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(offset) >> (8 * i));
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i));
  out[24] = static_cast<std::uint8_t>(path.size() * 2);
  out[25] = static_cast<std::uint8_t>((path.size() * 2) >> 8);
  for (std::size_t i = 0; i < path.size(); ++i) out[26 + 2 * i] = static_cast<std::uint8_t>(path[i]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *world();
  Kernel& k = w.kernel;
  Reader in(data, size);

  // The container: 64 KiB, its first bytes taken from the input when it asks for it.
  std::vector<std::uint8_t> content(64 * 1024, 0);
  if (in.byte() & 1) {
    auto head = in.bytes(in.u16() % 8192);
    std::copy(head.begin(), head.end(), content.begin());
  }
  {
    std::ofstream out(w.container, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  RequestResult created = k.sendAndWait(w.control, Request::deviceControl(IOCTL_CTL_CREATE_DISK, {}, 8));
  if (created.status != STATUS_SUCCESS) std::abort();
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = number << 8 | created.output[static_cast<std::size_t>(i)];
  std::shared_ptr<FileObject> disk;
  if (k.openDevice("\\??\\QuorvaneDisk" + std::to_string(number), w.requestor, &disk) != STATUS_SUCCESS) std::abort();
  if (in.byte() & 1) {
    auto record =
        attachRecord("\\??\\" + w.container.string(), static_cast<std::int64_t>(in.u16()) * 512 % 65536, 0, false);
    k.sendAndWait(disk, Request::deviceControl(IOCTL_VD_ATTACH, record, 0));
  }

  PendingRequests waits;
  int opens = 0;
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    const bool onDisk = op & 0x80;
    const std::shared_ptr<FileObject>& target = onDisk ? disk : w.control;
    switch (op & 0x07) {
      case 0:
      case 1: {  // device control, a protocol code or any code
        std::uint32_t code = (op & 0x08) ? in.u32() : kCodes[in.byte() % std::size(kCodes)];
        if (code == IOCTL_VD_OPEN_PIN || code == IOCTL_VD_OPEN_KEY) {
          if (++opens > 3) break;  // the fourth attempt on a disk waits
        }
        const std::uint32_t outLength = in.u16() % 8192;
        auto input = in.bytes(in.u16() % 4096);
        if (isSecureCode(code) && (op & 0x10)) input = wrapEnvelope(w.key.encrypt, input);
        if (code == IOCTL_CTL_WAIT_EVENT) {
          waits.send(k, target, Request::deviceControl(code, input, outLength));
        } else {
          k.sendAndWait(target, Request::deviceControl(code, input, outLength));
        }
        break;
      }
      case 2:
        k.sendAndWait(target, Request::read(static_cast<std::int64_t>(in.u32()) - 1024, in.u16() % 16384));
        break;
      case 3: {
        const auto offset = static_cast<std::int64_t>(in.u32()) - 1024;
        auto bytes = in.bytes(in.u16() % 4096);
        k.sendAndWait(target, Request::write(offset, bytes));
        break;
      }
      case 4:
        k.sendAndWait(target, Request::flush());
        break;
      default: {
        // A key agreement whose output is one byte short must be refused (and so leave the
        // session's key, which the harness wraps with, as it was).
        auto input = in.bytes(128);
        input.resize(128);
        RequestResult r = k.sendAndWait(target, Request::deviceControl(IOCTL_CTL_KEY_AGREEMENT, input, 127));
        if (ntSuccess(r.status)) std::abort();
        break;
      }
    }
  }

  k.closeHandle(disk);
  RequestResult removed = k.sendAndWait(w.control, Request::deviceControl(IOCTL_CTL_REMOVE_ALL_DISKS, {}, 4));
  if (removed.status != STATUS_SUCCESS || removed.output.size() != 4 || removed.output[0] != 0) std::abort();
  waits.cancelAndWait();
  struct stat container {};
  if (stat(w.container.c_str(), &container) == 0) {
    if (ControlDeviceState* control = liveControl(w.control->device())) {
      control->openDelays.reset(ContainerIdentity{container.st_dev, container.st_ino, false});
    }
  }
  if (k.pool().unwipedSecretFrees() != 0) std::abort();
  return 0;
}
