// ComError, the failure of a disc-library call, and the process-wide list of error describers.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace quor::burning {

// A failed call of the disc layer: the HRESULT-style code, its description and what was being done
// ("IDiscFormat2Data::Write", ...). The message is filled from the describers at construction.
class ComError : public std::runtime_error {
 public:
  ComError(std::int32_t hr, std::u16string context);

  std::int32_t hr() const noexcept { return hr_; }
  const std::u16string& message() const noexcept { return message_; }
  const std::u16string& context() const noexcept { return context_; }

 private:
  std::int32_t hr_;
  std::u16string message_;
  std::u16string context_;
};

// Gives the text of a code, or an empty text when it does not know the code.
using Describer = std::function<std::u16string(std::int32_t hr)>;

// Appends a describer to the process-wide list, which starts with the system describer.
void appendDescriber(Describer describer);
// Whether a describer was appended under this name already (so a wizard adds its own only once).
bool appendDescriberOnce(const std::string& name, Describer describer);
// The first non-empty text of the describers, else "Unknown error %08X".
std::u16string describeError(std::int32_t hr);

// The system's text of a Windows error carried as an HRESULT (facility 7) or as a plain code.
std::u16string systemDescription(std::int32_t hr);

// 0x80070000 with the low 16 bits of a positive Windows code; other values stay as they are.
constexpr std::int32_t hresultFromWin32(std::int32_t code) {
  return code > 0 ? static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu)) : code;
}

}  // namespace quor::burning
