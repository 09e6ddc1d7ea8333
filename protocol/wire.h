// The driver host's socket protocol, shared by the host and the programs' device handles. Every
// datagram is a fixed 24-byte header and a payload; integers are little-endian. A logical message
// larger than one datagram is sent as a first fragment followed by continuation fragments with
// the same request id (see docs/PROTOCOL.md). Header-only and free of the kernel layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"

namespace quor::wire {

inline constexpr std::uint32_t kMagic = 0x4B535651;  // "QVSK" in memory
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 24;
// Largest datagram either side sends; well below the socket's limit of about 212 KB.
inline constexpr std::size_t kMaxDatagram = 65536;
inline constexpr std::size_t kMaxFragmentPayload = kMaxDatagram - kHeaderSize;
// Largest logical payload accepted (a transfer plus its fixed fields).
inline constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024 + 64;
inline constexpr std::uint64_t kAllRequests = ~std::uint64_t{0};
inline constexpr const char* kSocketName = "quorvane.sock";

enum class Type : std::uint8_t {
  Open = 1,           // payload: device path "\\.\Name" (UTF-8)
  DeviceControl = 2,  // u32 code, u32 output length, input bytes
  Read = 3,           // i64 offset, u32 length
  Write = 4,          // i64 offset, data
  Flush = 5,          // empty
  Cancel = 6,         // u64 request id, or kAllRequests; no reply
  Close = 7,          // empty; replied, then the host ends the connection
  QueryLink = 8,      // object name (UTF-8); reply data: the link's target
  ListDirectory = 9,  // directory name (UTF-8); reply data: entries, Information = count
  QueryDrive = 10,    // a drive letter, or empty for every drive; reply data: drive records
                      // (protocol/drive_record.h), Information = count
  Continuation = 0x7F,
  Completion = 0x80,  // host to program: u32 status, u32 0, u64 Information, data
  Refused = 0x81,     // host to program, unasked and alone: u32 status (STATUS_ACCESS_DENIED); the
                      // host then closes the connection without reading from it
};

struct Header {
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint64_t requestId = 0;
  std::uint32_t totalLength = 0;  // payload length of the whole logical message
};

inline void encodeHeader(std::uint8_t* out, const Header& h) {
  base::storeLe<std::uint32_t>(out, kMagic);
  out[4] = kVersion;
  out[5] = h.type;
  base::storeLe<std::uint16_t>(out + 6, h.flags);
  base::storeLe<std::uint64_t>(out + 8, h.requestId);
  base::storeLe<std::uint32_t>(out + 16, h.totalLength);
  base::storeLe<std::uint32_t>(out + 20, 0);
}

// std::nullopt when the datagram is too short or has the wrong magic or version.
inline std::optional<Header> decodeHeader(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  if (base::loadLe<std::uint32_t>(p) != kMagic || p[4] != kVersion || base::loadLe<std::uint32_t>(p + 20) != 0)
    return std::nullopt;
  return Header{p[5], base::loadLe<std::uint16_t>(p + 6), base::loadLe<std::uint64_t>(p + 8),
                base::loadLe<std::uint32_t>(p + 16)};
}

// Splits a logical message into datagrams: the first carries the type, every further one is a
// continuation with the same id. An empty payload still gives one datagram (never zero-length).
inline std::vector<std::vector<std::uint8_t>> fragment(Type type, std::uint64_t requestId,
                                                       std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(kMaxFragmentPayload, payload.size() - offset);
    std::vector<std::uint8_t> datagram(kHeaderSize + n);
    encodeHeader(datagram.data(), Header{static_cast<std::uint8_t>(offset == 0 ? type : Type::Continuation), 0,
                                         requestId, static_cast<std::uint32_t>(payload.size())});
    if (n > 0) std::memcpy(datagram.data() + kHeaderSize, payload.data() + offset, n);
    out.push_back(std::move(datagram));
    offset += n;
  } while (offset < payload.size());
  return out;
}

