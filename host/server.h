// The driver host's device server: serves a kernel's devices to programs over one AF_UNIX
// SOCK_SEQPACKET socket. One connection is one handle; the requesting process and user are the
// connection's peer credentials. Wire format: protocol/wire.h and docs/PROTOCOL.md.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_options.h"
#include "host/output_pump.h"
#include "host/pending_budget.h"
#include "kernel/kernel.h"

namespace quor::host {

class Connection;

class Server {
 public:
  Server(kernel::Kernel& kernel, std::string socketPath, HostLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket and starts accepting: a host that runs as root serves every user (socket
  // mode 0666; each request runs with its sender's rights), any other host only its own user
  // (mode 0600, and peers of another user are refused at once with a Refused message). The
  // socket file appears only once the socket listens. A socket file left by a dead host is
  // replaced; one that a live host answers on is an error ("already running"), and so is a file
  // that is not a socket. A user who holds limits.connectionsPerUser connections gets the next
  // one refused with STATUS_QUOTA_EXCEEDED; while the host has no descriptor left, every new
  // connection is refused with STATUS_INSUFFICIENT_RESOURCES.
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
  // Accepts one waiting connection and serves or refuses it; false when the host is out of
  // descriptors and could not even refuse it, so that accepting should pause.
  bool acceptOne();
  // Refuses the connection waiting in the backlog while no descriptor is left, with the spare one.
  bool refuseWithSpare();
  void reapFinished();
  std::size_t connectionsOf(uid_t user) const;

  kernel::Kernel& kernel_;
  const std::string socketPath_;
  const HostLimits limits_;
  PendingBudget budget_;
  std::unique_ptr<OutputPump> pump_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  // Signalled by each connection that finished.
  int finishedFd_ = -1;
  // Held open for the moment the descriptors run out: closed, it makes room to accept and refuse.
  int spareFd_ = -1;
  bool outOfDescriptors_ = false;  // logged once per shortage
  std::map<uid_t, bool> overCapLogged_;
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
