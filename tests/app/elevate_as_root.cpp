// The tests' elevation command, standing in for pkexec (which needs polkitd and a system bus):
// installed set-user-id root in a test's temporary root, it runs the given program as root with
// the caller's environment.
#include <grp.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("elevate_as_root");
    return 127;
  }
  ::execv(argv[1], argv + 1);
  std::perror("elevate_as_root");
  return 127;
}
