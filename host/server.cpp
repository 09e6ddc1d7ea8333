#include "host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/connection.h"
#include "base/byte_order.h"

namespace quor::host {

using namespace quor::kernel;

namespace {

bool fillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a live host answers on the socket file.
bool hostAnswers(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

Requestor peerOf(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length);
  UserIdentity user{cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  socklen_t groupBytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupBytes) != 0 && errno == ERANGE) {
    groups.resize(groupBytes / sizeof(gid_t));
    getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupBytes);
  }
  groups.resize(groupBytes / sizeof(gid_t));
  user.groups = std::move(groups);
  return Requestor::forUser(cred.pid, std::move(user));
}

// Tells a peer why it may not use this host (STATUS_ACCESS_DENIED: another user's host;
// STATUS_QUOTA_EXCEEDED: too many connections of its user; STATUS_INSUFFICIENT_RESOURCES: no
// descriptor left), then hangs up without reading anything it sent.
void refuse(int fd, NtStatus status) {
  std::vector<std::uint8_t> payload(4);
  base::storeLe<std::uint32_t>(payload.data(), status);
  const auto datagram = wire::fragment(wire::Type::Refused, 0, payload).front();
  [[maybe_unused]] ssize_t sent = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// How long accepting pauses when not even the spare descriptor could refuse a connection.
constexpr int kOutOfDescriptorsPauseMs = 200;

}  // namespace

bool servesEveryone() { return geteuid() == 0; }

std::string runtimeDirectory(const std::string& root) {
  if (!root.empty()) return root + "/run";
  const char* env = std::getenv("QUORVANE_ROOT");
  if (env != nullptr && env[0] != '\0') return std::string(env) + "/run";
  return "/run/quorvane";
}

Server::Server(Kernel& kernel, std::string socketPath, HostLimits limits)
    : kernel_(kernel),
      socketPath_(std::move(socketPath)),
      limits_(limits),
      budget_(limits.pendingBytesPerUser, limits.pendingBytes) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
  sockaddr_un address{};
  if (!fillAddress(socketPath_, &address)) {
    *error = "socket path too long: " + socketPath_;
    return false;
  }
  // Programs take the socket file as "the driver is loaded" and connect at once, so the name must
  // only ever point at a socket that already listens: the socket is made ready under a private
  // name in the same folder and then given its real name in one step.
  const std::string folder = socketPath_.substr(0, socketPath_.rfind('/') + 1);
  static std::atomic<unsigned> serial{0};
  const std::string temporary = folder + ".qv" + std::to_string(getpid()) + "." + std::to_string(serial++);
  sockaddr_un temporaryAddress{};
  if (!fillAddress(temporary, &temporaryAddress)) {
    *error = "socket path too long: " + temporary;
    return false;
  }
  ::unlink(temporary.c_str());  // only a dead process of the same id can have left this name
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  finishedFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spareFd_ = openSpare();
  bool ready = false;
  if (listenFd_ < 0 || stopFd_ < 0 || finishedFd_ < 0 || spareFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof temporaryAddress) != 0) {
    *error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
  } else {
    if (listen(listenFd_, 64) != 0 || chmod(temporary.c_str(), servesEveryone() ? 0666 : 0600) != 0) {
      *error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
    } else {
      ready = publish(temporary, address, error);
    }
    ::unlink(temporary.c_str());
  }
  if (!ready) {
    for (int fd : {listenFd_, stopFd_, finishedFd_, spareFd_}) {
      if (fd >= 0) ::close(fd);
    }
    listenFd_ = stopFd_ = finishedFd_ = spareFd_ = -1;
    return false;
  }
  pump_ = std::make_unique<OutputPump>();
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

