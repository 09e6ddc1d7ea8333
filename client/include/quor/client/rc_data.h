// RcDataResource: raw data compiled into the program.
//
// A program's raw-data resources (the travel-mode program's "DRIVER64", fonts, ...) are files
// embedded at build time with quor_add_rcdata(<target> <NAME> <file>) (client/rcdata.cmake):
// the assembler's .incbin places the file's bytes in a read-only ELF section of their own,
// ".quor.rcdata.<NAME>" (readelf and objcopy show and extract it), and a static registration
// makes them findable by name. Names compare exactly. The bytes belong to the
// program image and stay valid for its whole life, so loading frees nothing.
#pragma once

#include <cstdint>
#include <string>

namespace quor::client {

class RcDataResource {
 public:
  RcDataResource() = default;

  // Whether the program carries a resource of that name.
  static bool exists(const std::u16string& name);
  // Finds the resource; raises QuorError (code 1168) when the program has none of that name.
  void load(const std::u16string& name);

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint32_t size() const noexcept { return size_; }
  bool isLoaded() const noexcept { return data_ != nullptr; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Used by the generated registration units only.
struct RcDataRegistration {
  RcDataRegistration(const char16_t* name, const unsigned char* begin, const unsigned char* end);
};

}  // namespace quor::client
