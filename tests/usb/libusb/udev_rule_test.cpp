// The shipped udev rule grants the seat's user the devices this backend opens.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "usb/driver/libusb/libusb_driver.h"

namespace Brom::USB::Driver {
namespace {

TEST(UdevRule, MatchesTheBackendsVendorId_AndTagsForSeatAccess)
{
    std::ifstream file(LUMO_UDEV_RULE);
    ASSERT_TRUE(file) << LUMO_UDEV_RULE;
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", kMakerVendorId);
    std::string line;
    int rules = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ++rules;
        EXPECT_NE(line.find("SUBSYSTEM==\"usb\""), std::string::npos) << line;
        EXPECT_NE(line.find("ATTR{idVendor}==\"" + std::string(vendor) + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
        // Access for the seat's user only: no world-writable node.
        EXPECT_EQ(line.find("MODE"), std::string::npos) << line;
    }
    EXPECT_EQ(rules, 1);
}

} // namespace
} // namespace Brom::USB::Driver
