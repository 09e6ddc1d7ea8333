// The driver host's device server: serves a kernel's devices to programs over one AF_UNIX
// SOCK_SEQPACKET socket. One connection is one handle; the requesting process and user are the
// connection's peer credentials. Wire format: protocol/wire.h and docs/PROTOCOL.md.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/output_pump.h"
#include "kernel/kernel.h"

namespace quor::host {

class Connection;

class Server {
 public:
  Server(kernel::Kernel& kernel, std::string socketPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket and starts accepting: a host that runs as root serves every user (socket
  // mode 0666; each request runs with its sender's rights), any other host only its own user
  // (mode 0600, and peers of another user are refused at once with a Refused message). The
  // socket file appears only once the socket listens. A socket file left by a dead host is
  // replaced; one that a live host answers on is an error ("already running"), and so is a file
  // that is not a socket.
  bool start(std::string* error);
  // Stops accepting and closes every connection: each handle's outstanding requests are
  // cancelled and its IRP_MJ_CLOSE is sent before this returns. The socket file is removed.
  void stop();

  const std::string& socketPath() const { return socketPath_; }
  std::size_t connectionCount() const;

 private:
  // Gives the listening socket at `temporary` the real name; refuses to take the name from a
  // live host or from a file that is not a socket.
  bool publish(const std::string& temporary, const sockaddr_un& address, std::string* error);
  void acceptLoop();
  void reapFinished();

  kernel::Kernel& kernel_;
  const std::string socketPath_;
  std::unique_ptr<OutputPump> pump_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::list<std::shared_ptr<Connection>> connections_;
};

// Whether the host serves every user: only when it runs as root, for only root can act with the
// rights of the user who asks.
bool servesEveryone();

// The runtime directory: <root>/run for a root given with --root or QUORVANE_ROOT, else
// /run/quorvane. `root` may be empty.
std::string runtimeDirectory(const std::string& root);

}  // namespace quor::host
