// quorctl's conversation on the terminal: the creation's progress and questions, and the PIN
// chosen for a new storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/creation_task.h"

namespace quor::cli {

// The progress of a creation in percent on standard error while that is a terminal, and its
// questions answered there.
class CliSink : public app::ProgressSink {
 public:
  // `interrupted` cancels the task between blocks once set.
  explicit CliSink(const std::atomic<bool>& interrupted) : interrupted_(interrupted) {}
  void begin(std::uint64_t totalUnits, std::uint32_t) override { total_ = totalUnits; }
  void progress(std::uint64_t unitsDone) override;
  void done(bool success, const std::u16string& message) override;
  bool cancelled() override { return interrupted_.load(); }
  bool confirm(const std::u16string& text, const std::u16string&) override;

  bool success() const { return success_; }
  const std::u16string& message() const { return message_; }

 private:
  const std::atomic<bool>& interrupted_;
  std::uint64_t total_ = 0;
  std::uint64_t shown_ = ~0ULL;
  bool success_ = false;
  std::u16string message_;
};

// The storage password: from plain digits ("a" pairs), or a double entry on the terminal keypad.
// Empty when the entry was abandoned.
std::string choosePassword(bool pinFromStdin);

}  // namespace quor::cli
