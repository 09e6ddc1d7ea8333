// The sector of a disk: the unit in which the driver encrypts, a container stores and a file
// system addresses its device.
#pragma once

#include <cstddef>

namespace quor::base {

inline constexpr std::size_t kSectorSize = 512;

}  // namespace quor::base
