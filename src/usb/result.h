#pragma once
// The USB layer's result: a transport result code and the system error number
// that caused it, the exception that carries one, and its text.

#include <cstdint>
#include <exception>
#include <string>

#include "usb/result_codes.h"

namespace Brom::USB {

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
