// ComError and the describer list: the system's texts first, then whatever a module appended.
#include "quor/burning/com_error.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::burning {
namespace {

// Turns an error code into text by asking a process-wide list of describers in order, and gives
// ComError its message that way at construction. The system describer stands first, and the append
// functions add others behind it under one mutex. The first non-empty text wins, so a later
// describer is heard only on codes the earlier ones leave empty.
struct DescriberList {
  std::mutex mutex;
  std::vector<Describer> describers{systemDescription};
  std::set<std::string> names;
};

DescriberList& describerList() {
  static DescriberList list;
  return list;
}

}  // namespace

// The base class copies context before the last initializer moves it, so what() is the context in
// UTF-8, not the description.
ComError::ComError(std::int32_t hr, std::u16string context)
    : std::runtime_error(platform::utf16ToUtf8(context)),
      hr_(hr),
      message_(describeError(hr)),
      context_(std::move(context)) {}

void appendDescriber(Describer describer) {
  DescriberList& list = describerList();
  std::lock_guard lock(list.mutex);
  list.describers.push_back(std::move(describer));
}

bool appendDescriberOnce(const std::string& name, Describer describer) {
  DescriberList& list = describerList();
  std::lock_guard lock(list.mutex);
  if (!list.names.insert(name).second) return false;
  list.describers.push_back(std::move(describer));
  return true;
}

std::u16string describeError(std::int32_t hr) {
  std::vector<Describer> describers;
  {
    DescriberList& list = describerList();
    std::lock_guard lock(list.mutex);
    // Working on a copy lets the describers run outside the lock, so one may append another
    // without deadlock.
    describers = list.describers;
  }
  for (const Describer& describer : describers) {
    std::u16string text = describer(hr);
    if (!text.empty()) return text;
  }
  char text[32];
  std::snprintf(text, sizeof text, "Unknown error %08X", static_cast<unsigned>(hr));
  return platform::utf8ToUtf16(text);
}

std::u16string systemDescription(std::int32_t hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  std::int32_t code;
  // 0x80070005 and a plain 5 both look up code 5.
  if ((bits & 0xFFFF0000u) == 0x80070000u)
    code = static_cast<std::int32_t>(bits & 0xFFFFu);
  else if (hr > 0 && hr <= 0xFFFF)
    code = hr;
  else
    return {};
  const auto text = platform::windowsErrorText(code);
  return text ? platform::utf8ToUtf16(*text) : std::u16string{};
}

}  // namespace quor::burning
