#pragma once
// How the USB port hands a transport result to its handlers as a port error
// code: the port's own kinds take 0 to 7 (EPortError), the transport's
// results 1 to 19 follow after an offset of 12, and every other failure is
// one code of its own. Header only, so that a handler can name the codes it
// treats specially without linking the port.

#include <cerrno>
#include <cstdint>

#include "usb/result_codes.h"

namespace Brom::Port {

/// Port code = USB result code + this, for the results with a text.
constexpr int32_t kUsbResultOffset = 12;
/// Port code of a USB result that has none of its own (45).
constexpr int32_t kPortCodeUnknownResult = kUsbResultOffset + USB::kResultUnknownError;

/// Port error code of a USB result code: 0 for success, code + 12 for the
/// results 1..19, kPortCodeUnknownResult for any other.
constexpr int32_t PortCodeOfResult(int32_t resultCode)
{
    if (resultCode == USB::kResultSuccess)
        return 0;
    if (resultCode > USB::kResultSuccess && resultCode < USB::kResultTextCount)
        return resultCode + kUsbResultOffset;
    return kPortCodeUnknownResult;
}

/// True for a port error that says the device is gone: a pipe that failed
/// because the driver no longer finds the device (system error ENODEV).
constexpr bool IsDeviceGoneError(int32_t portCode, uint32_t detail)
{
    const int32_t result = portCode > kUsbResultOffset ? portCode - kUsbResultOffset : -1;
    const bool pipe = result == USB::kResultReadFailed || result == USB::kResultWriteFailed ||
                      result == USB::kResultInterruptFailed;
    return pipe && detail == static_cast<uint32_t>(ENODEV);
}

/// The USB result a port code stands for: the inverse of PortCodeOfResult
/// for success and 13..31; kResultUnknown for any other port code.
constexpr int32_t ResultOfPortCode(int32_t portCode)
{
    if (portCode == 0)
        return USB::kResultSuccess;
    if (portCode > kUsbResultOffset && portCode < kUsbResultOffset + USB::kResultTextCount)
        return portCode - kUsbResultOffset;
    return USB::kResultUnknown;
}

static_assert(PortCodeOfResult(USB::kResultReadFailed) == 19 && PortCodeOfResult(USB::kResultInterruptFailed) == 21,
              "the port codes of the read failures are part of the texts users report");

} // namespace Brom::Port
