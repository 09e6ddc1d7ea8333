#pragma once

#include <stdexcept>
#include <string>

namespace quor::app {

// A failure raised by a driver request or a flow step: the Windows error code (or -1 for a
// failure of the program's own) and the text shown to the user.
class FlowError : public std::runtime_error {
public:
    FlowError(int code, const std::string& userText)
        : std::runtime_error(userText), code_(code), userText_(userText) {}

    int code() const noexcept { return code_; }
    const std::string& userText() const noexcept { return userText_; }

private:
    int code_;
    std::string userText_;
};

}  // namespace quor::app
