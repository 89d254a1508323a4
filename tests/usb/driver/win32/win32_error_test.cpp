// Windows' error codes at the driver layer's edge.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <windows.h>

#include "usb/driver/driver.h"
#include "usb/driver/win32/win32_error.h"

using Brom::USB::Driver::ErrnoFromWin32;
using Brom::USB::Driver::IsDeviceGone;
using Brom::USB::Driver::Win32ErrorText;

TEST(Win32Error, ErrnoFromWin32_MapsWhatDevicesAndTransfersEndWith)
{
    struct SCase {
        unsigned long code;
        int32_t error;
    };
    const SCase cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},          // interface path gone before CreateFile
        {ERROR_ACCESS_DENIED, EACCES},           // held by another program
        {ERROR_SHARING_VIOLATION, EBUSY},
        {ERROR_DEVICE_NOT_CONNECTED, ENODEV},    // unplugged mid-transfer
        {433, ENODEV},                           // ERROR_NO_SUCH_DEVICE
        {ERROR_OPERATION_ABORTED, ECANCELED},    // CancelIo, handle closing
        {ERROR_SEM_TIMEOUT, ETIMEDOUT},
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_NOT_SUPPORTED, ENOTSUP},
        {ERROR_INSUFFICIENT_BUFFER, EOVERFLOW},
        {ERROR_GEN_FAILURE, EPIPE},              // a stalled pipe or request
        {ERROR_CRC, EIO},                        // no closer meaning
        {0xDEADu, EIO},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrnoFromWin32(c.code), c.error);
    }
    // What the transport takes for an unplugged instrument.
    EXPECT_TRUE(IsDeviceGone(ErrnoFromWin32(ERROR_DEVICE_NOT_CONNECTED)));
    EXPECT_TRUE(IsDeviceGone(ErrnoFromWin32(ERROR_OPERATION_ABORTED)));
    EXPECT_FALSE(IsDeviceGone(ErrnoFromWin32(ERROR_SEM_TIMEOUT)));
}

TEST(Win32Error, Win32ErrorText_IsTheSystemsTextWithoutTheLineBreak)
{
    const std::string text = Win32ErrorText(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.find("denied"), std::string::npos) << text;
    EXPECT_EQ(Win32ErrorText(0xDEAD0000u), "Windows error 3735879680");
}
