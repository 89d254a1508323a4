#pragma once
// The receiver of one device slot's completions: the device stream. The
// manager calls every operation on the GUI thread.

#include <cstdint>

#include "usb/result.h"

namespace Brom::USB {

class IStreamCallback {
public:
    /// One interrupt packet (length 16), or an interrupt failure
    /// (kResultInterruptFailed, no data, length 0).
    virtual void OnInterruptData(const SUSBResult& result, const uint8_t* data, int32_t length) = 0;
    /// A bulk read completed with length > 0; `data` is valid only during the
    /// call.
    virtual void OnReadData(const SUSBResult& result, const uint8_t* data, int32_t length) = 0;
    /// A write completed: bytes written, the writer's tag (0 for a
    /// synchronous write) and the sequence number.
    virtual void OnWriteDone(const SUSBResult& result, int32_t length, uintptr_t tag, int32_t sequence) = 0;
    /// A failure not tied to a transfer.
    virtual void OnStreamError(const SUSBResult& result) = 0;
    /// The device has been unplugged; called before its slot is closed, also
    /// when the port was already closed after failing.
    virtual void OnDeviceRemoved() = 0;

protected:
    ~IStreamCallback() = default;
};

} // namespace Brom::USB
