// Mailslots on abstract AF_UNIX datagram sockets.
#include "quor/platform/mailslot.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

// What /proc/self/sessionid shows for a process outside a login session. parseDecimal accepts it
// as a number, so sessionNumber() has to rule it out itself.
constexpr std::uint32_t kNoLoginSession = 0xFFFFFFFFu;
// Bounds how long a send may block while the receiver's queue is full.
constexpr int kSendTimeoutSeconds = 5;

// The limit of ten digits keeps std::stoull from overflowing; a ten-digit text such as
// "4294967296" then fails the range test. On false, value is left as it was.
bool parseDecimal(const std::string& text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long long parsed = std::stoull(text);
  if (parsed > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// The abstract address of a name: a leading NUL, then the name's UTF-8 bytes, no terminator.
bool abstractAddress(const std::u16string& name, sockaddr_un& address, socklen_t& length) {
  const std::string bytes = utf16ToUtf8(name);
  // One byte of sun_path goes to the leading NUL. With the 108 bytes Linux has there, a name may
  // take up to 107 bytes of UTF-8.
  if (bytes.empty() || bytes.size() + 1 > sizeof(address.sun_path)) return false;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, bytes.data(), bytes.size());
  // The length decides where an abstract name ends, because zero bytes count as part of it. For
  // "abc" it is the offset of sun_path plus 1 + 3; passing sizeof(address) would bind a different
  // name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bytes.size());
  return true;
}

// The user who owns the socket bound to an abstract address, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG with UDIAG_SHOW_UID); none when no socket holds the name or the
// kernel cannot tell.
std::optional<uid_t> abstractNameOwner(const sockaddr_un& address, socklen_t length) {
  // Keeps the leading NUL, since the kernel reports abstract names with it too.
  const std::string wanted(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns the sockets of the whole network namespace; the search for the name happens
  // here, not in the kernel.
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  // All bits set, so that sockets are reported whatever state they are in.
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  std::optional<uid_t> owner;
  if (::send(fd, &query, sizeof(query), 0) == static_cast<ssize_t>(sizeof(query))) {
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
    // The dump arrives as several datagrams, each holding several messages, and ends with
    // NLMSG_DONE or an error. The loop reads on after a match until that end.
    while (!done) {
      const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
      if (received <= 0) break;
      int left = static_cast<int>(received);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
        // What remains after the netlink header and the fixed part of the answer are the
        // attributes, which may come in any order.
        int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
        std::optional<std::string> path;
        std::optional<uid_t> uid;
        for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, attributesLeft);
             a = RTA_NEXT(a, attributesLeft)) {
          if (a->rta_type == UNIX_DIAG_NAME) {
            path.emplace(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
          } else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid_t)) {
            uid_t value;
            memcpy(&value, RTA_DATA(a), sizeof(value));
            uid = value;
          }
        }
        // Both attributes have to be present in the same message. Unbound sockets carry no name
        // and so cannot match.
        if (path == wanted && uid) owner = uid;
      }
    }
  }
  ::close(fd);
  return owner;
}

// Another user may bind a session's name before its programs do. Their messages (command lines
// with storage paths) must not reach such a socket, and its owner is no first instance: only a
// name held by this user or root counts.
bool heldByAnotherUser(const sockaddr_un& address, socklen_t length) {
  const std::optional<uid_t> owner = abstractNameOwner(address, length);
  return owner && *owner != ::geteuid() && *owner != 0;
}

}  // namespace

// Tries the kernel's session id, then XDG_SESSION_ID, then the real user id. An XDG id such as
// "c2" is not decimal and so leads to the user id.
std::uint32_t sessionNumber() {
  std::uint32_t session = kNoLoginSession;
  std::ifstream file("/proc/self/sessionid");
  std::string text;
  if (file >> text && parseDecimal(text, session) && session != kNoLoginSession) return session;
  const char* xdg = ::getenv("XDG_SESSION_ID");
  if (xdg != nullptr && parseDecimal(xdg, session)) return session;
  return static_cast<std::uint32_t>(::getuid());
}

// Base "Foo" and session 3 give "Foo\3". sessionsWithMailslot() takes the same form apart again,
// so the separator and the decimal number must agree in both.
std::u16string sessionMailslotName(const std::u16string& base, std::uint32_t session) {
  return base + u"\\" + utf8ToUtf16(std::to_string(session));
}

Mailslot::~Mailslot() { close(); }

// Can be called repeatedly. An abstract name disappears with its socket, so there is no file to
// remove, and the name becomes free for another create().
void Mailslot::close() {
  if (fd_ >= 0) {
    // A reader blocked in read() on another thread wakes up with an error.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Marks the mailslot as closed: a later read() returns ERROR_INVALID_HANDLE and a second
    // close() does nothing.
    fd_ = -1;
  }
}

// Any mailslot this object already holds is closed first, even if the new name then turns out to
// be invalid. fd_ is set only once bind has succeeded, so a failed create() leaves the object
// closed.
std::int32_t Mailslot::create(const std::u16string& name) {
  close();
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, address, length)) return ERROR_INVALID_NAME;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lastErrorFromErrno();
  const int on = 1;
  // Asked for before bind, so that the first message to arrive already brings the sender's
  // credentials, without which read() drops it.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    const std::int32_t code = lastErrorFromErrno();
    ::close(fd);
    return code;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // close() may overwrite errno, so the reason for the failed bind is kept first.
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return windowsErrorFromErrno(err);
    // ERROR_ALREADY_EXISTS tells the caller that an instance is already listening; a name held by
    // a different user is reported as denied instead.
    return heldByAnotherUser(address, length) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;
  }
  fd_ = fd;
  // read() accepts messages from this user and from root.
  owner_ = ::geteuid();
  return ERROR_SUCCESS;
}