// Reassembles fragments into logical messages. Feed datagrams in order; `add` returns false for
// a protocol violation, after which the connection must be dropped.
class Reassembler {
 public:
  struct Message {
    Type type;
    std::uint64_t requestId;
    std::vector<std::uint8_t> payload;
  };

  bool add(std::span<const std::uint8_t> datagram) {
    auto header = decodeHeader(datagram);
    if (!header) return false;
    std::span<const std::uint8_t> body = datagram.subspan(kHeaderSize);
    if (!inProgress_) {
      if (header->type == static_cast<std::uint8_t>(Type::Continuation)) return false;
      if (header->totalLength > kMaxPayload || body.size() > header->totalLength) return false;
      current_ = Message{static_cast<Type>(header->type), header->requestId, {}};
      // Grows with what actually arrives: an announced size alone must not claim memory.
      current_.payload.reserve(std::min<std::size_t>(header->totalLength, 4 * kMaxFragmentPayload));
      expected_ = header->totalLength;
      inProgress_ = true;
    } else {
      if (header->type != static_cast<std::uint8_t>(Type::Continuation) || header->requestId != current_.requestId ||
          header->totalLength != expected_ || body.empty() || current_.payload.size() + body.size() > expected_) {
        return false;
      }
    }
    current_.payload.insert(current_.payload.end(), body.begin(), body.end());
    if (current_.payload.size() == expected_) {
      inProgress_ = false;
      ready_ = true;
    }
    return true;
  }
  // The completed message, if the last datagram completed one.
  std::optional<Message> take() {
    if (!ready_) return std::nullopt;
    ready_ = false;
    return std::move(current_);
  }
  bool midMessage() const { return inProgress_; }

 private:
  Message current_{};
  std::uint32_t expected_ = 0;
  bool inProgress_ = false;
  bool ready_ = false;
};

// Completion payload.
struct Completion {
  std::uint32_t status = 0;
  std::uint64_t information = 0;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> encodeCompletion(std::uint32_t status, std::uint64_t information,
                                                  std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(16 + data.size());
  base::storeLe<std::uint32_t>(out.data(), status);
  base::storeLe<std::uint32_t>(out.data() + 4, 0);
  base::storeLe<std::uint64_t>(out.data() + 8, information);
  if (!data.empty()) std::memcpy(out.data() + 16, data.data(), data.size());
  return out;
}

inline std::optional<Completion> decodeCompletion(std::span<const std::uint8_t> payload) {
  if (payload.size() < 16) return std::nullopt;
  return Completion{base::loadLe<std::uint32_t>(payload.data()), base::loadLe<std::uint64_t>(payload.data() + 8),
                    std::vector<std::uint8_t>(payload.begin() + 16, payload.end())};
}

// ListDirectory reply entries: u16 name length, name, u16 target length, target (UTF-8).
struct DirectoryEntry {
  std::string name;
  std::string target;  // empty for a device
};

inline void appendDirectoryEntry(std::vector<std::uint8_t>& out, std::string_view name, std::string_view target) {
  std::size_t at = out.size();
  out.resize(at + 4 + name.size() + target.size());
  base::storeLe<std::uint16_t>(out.data() + at, static_cast<std::uint16_t>(name.size()));
  std::memcpy(out.data() + at + 2, name.data(), name.size());
  base::storeLe<std::uint16_t>(out.data() + at + 2 + name.size(), static_cast<std::uint16_t>(target.size()));
  std::memcpy(out.data() + at + 4 + name.size(), target.data(), target.size());
}

inline std::optional<std::vector<DirectoryEntry>> decodeDirectory(std::span<const std::uint8_t> data) {
  std::vector<DirectoryEntry> entries;
  std::size_t i = 0;
  while (i < data.size()) {
    DirectoryEntry e;
    for (std::string* field : {&e.name, &e.target}) {
      if (data.size() - i < 2) return std::nullopt;
      std::size_t n = base::loadLe<std::uint16_t>(data.data() + i);
      i += 2;
      if (data.size() - i < n) return std::nullopt;
      field->assign(reinterpret_cast<const char*>(data.data() + i), n);
      i += n;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace quor::wire
