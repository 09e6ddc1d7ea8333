// The file system a program was started from, so that a program run from a medium (a stick's
// mount point, a drive's folder) can end when the medium goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace quor::app {

class ProgramMedium {
 public:
  // Notes the device of the folder the program lies in.
  explicit ProgramMedium(std::string folder);

  // False once the folder is gone or lies on another file system than at the start (its medium
  // was unmounted; the mount point left behind belongs to the file system above it).
  bool present() const;

 private:
  std::string folder_;
  dev_t device_ = 0;
  bool known_ = false;
};

}  // namespace quor::app
