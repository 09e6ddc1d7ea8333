// The input is an image from its sector 16 on: a descriptor signature, then the marker field at
// byte 883. The file is read back through the same path as a real image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "quor/imaging/iso_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto direct = quor::imaging::parseIsoMarker(data, size);
  if (direct && size < 14) std::abort();  // "QuorvaneISO", two digits and a space between

  const int fd = memfd_create("iso", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, 32768) == 0 && pwrite(fd, data, size, 32768) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const auto marker = quor::imaging::readIsoMarker(path);
    const bool signature = size >= 7 && data[0] == 1 && std::string(data + 1, data + 6) == "CD001" && data[6] == 1;
    if (quor::imaging::isIsoImage(path) != signature) std::abort();
    if (marker) {
      const std::size_t field = size > 883 ? std::min<std::size_t>(size - 883, 512) : 0;
      if (!signature || quor::imaging::parseIsoMarker(data + 883, field) != marker) std::abort();
    }
  }
  close(fd);
  return 0;
}
