// Mailslots: one-way message boxes of a login session, realised as AF_UNIX datagram sockets in the
// abstract namespace whose name is the session mailslot name.
//
// The first program of a session that binds the name owns the mailslot and reads it; everyone
// else sends single datagrams to it. The abstract namespace is open to every local user, so the
// owner asks the kernel for each sender's credentials (SO_PASSCRED) and drops datagrams from other
// users than its own (root excepted). Another user can also bind a session's name first: a name
// held by another user than the caller and root (the kernel's socket diagnostics tell who holds
// it) is no mailslot of the caller's, so nothing is sent to it and creating it gives 5, not 183.
// The installer's probe lists the names from /proc/net/unix without creating or touching a socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::platform {

// The product's mailslot base name.
inline constexpr char16_t kMailslotBaseName[] = u"\\\\.\\mailslot\\{7c1e4b90-2f6d-4a83-b5e2-9d04c6a1f378}";

// The calling process's session number: /proc/self/sessionid when the process belongs to a login
// session, else $XDG_SESSION_ID when it is a decimal number, else the real user id, so that one
// user's processes outside any session still share one mailslot.
std::uint32_t sessionNumber();

// base + "\" + session in decimal.
std::u16string sessionMailslotName(const std::u16string& base, std::uint32_t session);

// The owner side of a mailslot: a bound datagram socket that only reads.
class Mailslot {
 public:
  Mailslot() = default;
  ~Mailslot();
  Mailslot(const Mailslot&) = delete;
  Mailslot& operator=(const Mailslot&) = delete;

  // Binds the name. 0 when this process now owns the mailslot; ERROR_ALREADY_EXISTS (183) when
  // another process of this user or root owns it; ERROR_ACCESS_DENIED (5) when another user
  // holds the name; another Windows error code otherwise.
  [[nodiscard]] std::int32_t create(const std::u16string& name);
  bool isOpen() const noexcept { return fd_ >= 0; }
  void close();

  // Waits for the next datagram of an accepted sender and moves it into buffer. 0 with its
  // length in `received`; ERROR_INSUFFICIENT_BUFFER (122) when it is longer than the buffer, in
  // which case it stays queued for the next read with a larger buffer; another code when reading
  // failed (ERROR_INVALID_HANDLE after close). Datagrams from other users are read, dropped and
  // written to standard error, and the wait goes on.
  [[nodiscard]] std::int32_t read(std::vector<std::byte>& buffer, std::size_t& received);

  // How many datagrams were dropped for their sender.
  std::uint64_t droppedCount() const noexcept { return dropped_; }

 private:
  int fd_ = -1;
  uid_t owner_ = 0;
  std::uint64_t dropped_ = 0;
};

// Sends one message to the mailslot of that name. True when the mailslot exists and is held by
// this user or root (the message could be addressed to it), as opening a mailslot for writing tells; whether the
// datagram was then taken is not reported. A send that the owner does not take within a few seconds is given up, so a
// hung owner cannot hold the sender.
bool sendToMailslot(const std::u16string& name, const void* data, std::size_t size);
bool sendToMailslot(const std::u16string& name, const std::u16string& text);

// Whether the mailslot base\session exists (is bound by some process).
bool mailslotExists(const std::u16string& base, std::uint32_t session);
// The sessions for which a mailslot base\<session> exists, ascending.
std::vector<std::uint32_t> sessionsWithMailslot(const std::u16string& base);
// The same from the text of a /proc/net/unix table.
std::vector<std::uint32_t> sessionsWithMailslot(const std::u16string& base, const std::string& procNetUnix);

}  // namespace quor::platform