bool Server::publish(const std::string& temporary, const sockaddr_un& address, std::string* error) {
  // link() claims a free name atomically, so of two hosts starting at once only one gets it.
  if (::link(temporary.c_str(), socketPath_.c_str()) == 0) return true;
  if (errno != EEXIST) {
    *error = "cannot create " + socketPath_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(socketPath_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    *error = socketPath_ + " exists and is not a socket";
    return false;
  }
  if (hostAnswers(address)) {
    *error = "a driver host is already running on " + socketPath_;
    return false;
  }
  // A socket file left by a dead host: replaced in one step, so that the name never goes missing.
  if (::rename(temporary.c_str(), socketPath_.c_str()) != 0) {
    *error = "cannot replace " + socketPath_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Server::acceptLoop() {
  bool pausing = false;
  while (!stopping_) {
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {finishedFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    const int ready = poll(fds, pausing ? 2 : 3, pausing ? kOutOfDescriptorsPauseMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(finishedFd_, &count, sizeof count);
      reapFinished();
    }
    pausing = false;
    if (fds[2].revents & POLLIN) pausing = !acceptOne();
  }
}

bool Server::acceptOne() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
    if (!outOfDescriptors_) {
      std::fprintf(stderr, "quorvane: out of file descriptors (%s); new connections are refused until some close\n",
                   std::strerror(errno));
      outOfDescriptors_ = true;
    }
    return refuseWithSpare();
  }
  outOfDescriptors_ = false;
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
    ::close(fd);
    return true;
  }
  // A host of an ordinary user can open paths with that user's rights only, so it would lend
  // them to whoever connects; it serves its own user alone. The peer is the process that
  // connected, whatever it sends later.
  if (!servesEveryone() && peer.uid != geteuid()) {
    std::fprintf(stderr, "quorvane: refused process %d of user %u: this host serves only user %u\n",
                 static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), static_cast<unsigned>(geteuid()));
    refuse(fd, STATUS_ACCESS_DENIED);
    return true;
  }
  std::lock_guard lock(lock_);
  if (stopping_) {
    ::close(fd);
    return true;
  }
  if (connectionsOf(peer.uid) >= limits_.connectionsPerUser) {
    // Logged once while the user stays at the cap, so that a flood does not flood the log.
    if (!overCapLogged_[peer.uid]) {
      std::fprintf(stderr, "quorvane: user %u holds %zu connections, the most one user may; refusing more\n",
                   static_cast<unsigned>(peer.uid), limits_.connectionsPerUser);
      overCapLogged_[peer.uid] = true;
    }
    refuse(fd, STATUS_QUOTA_EXCEEDED);
    return true;
  }
  overCapLogged_.erase(peer.uid);
  auto connection = std::make_shared<Connection>(kernel_, *pump_, fd, peerOf(fd),
                                                 ConnectionServices{budget_, limits_.stallTimeout, finishedFd_});
  connections_.push_back(connection);
  connection->start();
  return true;
}

bool Server::refuseWithSpare() {
  if (spareFd_ < 0) spareFd_ = openSpare();
  if (spareFd_ < 0) return false;
  ::close(spareFd_);
  spareFd_ = -1;
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) refuse(fd, STATUS_INSUFFICIENT_RESOURCES);
  spareFd_ = openSpare();
  return fd >= 0;
}

std::size_t Server::connectionsOf(uid_t user) const {
  std::size_t count = 0;
  for (const auto& c : connections_) count += !c->finished() && c->user() == user ? 1 : 0;
  return count;
}

void Server::reapFinished() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->join();
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  for (int fd : {stopFd_, spareFd_}) {
    if (fd >= 0) ::close(fd);
  }
  listenFd_ = stopFd_ = spareFd_ = -1;
  std::list<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(lock_);
    all.swap(connections_);
  }
  for (auto& c : all) c->requestStop();
  for (auto& c : all) c->join();
  all.clear();
  pump_.reset();
  if (finishedFd_ >= 0) ::close(finishedFd_);
  finishedFd_ = -1;
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(lock_);
  std::size_t live = 0;
  for (const auto& c : connections_) live += c->finished() ? 0 : 1;
  return live;
}

}  // namespace quor::host
