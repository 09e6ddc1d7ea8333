// A bare protocol client for host tests: speaks protocol/wire.h directly, so that tests can also send
// what a well-behaved client never would.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "base/byte_order.h"

namespace quor::host::test {

// The input of an echo whose message (an 8-byte control header and the input) takes `datagrams`
// datagrams, all but the last full.
inline std::vector<std::uint8_t> echoInputOfDatagrams(std::size_t datagrams) {
  return std::vector<std::uint8_t>((datagrams - 1) * wire::kMaxFragmentPayload - 8 + 100, 0x5A);
}

class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the host has taken every datagram sent so far off the socket.
  bool allTaken() const {
    int unread = 0;
    return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  int fd() const { return fd_; }

  bool sendRaw(const std::vector<std::uint8_t>& datagram) {
    return ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
  }
  bool send(wire::Type type, std::uint64_t id, const std::vector<std::uint8_t>& payload = {}) {
    for (const auto& d : wire::fragment(type, id, payload)) {
      if (!sendRaw(d)) return false;
    }
    return true;
  }

  // The next logical message; std::nullopt at end of stream, on timeout or on a bad message.
  std::optional<wire::Reassembler::Message> receive(int timeoutMs = 10000) {
    wire::Reassembler reassembler;
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      // A host that hangs up on unread requests reports that once; what it sent before follows.
      if (n < 0 && errno == ECONNRESET) continue;
      if (n <= 0) return std::nullopt;
      if (!reassembler.add({buffer.data(), static_cast<std::size_t>(n)})) return std::nullopt;
      if (auto m = reassembler.take()) return m;
    }
  }
  // True when the host ends the connection (end of stream) within the timeout.
  bool closedByHost(int timeoutMs = 10000) {
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  struct Answer {
    std::uint64_t id = 0;
    std::uint32_t status = 0xFFFFFFFF;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> data;
  };
  std::optional<Answer> answer(int timeoutMs = 10000) {
    auto m = receive(timeoutMs);
    if (!m || m->type != wire::Type::Completion) return std::nullopt;
    auto c = wire::decodeCompletion(m->payload);
    if (!c) return std::nullopt;
    return Answer{m->requestId, c->status, c->information, std::move(c->data)};
  }
  Answer call(wire::Type type, std::uint64_t id, const std::vector<std::uint8_t>& payload = {}) {
    if (!send(type, id, payload)) return {};
    auto a = answer();
    return a ? *a : Answer{};
  }
  Answer open(const std::string& name) { return call(wire::Type::Open, 1, bytes(name)); }

  static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
  static std::vector<std::uint8_t> ioctl(std::uint32_t code, std::uint32_t outputLength,
                                         const std::vector<std::uint8_t>& input = {}) {
    std::vector<std::uint8_t> p(8 + input.size());
    quor::base::storeLe<std::uint32_t>(p.data(), code);
    quor::base::storeLe<std::uint32_t>(p.data() + 4, outputLength);
    std::copy(input.begin(), input.end(), p.begin() + 8);
    return p;
  }
  static std::vector<std::uint8_t> transfer(std::int64_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> p(12);
    quor::base::storeLe<std::uint64_t>(p.data(), static_cast<std::uint64_t>(offset));
    quor::base::storeLe<std::uint32_t>(p.data() + 8, length);
    return p;
  }
  static std::vector<std::uint8_t> u64(std::uint64_t v) {
    std::vector<std::uint8_t> p(8);
    quor::base::storeLe<std::uint64_t>(p.data(), v);
    return p;
  }

 private:
  int fd_ = -1;
};

}  // namespace quor::host::test
