// Input: a sequence of datagrams, each a 2-byte little-endian length followed by that many bytes.
// They are fed to one Reassembler as one connection would receive them; every completed message
// also goes through the completion, directory and drive-description decoders.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/wire.h"
#include "protocol/drive_record.h"
#include "base/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quor::wire::Reassembler reassembler;
  std::size_t i = 0;
  while (size - i >= 2) {
    std::size_t n = quor::base::loadLe<std::uint16_t>(data + i);
    i += 2;
    if (n > size - i) n = size - i;
    if (!reassembler.add(std::span<const std::uint8_t>(data + i, n))) return 0;
    i += n;
    if (auto message = reassembler.take()) {
      if (auto completion = quor::wire::decodeCompletion(message->payload)) {
        quor::wire::decodeDirectory(completion->data);
        quor::mount::parseDriveRecords(completion->data);
      }
      quor::wire::decodeDirectory(message->payload);
    }
  }
  return 0;
}
