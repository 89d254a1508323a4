// Device paths of the libusb backend: text form and strict parsing.
#include <gtest/gtest.h>

#include "usb/driver/libusb/device_path.h"

namespace Brom::USB::Driver {
namespace {

TEST(DevicePath, Format_BusPortsInterfaceAddress)
{
    EXPECT_EQ(FormatDevicePath({1, {2, 4}, 0, 17}), "usb:1-2.4:0@17");
    EXPECT_EQ(FormatDevicePath({3, {}, 1, 2}), "usb:3-0:1@2");
    EXPECT_EQ(FormatDevicePath({255, {7}, 255, 127}), "usb:255-7:255@127");
}

TEST(DevicePath, Parse_FormattedPath_GivesItBack)
{
    for (const SDevicePath& path : {SDevicePath{1, {2, 4}, 0, 17}, SDevicePath{3, {}, 1, 2},
                                    SDevicePath{2, {1, 2, 3, 4, 5, 6, 7}, 3, 255}}) {
        const auto parsed = ParseDevicePath(FormatDevicePath(path));
        ASSERT_TRUE(parsed.has_value()) << FormatDevicePath(path);
        EXPECT_EQ(*parsed, path);
    }
}

TEST(DevicePath, Parse_DifferentAddress_IsAnotherPath)
{
    // A rebooted device comes back at a new address: never the same path.
    EXPECT_NE(*ParseDevicePath("usb:1-3:0@5"), *ParseDevicePath("usb:1-3:0@6"));
}

TEST(DevicePath, Parse_MalformedText_IsRejected)
{
    const char* bad[] = {
        "",                        // nothing
        "usb:",                    // prefix only
        "usb:1-3:0",               // no address
        "usb:1-3:0@",              // empty address
        "usb:1-3:0@0",             // address 0 is never a device's
        "usb:1-3:0@256",           // out of range
        "usb:1-3:0@5x",            // trailing text
        "usb:1-3:0@5 ",            // trailing blank
        "usb:1-:0@5",              // empty port
        "usb:1-3.:0@5",            // empty port after a dot
        "usb:1-1.2.3.4.5.6.7.8:0@5", // eight tiers
        "usb:-3:0@5",              // no bus
        "usb:1-3:@5",              // no interface
        "usb:1-3:+1@5",            // sign
        "usb:1-3:0@0005",          // four digits
        "USB:1-3:0@5",             // prefix is case-sensitive
        "\\\\?\\usb#vid_2b5f",     // a path of another system
    };
    for (const char* text : bad)
        EXPECT_FALSE(ParseDevicePath(text).has_value()) << text;
}

} // namespace
} // namespace Brom::USB::Driver
