// The driver's request codes and record layouts as the programs see them: the driver's own
// protocol header, pulled into the programs' namespace, plus what only the programs need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/driver_requests.h"

namespace quor::client {

using namespace driver::requests;

inline constexpr std::size_t kOpenFileInfoSize = OpenFileInfoRecord::kSize;
inline constexpr std::size_t kCreateFileInfoSize = CreateFileInfoRecord::kSize;
inline constexpr std::size_t kMaxSecretText = 63;  // PIN, Layout and Password fields

// Disk numbers come back as all ones when no disk matches.
inline constexpr std::uint64_t kNoDisk = ~std::uint64_t{0};

inline constexpr char kControlDevicePath[] = "\\\\.\\QuorvaneCtl";

}  // namespace quor::client
