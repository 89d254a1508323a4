// Driver errors on Linux: errno values as the kernel and libusb give them.
#include "usb/driver/driver.h"

#include <cerrno>
#include <cstring>

namespace Brom::USB::Driver {

std::string ErrorText(int32_t error)
{
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

bool IsDeviceGone(int32_t error)
{
    // ESHUTDOWN: usbfs' answer for a device being unplugged mid-transfer.
    return error == ENODEV || error == ESHUTDOWN || error == ECANCELED || error == ENOENT;
}

} // namespace Brom::USB::Driver
