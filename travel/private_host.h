// A driver host of the user's own, for a run of the travel program that may not install the
// service: the carried host runs as the user from a private folder, serves only that user and
// mounts the storage's drive through fusermount3, and goes with everything it made when the
// program ends.
//
// The folder is made with mode 0700 in $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp). It holds the
// host executable, written from the program's "DRIVER64" resource (0700), and the host's whole
// root: its runtime folder with the socket (0600), the drives and the machine store. The program
// reaches that host by taking the folder's root as its QUORVANE_ROOT.
//
// The host holds the read end of a pipe whose only write end stays in this program: when the
// program ends in any way, killed included, the host ends too (writing every file back) instead
// of serving the decrypted drive on.
#pragma once

#include <sys/types.h>

#include <string>

namespace quor::travel {

class PrivateHost {
 public:
  PrivateHost() = default;
  ~PrivateHost();
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;

  // Makes the folder, writes the carried host and starts it, and returns once its socket is
  // published. Raises QuorError: the resource's errors as extractDriver gives them ("Driver not
  // found\n", "Invalid processor family"), the system's code for a folder or file that cannot be
  // made, ERROR_SERVICE_REQUEST_TIMEOUT (1053) when the host does not serve within the wait, or
  // the failure the host wrote to its standard error when it ended at start.
  void start();
  // Asks the host to end (SIGTERM: it closes every handle and unloads the driver, which takes down
  // what is still mounted), waits for it, and removes the folder. A host that does not end within
  // the wait is killed and its mounts are detached, so nothing stays behind. Safe to call again.
  void stop();

  bool isRunning() const { return pid_ > 0; }
  // The host's root (QUORVANE_ROOT for the programs that talk to it); empty before start.
  const std::string& root() const { return root_; }
  // The private folder itself.
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

 private:
  std::string folder_;
  std::string root_;
  pid_t pid_ = -1;
  int lifelineFd_ = -1;
};

}  // namespace quor::travel
