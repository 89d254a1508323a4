#pragma once
// The USB layer's result: a transport result code and the system error number
// that caused it, the exception that carries one, and its text.

#include <cstdint>
#include <exception>
#include <string>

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

/// Outcome of a transport operation. Code 0 is success; a result that has
/// not been set yet holds kResultUnknown ("Unknown result") and detail 0.
struct SUSBResult {
    int32_t code = kResultUnknown; ///< an EResultCode (see ResultText)
    uint32_t detail = 0; ///< error number of the failing system call, or 0
};

/// Thrown inside the transport; thrown by value, caught by reference.
class XUSBException : public std::exception {
public:
    XUSBException() = default;
    explicit XUSBException(const SUSBResult& result) : m_result(result) {}
    XUSBException(int32_t code, uint32_t detail) : m_result{code, detail} {}

    const SUSBResult& Result() const noexcept { return m_result; }
    /// The exception has no text of its own; ResultText(Result()) gives it.
    const char* what() const noexcept override { return "Brom::USB::XUSBException"; }

private:
    SUSBResult m_result;
};

/// The text of a result: the fixed text of its code, with the system's
/// message text for `detail` where the text has a "%s". Codes without a text
/// of their own (20 to 32, 34, negative, ...) give "Unknown result".
/// Any thread; each call returns its own string.
std::string ResultText(const SUSBResult& result);

} // namespace Brom::USB
