/*
 * Translates Windows error codes for the driver layer. The two functions share no state: one is a
 * fixed switch to errno values that callers can branch on, the other fetches the system's message
 * and falls back to the bare number.
 */
#include "usb/driver/win32/win32_error.h"

#include <cerrno>
#include <cstdio>

#include <windows.h>

namespace Brom::USB::Driver {

namespace {
// ERROR_NO_SUCH_DEVICE, which MinGW's winerror.h does not have.
constexpr unsigned long kErrorNoSuchDevice = 433;
} // namespace

int32_t ErrnoFromWin32(unsigned long code)
{
    switch (code) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
        return EINVAL;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case kErrorNoSuchDevice:
    case ERROR_BAD_UNIT:
        return ENODEV;
    case ERROR_OPERATION_ABORTED:
        return ECANCELED;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
        return ETIMEDOUT;
    // The USB manager answers EPIPE on a read or write by clearing the halt and trying once more.
    case ERROR_GEN_FAILURE: // a stalled pipe or control request
        return EPIPE;
    case ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    case ERROR_IO_PENDING:
        return EINPROGRESS;
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_MORE_DATA:
        return EOVERFLOW;
    // An unlisted code must still come out nonzero, since 0 means success.
    default:
        return EIO;
    }
}

std::string Win32ErrorText(unsigned long code)
{
    char buffer[512] = {};
    // No insert arguments are passed, so placeholders such as %1 have to stay in the text
    // unexpanded.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    // n leaves out the terminator: "Access is denied.\r\n" shrinks from 19 to 17. Text made only
    // of blanks reaches 0 and takes the fallback below.
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' '))
        buffer[--n] = '\0';
    if (n == 0)
        std::snprintf(buffer, sizeof buffer, "Windows error %lu", code);
    return buffer;
}

} // namespace Brom::USB::Driver
