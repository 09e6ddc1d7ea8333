// The completion of secure requests, which wipes what they carried.
#include "driver/request_context.h"

#include "crypto/wipe.h"

namespace quor::driver {

using namespace quor::kernel;

void completeSecure(Request& request, NtStatus status, std::uint64_t information) {
  crypto::secureWipe(request.buffer().data(), request.buffer().size());
  request.complete(status, information);
}

}  // namespace quor::driver