// Blocks until an accepted message arrives and returns one message per call. On
// ERROR_INSUFFICIENT_BUFFER the message is still queued and received is 0, so the caller enlarges
// the buffer and calls again.
std::int32_t Mailslot::read(std::vector<std::byte>& buffer, std::size_t& received) {
  received = 0;
  for (;;) {
    const int fd = fd_;
    if (fd < 0) return ERROR_INVALID_HANDLE;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{buffer.data(), buffer.size()};
    // Built anew on each pass, because recvmsg overwrites the control length and flags.
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // Peek first: a datagram longer than the buffer must stay queued for the larger read.
    const ssize_t peeked = ::recvmsg(fd, &message, MSG_PEEK | MSG_TRUNC);
    if (peeked < 0) {
      if (errno == EINTR) continue;
      return lastErrorFromErrno();
    }
    const ucred* sender = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
      }
    }
    // An empty datagram also peeks as 0 bytes, but it comes with credentials; the missing sender
    // is what marks a shutdown.
    if (sender == nullptr && peeked == 0) return ERROR_INVALID_HANDLE;  // shut down by close()
    const bool accepted = sender != nullptr && (sender->uid == owner_ || sender->uid == 0);
    if (!accepted) {
      char discard;
      // Reading one byte removes the whole datagram, since a datagram socket discards what does
      // not fit. Without this the refused message would be peeked again on each pass.
      if (::recv(fd, &discard, 1, 0) < 0 && errno != EMSGSIZE) return lastErrorFromErrno();
      ++dropped_;
      std::fprintf(stderr, "mailslot: dropped a message of %zd bytes from uid %ld pid %ld\n", peeked,
                   sender != nullptr ? static_cast<long>(sender->uid) : -1L,
                   sender != nullptr ? static_cast<long>(sender->pid) : -1L);
      continue;
    }
    // MSG_TRUNC makes peeked the true length: a 700-byte message and a 512-byte buffer give 700,
    // and the message is left for a later call.
    if (static_cast<std::size_t>(peeked) > buffer.size()) return ERROR_INSUFFICIENT_BUFFER;
    // Takes the datagram that was just peeked, which holds as long as one thread at a time reads
    // this mailslot.
    const ssize_t taken = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (taken < 0) {
      if (errno == EINTR) continue;
      return lastErrorFromErrno();
    }
    received = static_cast<std::size_t>(taken);
    return ERROR_SUCCESS;
  }
}

// True means that the connect succeeded and the owner check did not refuse the name; it does not
// mean that the message was delivered.
bool sendToMailslot(const std::u16string& name, const void* data, std::size_t size) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, address, length)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  // Asked after the connect: the socket it reached keeps the name for as long as it lives.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || heldByAnotherUser(address, length)) {
    ::close(fd);
    return false;
  }
  // A zero-length datagram would still be a message; the result is not examined, as with a
  // mailslot write.
  ssize_t sent;
  // Only an interrupted call is repeated. A timeout fails with another error and ends the loop,
  // and MSG_NOSIGNAL turns a broken connection into an error rather than SIGPIPE.
  do {
    sent = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return true;
}

// Sends the text as UTF-16 with the low byte first and no terminator: U+20AC goes out as AC 20.
// The message length tells the receiver where the text ends.
bool sendToMailslot(const std::u16string& name, const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return sendToMailslot(name, bytes.data(), bytes.size());
}

std::vector<std::uint32_t> sessionsWithMailslot(const std::u16string& base, const std::string& procNetUnix) {
  // /proc/net/unix prints the leading NUL of an abstract name as '@', so session 3 of base "Foo"
  // shows up as "@Foo\3".
  const std::string prefix = "@" + utf16ToUtf8(base) + "\\";
  std::vector<std::uint32_t> sessions;
  std::istringstream lines(procNetUnix);
  std::string line;
  std::getline(lines, line);  // the column headers
  while (std::getline(lines, line)) {
    // Num RefCount Protocol Flags Type St Inode Path: the path is what follows the seventh field.
    std::istringstream fields(line);
    std::string field;
    int count = 0;
    while (count < 7 && fields >> field) ++count;
    std::string path;
    // Unbound sockets have no eighth field and are skipped here, as are names outside the prefix.
    if (count < 7 || !(fields >> path) || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::uint32_t session = 0;
    if (parseDecimal(path.substr(prefix.size()), session)) sessions.push_back(session);
  }
  // std::unique removes only neighbouring duplicates, and the binary search in mailslotExists()
  // needs ascending order.
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  return sessions;
}

// Works on a snapshot of the socket table; when the file cannot be read the text is empty and so
// is the result.
std::vector<std::uint32_t> sessionsWithMailslot(const std::u16string& base) {
  std::ifstream file("/proc/net/unix");
  std::stringstream text;
  text << file.rdbuf();
  return sessionsWithMailslot(base, text.str());
}

bool mailslotExists(const std::u16string& base, std::uint32_t session) {
  const std::vector<std::uint32_t> sessions = sessionsWithMailslot(base);
  return std::binary_search(sessions.begin(), sessions.end(), session);
}

}  // namespace quor::platform
