#pragma once
// The transport's result codes, on their own: header only, so that a layer
// that names the codes (the USB port's error codes, and through them the
// engine and the image transfer) does not link the transport. result.h adds
// the result record, its exception and its text.

#include <cstdint>

namespace Brom::USB {

/// The transport's result codes. Codes 0 to 19 each have a text of their own
/// (ResultText, table in result.cpp in the same order); the numbers are part
/// of what the user sees ("... %d (...)") and never change.
enum EResultCode : int32_t {
    kResultSuccess = 0,
    kResultOpenFailed = 1,             ///< "Unable to open device: %s"
    kResultDeviceBusy = 2,             ///< held by another application
    kResultReadCancelled = 3,          ///< bulk read cancelled
    kResultWriteCancelled = 4,         ///< bulk write cancelled
    kResultReadPending = 5,            ///< a bulk read is already outstanding
    kResultInterruptCancelled = 6,     ///< interrupt read cancelled
    kResultReadFailed = 7,             ///< bulk read failed: %s
    kResultWriteFailed = 8,            ///< bulk write failed: %s
    kResultInterruptFailed = 9,        ///< interrupt read failed: %s
    kResultInternalError = 10,         ///< unknown internal error
    kResultNoMatchingTransfer = 11,    ///< a completion for no transfer of the slot
    kResultUndefinedProduct = 12,      ///< a device of no known product
    kResultNotSupported = 13,          ///< device not supported
    kResultPostFailed = 14,            ///< posting to the GUI thread failed: %s
    kResultWaitFailed = 15,            ///< waiting for events failed: %s
    kResultDeviceListFailed = 16,      ///< listing the devices failed: %s
    kResultRegisterEventFailed = 17,   ///< interrupt event not registered: %s
    kResultUnregisterEventFailed = 18, ///< interrupt event not unregistered: %s
    kResultStartFailed = 19,           ///< the manager could not start: %s
    kResultTextCount = 20,             ///< codes below this have a text of their own
    kResultUnknownError = 33,          ///< "Unknown error"
    kResultUnknown = 34,               ///< not set yet: "Unknown result"
};

} // namespace Brom::USB
