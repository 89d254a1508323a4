// Driver errors on Windows: the Windows backend maps the system's codes to
// errno values at its edge (win32/win32_error.h); these are their texts.
#include "usb/driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Brom::USB::Driver {

std::string ErrorText(int32_t error)
{
    // The C runtime's table stops at the classic codes; the POSIX ones above
    // it (MinGW's errno.h numbers them from 100) would read "Unknown error".
    switch (error) {
    case ECANCELED:
        return "Operation canceled";
    case ETIMEDOUT:
        return "Connection timed out";
    case ENOTSUP:
        return "Operation not supported";
    case EOVERFLOW:
        return "Value too large for defined data type";
    case EINPROGRESS:
        return "Operation in progress";
    case EPROTO:
        return "Protocol error";
    default:
        break;
    }
    char buffer[256] = {};
    if (error >= 0 && strerror_s(buffer, sizeof buffer, error) == 0 && buffer[0] != '\0')
        return buffer;
    std::snprintf(buffer, sizeof buffer, "Unknown error %d", static_cast<int>(error));
    return buffer;
}

bool IsDeviceGone(int32_t error)
{
    return error == ENODEV || error == ECANCELED || error == ENOENT;
}

} // namespace Brom::USB::Driver
