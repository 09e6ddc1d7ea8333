// The product's own reading of a storage, for the contract test to compare against: opens the
// storage by PIN through the programs' client library and prints the sectors asked for in hex.
// Usage: contract_reference_reader PATH PIN OFFSET... (offsets in bytes, multiples of 512);
// prints one line of hex per sector; exit 0 on success, 1 with the error on standard error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: contract_reference_reader PATH PIN OFFSET...\n";
    return 2;
  }
  quor::client::ControlDevice control;
  std::optional<std::uint64_t> number;
  try {
    control.open();
    number = control.createDisk();
    std::string lines;
    {
      quor::client::DiskDevice disk(*number);
      disk.attach(quor::platform::utf8ToUtf16(argv[1]), true, 0, 0);
      disk.openWithPin("01234567890123456789", argv[2]);
      for (int i = 3; i < argc; ++i) {
        std::vector<std::uint8_t> sector(512);
        const quor::platform::IoResult read = disk.handle().read(std::strtoll(argv[i], nullptr, 10), sector);
        if (!read.succeeded() || read.bytesReturned != sector.size()) {
          throw quor::client::QuorError(read.error, u"reading a sector failed");
        }
        for (std::uint8_t byte : sector) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", byte);
          lines += hex;
        }
        lines += '\n';
      }
    }
    control.removeDisk(*number);
    std::cout << lines;
    return 0;
  } catch (const quor::client::QuorError& error) {
    std::cerr << quor::platform::utf16ToUtf8(error.wideMessage()) << "\n";
    if (number) {
      try {
        control.removeDisk(*number);
      } catch (const quor::client::QuorError&) {
        // The first failure is the one to report.
      }
    }
    return 1;
  }
}
