// The driver layer's error texts and its "device gone" class, on the
// platform the tests run on.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "usb/driver/driver.h"

using Brom::USB::Driver::ErrorText;
using Brom::USB::Driver::IsDeviceGone;

// Every code a backend reports reads as itself, not as an unknown number
// (the Windows C runtime's table knows none of the POSIX codes above 42).
TEST(DriverError, ErrorText_NamesEveryCodeTheBackendsReport)
{
    for (int32_t code : {ENODEV, ENOENT, ECANCELED, ETIMEDOUT, EBUSY, EIO, EINVAL, EACCES, ENOMEM,
                         ENOTSUP, EOVERFLOW, EPROTO, EINPROGRESS}) {
        SCOPED_TRACE(code);
        const std::string text = ErrorText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
    }
    EXPECT_NE(ErrorText(ECANCELED), ErrorText(ETIMEDOUT));
}

TEST(DriverError, IsDeviceGone_OnlyForALeftDeviceOrAClosingHandle)
{
    struct SCase {
        int32_t code;
        bool gone;
    };
    for (const SCase& c : {SCase{ENODEV, true}, SCase{ECANCELED, true}, SCase{ENOENT, true}, SCase{0, false},
                           SCase{EIO, false}, SCase{EBUSY, false}, SCase{ETIMEDOUT, false},
                           SCase{EPROTO, false}, SCase{EOVERFLOW, false}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IsDeviceGone(c.code), c.gone);
    }
}
