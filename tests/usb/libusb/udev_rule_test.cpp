// The shipped udev rules grant access to the devices this backend opens: the
// seat's user (the rule the package enables), or the group plugdev (the
// optional bench rule).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usb/driver/libusb/libusb_driver.h"

namespace Brom::USB::Driver {
namespace {

struct SRuleCase {
    const char* file;
    std::vector<std::string> required; // each rule line holds all of these
    std::vector<std::string> absent;   // and none of these
};

TEST(UdevRule, MatchesTheBackendsVendorId_AndGrantsOnlyWhatItsFileSays)
{
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", kMakerVendorId);
    const std::string vendorMatch = "ATTR{idVendor}==\"" + std::string(vendor) + "\"";
    const SRuleCase cases[] = {
        // Access for the seat's user only: no node mode or group of its own.
        {LUMO_UDEV_RULE, {"SUBSYSTEM==\"usb\"", vendorMatch, "TAG+=\"uaccess\""}, {"MODE", "GROUP"}},
        // The bench: members of plugdev, never everyone.
        {LUMO_UDEV_BENCH_RULE,
         {"SUBSYSTEM==\"usb\"", vendorMatch, "MODE=\"0660\"", "GROUP=\"plugdev\""},
         {"0666", "uaccess"}},
    };
    for (const SRuleCase& c : cases) {
        std::ifstream file(c.file);
        ASSERT_TRUE(file) << c.file;
        std::string line;
        int rules = 0;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            ++rules;
            for (const std::string& part : c.required)
                EXPECT_NE(line.find(part), std::string::npos) << c.file << ": " << line;
            for (const std::string& part : c.absent)
                EXPECT_EQ(line.find(part), std::string::npos) << c.file << ": " << line;
        }
        EXPECT_EQ(rules, 1) << c.file;
    }
}

} // namespace
} // namespace Brom::USB::Driver
