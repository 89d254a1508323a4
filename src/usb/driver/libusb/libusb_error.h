#pragma once
// The one place where libusb's outcomes become the driver layer's errno values.

#include <cstdint>

#include <libusb.h>

namespace Brom::USB::Driver {

/// errno for a libusb return code (0 for success and for any count >= 0).
int32_t ErrnoFromLibusb(int code);

/// errno for the status of a finished transfer (0 = completed).
int32_t ErrnoFromTransferStatus(libusb_transfer_status status);

} // namespace Brom::USB::Driver
