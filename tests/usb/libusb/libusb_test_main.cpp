// Test main of the libusb backend tests: they need umockdev's preload
// (umockdev-wrapper); without it the run is reported as skipped.
#include <cstdio>

#include <gtest/gtest.h>

#include "usb/libusb/umockdev_device.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!LumoTest::CUmockdevDevice::Available()) {
        std::fprintf(stderr, "not running under umockdev-wrapper: skipped\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
