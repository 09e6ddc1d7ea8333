#pragma once

#include <functional>
#include <string>

namespace quor::app {

inline constexpr const char* kStartingDriverText = "Starting Quorvane Driver. Please Wait...";
inline constexpr const char* kStoppingDriverText = "Stopping Quorvane Driver. Please Wait...";

// What the driver-management flow shows while the service manager works. `work` runs to its end
// while the user sees `text`; its result is returned. Windowed programs show dialog 140 and keep it
// responsive; a terminal program prints the text.
class WaitWindow {
 public:
  virtual ~WaitWindow() = default;
  virtual int runWhile(const std::string& text, const std::function<int()>& work) = 0;
};

}  // namespace quor::app
