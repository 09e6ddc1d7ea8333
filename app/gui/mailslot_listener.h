// The first instance's mailslot and the thread that reads it: every message but "**STOP**" is
// handed to the main thread as a ForwardedCommandLine message.
#pragma once

#include <QObject>

#include <cstdint>
#include <string>

#include "quor/client/thread.h"
#include "quor/platform/mailslot.h"

namespace quor::app {

inline constexpr char16_t kStopListening[] = u"**STOP**";

class MailslotListener : public client::Thread {
  public:
    static constexpr std::size_t kInitialCharacters = 1024;
    static constexpr std::uint32_t kStopWaitMilliseconds = 1000;

    // Created suspended; `receiver` gets the posted messages.
    explicit MailslotListener(QObject* receiver);
    ~MailslotListener() override;

    // Binds the session mailslot: true when this process owns it now (the first instance), false
    // when another process does. Other failures raise QuorError.
    bool createMailslot(const std::u16string& name);
    bool ownsMailslot() const { return mailslot_.isOpen(); }
    // Starts reading when this process owns the mailslot.
    void startListener();
    // Sends "**STOP**" to a running listener and waits for it at most one second.
    void stopListener();

    // The largest buffer a read has used, in characters.
    std::size_t bufferCharacters() const { return bufferCharacters_; }

  protected:
    std::uint32_t run() override;

  private:
    QObject* receiver_;  // outlives the listener
    platform::Mailslot mailslot_;
    std::u16string name_;
    std::size_t bufferCharacters_ = kInitialCharacters;
};

}  // namespace quor::app
