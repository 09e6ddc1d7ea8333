// The secure worker: sessions per client process, the key agreement, and unwrapping secure
// requests before they reach the control worker or a disk.
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/wipe.h"
#include "driver/control_device_state.h"
#include "driver/disk_dispatch.h"
#include "driver/disk_state.h"
#include "driver/request_context.h"
#include "protocol/envelope.h"
#include "protocol/driver_requests.h"

namespace quor::driver {

using namespace quor::kernel;

// The session table keeps a reference to the pool and control_ is a reference too, so both must
// outlive this worker, and control.kernel() must already be usable when this runs.
SecureWorker::SecureWorker(ControlDeviceState& control) : control_(control), sessions_(control.kernel().pool()) {}

// Runs on the worker's thread, one request at a time, so the session table needs no lock here.
// Sessions are found by the requestor's process id, which means that several opens by one process
// share one session and one key.
void SecureWorker::serve(Request& request) {
  const pid_t process = request.requestor().pid;
  switch (request.majorFunction()) {
    case MajorFunction::Create: {
      NtStatus status = sessions_.open(process);
      request.complete(status, ntSuccess(status) ? FILE_OPENED : 0);
      return;
    }
    case MajorFunction::Close:
      request.complete(sessions_.close(process));
      return;
    case MajorFunction::DeviceControl:
      if (request.ioControlCode() == IOCTL_CTL_KEY_AGREEMENT) {
        std::uint64_t information = 0;
        NtStatus status = keyAgreement(request, &information);
        // Plain completion instead of completeSecure: on success the buffer holds the driver's
        // public value, which a wipe would destroy before the client got it.
        request.complete(status, information);
      } else {
        serveSecure(request);
      }
      return;
    default:
      request.complete(STATUS_DRIVER_INTERNAL_ERROR);
      return;
  }
}

NtStatus SecureWorker::keyAgreement(Request& request, std::uint64_t* information) {
  SessionEntry* entry = sessions_.find(request.requestor().pid);
  if (entry == nullptr) return STATUS_NO_SUCH_DEVICE;
  // One buffer carries the client's value in and the driver's value out, so both lengths must
  // cover a whole value; extra input is ignored.
  if (request.inputLength() < crypto::kDhValueSize || request.outputLength() < crypto::kDhValueSize) {
    return STATUS_INVALID_PARAMETER;
  }
  std::uint8_t clientPublic[crypto::kDhValueSize];
  std::uint8_t driverPublic[crypto::kDhValueSize];
  std::uint8_t secret[crypto::kDhValueSize];
  std::uint8_t key[crypto::kSessionKeySize];
  // Copied out first, since the driver's public value later overwrites the same bytes.
  std::memcpy(clientPublic, request.buffer().data(), sizeof clientPublic);
  // The answer when either step below fails. The entry is then unchanged, so a key agreed earlier
  // stays in use.
  NtStatus status = STATUS_INSUFFICIENT_RESOURCES;
  {
    crypto::BigInt exponent;
    if (crypto::driverKeyPair(control_.random, control_.dhGroup, &exponent, driverPublic) == crypto::kBigOk &&
        crypto::sharedSecret(control_.dhGroup, &exponent, clientPublic, secret) == crypto::kBigOk) {
      crypto::sessionKeyFromSecret(secret, key);
      crypto::expandDecryptKey(entry->decrypt, key);
      entry->keyed = true;
      std::memcpy(request.buffer().data(), driverPublic, sizeof driverPublic);
      *information = crypto::kDhValueSize;
      status = STATUS_SUCCESS;
    }
    crypto::clear(&exponent);
  }
  crypto::secureWipe(secret, sizeof secret);
  crypto::secureWipe(key, sizeof key);
  return status;
}

void SecureWorker::serveSecure(Request& request) {
  SessionEntry* entry = sessions_.find(request.requestor().pid);
  if (entry == nullptr) return completeSecure(request, STATUS_NO_SUCH_DEVICE);
  if (!entry->keyed) return completeSecure(request, STATUS_INVALID_PARAMETER);
  const std::uint32_t envelope = request.inputLength();
  std::size_t payload = 0;
  NtStatus status = unwrapEnvelope(entry->decrypt, request.buffer().first(envelope), &payload);
  if (!ntSuccess(status)) return completeSecure(request, status);
  // From here effectiveInputLength() reports the payload's length: for a 64-byte envelope around
  // 20 bytes it answers 20. Both slots must be set before a submit hands the request to another
  // thread.
  request.driverContext[kContextPayloadLength] = payload;
  request.driverContext[kContextEnvelopeLength] = envelope;

  auto keep = request.shared_from_this();
  const std::uint32_t code = request.ioControlCode();
  if (deviceTypeOfCode(code) == kControlDeviceType) {
    // A refused request is completed at once: its decrypted payload goes with it.
    if (control_.controlWorker.submit(keep) != STATUS_PENDING) {
      crypto::secureWipe(request.buffer().data(), request.buffer().size());
    }
    return;
  }
  auto* device = reinterpret_cast<DeviceObject*>(request.driverContext[kContextDisk]);
  // The slot may hold no device, and liveDisk() may return null for one that is there; both end in
  // STATUS_NO_SUCH_DEVICE with the payload wiped.
  DiskState* disk = device != nullptr ? liveDisk(*device) : nullptr;
  if (disk == nullptr) return completeSecure(request, STATUS_NO_SUCH_DEVICE);
  status = checkSecureDiskPayload(request);
  if (!ntSuccess(status)) return completeSecure(request, status);
  if (disk->controlWorker.submit(keep) != STATUS_PENDING) {
    crypto::secureWipe(request.buffer().data(), request.buffer().size());
  }
}

}  // namespace quor::driver
