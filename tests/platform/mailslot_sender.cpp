// Sends one mailslot message from its own process, so that tests can send as another user:
//   quor_mailslot_sender NAME TEXT    exit 0 when the mailslot existed, 1 when not
#include <string>

#include "quor/platform/mailslot.h"
#include "quor/platform/utf.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace quor::platform;
  return sendToMailslot(utf8ToUtf16(argv[1]), utf8ToUtf16(argv[2])) ? 0 : 1;
}
