// The program's medium.
#include "app/program_medium.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace quor::app {

ProgramMedium::ProgramMedium(std::string folder) : folder_(std::move(folder)) {
  struct stat info {};
  known_ = ::stat(folder_.c_str(), &info) == 0;
  device_ = info.st_dev;
}

bool ProgramMedium::present() const {
  // Without a device noted at the start there is nothing to compare, so the medium counts as
  // present.
  if (!known_) return true;
  struct stat info {};
  // Other errors, such as EACCES, do not prove the medium gone.
  if (::stat(folder_.c_str(), &info) != 0)
    return errno != ENOENT && errno != ENOTDIR && errno != ENODEV && errno != ENOTCONN;
  return info.st_dev == device_;
}

}  // namespace quor::app
