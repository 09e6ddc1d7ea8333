#pragma once

#include "protocol/ntstatus.h"

// The header operations answer with the driver's NT status values, so that the disk's control
// worker can complete a request with them unchanged.
namespace quor::volume {

using kernel::NtStatus;
using kernel::STATUS_DRIVER_INTERNAL_ERROR;
using kernel::STATUS_INVALID_PARAMETER;
using kernel::STATUS_NOT_SUPPORTED;
using kernel::STATUS_SUCCESS;
using kernel::STATUS_UNSUCCESSFUL;
using kernel::STATUS_WRONG_PASSWORD;

}  // namespace quor::volume
