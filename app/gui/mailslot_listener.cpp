// The mailslot listener thread.
#include "app/gui/mailslot_listener.h"

#include <QCoreApplication>

#include <vector>

#include "app/gui/application_base.h"
#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::app {

MailslotListener::MailslotListener(QObject* receiver) : client::Thread(true), receiver_(receiver) {}

MailslotListener::~MailslotListener() {
    if (isSuspended() && !finished()) {
        // Never started: its body is skipped.
        terminate(0);
    } else if (isRunning()) {
        stopListener();
        // A listener that did not take the stop message wakes up when its socket goes.
        mailslot_.close();
    }
    // The thread must have ended before the members are destroyed, because run() uses the mailslot
    // and the receiver.
    join();
}

bool MailslotListener::createMailslot(const std::u16string& name) {
    const std::int32_t status = mailslot_.create(name);
    // A name already taken is an expected answer, not an error; name_ then stays as it was.
    if (status == platform::ERROR_ALREADY_EXISTS) return false;
    if (status != platform::ERROR_SUCCESS) throw client::QuorError(status);
    name_ = name;
    return true;
}

void MailslotListener::startListener() {
    // Without the mailslot the thread stays suspended, and the destructor ends it without running
    // its body.
    if (mailslot_.isOpen()) resume();
}

void MailslotListener::stopListener() {
    // A suspended thread could not read the stop message, so waiting for it would only use up the
    // timeout.
    if (!isRunning() || isSuspended()) return;
    platform::sendToMailslot(name_, kStopListening);
    wait(kStopWaitMilliseconds);
}

std::uint32_t MailslotListener::run() {
    std::vector<std::byte> buffer(kInitialCharacters * 2);
    for (;;) {
        std::size_t received = 0;
        const std::int32_t status = mailslot_.read(buffer, received);
        if (status == platform::ERROR_INSUFFICIENT_BUFFER) {
            // The buffer doubles from 2048 to 4096 bytes and so on, and the read is repeated until
            // the message fits.
            buffer.resize(buffer.size() * 2);
            bufferCharacters_ = buffer.size() / 2;
            continue;
        }
        if (status != platform::ERROR_SUCCESS) {
            // A read failure is posted with its status before the thread ends. The event queue
            // takes ownership of the event.
            if (receiver_) QCoreApplication::postEvent(receiver_, new AppMessageEvent(ForwardedCommandLine, status));
            return static_cast<std::uint32_t>(status);
        }
        // Characters arrive low byte first, so 0x41 0x00 becomes 'A'; an odd last byte is dropped.
        std::u16string text(received / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(std::to_integer<unsigned>(buffer[2 * i]) |
                                            (std::to_integer<unsigned>(buffer[2 * i + 1]) << 8));
        }
        if (text == kStopListening) return 0;
        if (receiver_)
            QCoreApplication::postEvent(receiver_, new AppMessageEvent(ForwardedCommandLine, 0, std::move(text)));
    }
}

}  // namespace quor::app
