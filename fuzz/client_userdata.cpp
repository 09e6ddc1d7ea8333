// The user data list as it is read from any header a program probes: parsing must stay within the
// bytes, and a list parsed and written again must parse to the same entries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quor/client/disk_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quor::client::UserDataList list;
  list.parse(data, size);
  std::vector<std::uint8_t> written(3072);
  const std::size_t length = list.serialise(written.data(), written.size());
  if (length > written.size()) std::abort();
  if (length == 0) return 0;
  quor::client::UserDataList again;
  again.parse(written.data(), length);
  std::vector<std::uint8_t> rewritten(written.size());
  if (again.serialise(rewritten.data(), rewritten.size()) != length || rewritten != written) std::abort();
  for (std::size_t at = 0; at + 2 <= size; at += 2) {
    const auto tag = static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    if (list.has(tag) != again.has(tag) || list.get(tag) != again.get(tag)) std::abort();
    (void)list.getString(tag);
    (void)list.getU64(tag);
  }
  return 0;
}
