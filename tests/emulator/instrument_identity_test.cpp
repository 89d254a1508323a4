// The emulated instrument's USB identity through the driver interface:
// descriptors, strings, vendor requests 0..9 and the identity calls.

#include <gtest/gtest.h>

#include "emulator/emulated_link.h"
#include "emulator/device/usb_identity.h"

using namespace LumoTest;
using namespace Brom::USB::Driver;

namespace {

// Reads the emulated instrument's identity by raw control transfers and by the driver's own calls,
// and compares the answers with fixed values. The tests share a link in the "normal" scenario and
// a query handle, which SetUp opens before the test body and TearDown closes while the link still
// exists. Descriptors are read in two steps where their size is not known beforehand, and refusals
// must arrive as a stall rather than as empty data.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        query = link.OpenQuery();
        ASSERT_NE(query, kInvalidHandle);
    }
    void TearDown() override { link.Driver().Close(query); }

    // A string descriptor read as the transport does: length first, then all.
    std::string StringAt(uint8_t index)
    {
        // The value holds the descriptor type 3 in its high byte and the index in its low byte, so
        // index 2 asks for 0x0302. 0x0409 is the language id, US English.
        const auto head = link.ControlIn(query, 0x80, 6, static_cast<uint16_t>(0x0300 + index), 0x0409, 2);
        if (!head || head->size() != 2 || (*head)[1] != 3)
            return "?";
        const auto all = link.ControlIn(query, 0x80, 6, static_cast<uint16_t>(0x0300 + index), 0x0409, (*head)[0]);
        if (!all || all->size() != (*head)[0])
            return "?";
        std::string text;
        // Skips the two-byte header and keeps the low byte of each UTF-16 unit, which is enough
        // for the plain ASCII texts compared here. "Control" arrives as 2 + 7 * 2 = 16 bytes.
        for (size_t i = 2; i + 1 < all->size(); i += 2)
            text += static_cast<char>((*all)[i]);
        return text;
    }

    CEmulatedLink link{"normal"};
    Handle query = kInvalidHandle;
};

} // namespace

TEST_F(IdentityTest, DeviceDescriptor_CarriesMakersVendorIdAndProduct12)
{
    const auto d = link.ControlIn(query, 0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 18u);
    EXPECT_EQ((*d)[0], 18);  // bLength
    EXPECT_EQ((*d)[1], 1);   // DEVICE
    EXPECT_EQ((*d)[8] | ((*d)[9] << 8), Lumo::Emulator::kMakerVendorId); // idVendor, little-endian
    EXPECT_EQ((*d)[10] | ((*d)[11] << 8), 12);                           // idProduct
}

TEST_F(IdentityTest, Strings_ByTheIndicesTheDriverReports)
{
    struct SCase {
        EStringIndex which;
        std::string text;
    };
    const SCase cases[] = {
        {EStringIndex::Manufacturer, "Tessel Sonics"},
        {EStringIndex::Product, "Lumo Q7L"},
        {EStringIndex::Serial, "Q7L00142857"},
        {EStringIndex::Interface, "Control"},
    };
    for (const auto& c : cases) {
        uint8_t index = 0;
        ASSERT_EQ(link.Driver().StringIndex(query, c.which, index), 0);
        // In USB, index 0 means that there is no string.
        EXPECT_NE(index, 0);
        EXPECT_EQ(StringAt(index), c.text);
    }
}

TEST_F(IdentityTest, DriverNameAndInterfaceNumber)
{
    std::string name;
    ASSERT_EQ(link.Driver().DriverName(query, name), 0);
    // rfind with position 0 can match at the start alone and then returns 0, so the name must not
    // begin with this text.
    EXPECT_NE(name.rfind("TESSLUSB", 0), 0u);
    // Starts at a value other than the expected 0, so the call has to write it.
    uint16_t number = 0xFFFF;
    ASSERT_EQ(link.Driver().InterfaceNumber(query, number), 0);
    EXPECT_EQ(number, 0);
}

TEST_F(IdentityTest, VendorRequests_AnswerTheirWidthsLittleEndian)
{
    struct SCase {
        uint8_t type;
        uint8_t request;
        uint16_t length;
        std::vector<uint8_t> answer;
    };
    // Least significant byte first: 0x16, 0x40 is 0x4016 = 16,406, and 0x09, 0x2E, 0x02 is 0x22E09
    // = 142857.
    const SCase cases[] = {
        {0xC0, 2, 2, {0, 0}},                  // OS kind 0 "OS"
        {0xC0, 3, 2, {0, 0}},                  // build kind 0 "Release"
        {0xC0, 4, 2, {110, 0}},                // OS version 110
        {0xC0, 5, 2, {100, 0}},                // OS build 100
        {0xC0, 1, 2, {30, 0}},                 // boot software version
        {0xC0, 8, 4, {0x16, 0x40, 0, 0}},      // largest message 16,406
        {0xC1, 9, 2, {0, 0}},                  // firmware kind 0 "Main"
        {0xC0, 7, 4, {0x09, 0x2E, 0x02, 0}},   // serial number 142857
    };
    for (const auto& c : cases) {
        const auto a = link.ControlIn(query, c.type, c.request, 0, 0, c.length);
        ASSERT_TRUE(a) << int(c.request);
        EXPECT_EQ(*a, c.answer) << int(c.request);
    }
    const auto value0 = link.ControlIn(query, 0xC0, 0, 0, 0, 2);
    ASSERT_TRUE(value0);
    EXPECT_EQ(value0->size(), 2u);
    const auto text = link.ControlIn(query, 0xC1, 6, 0, 0, 255);
    ASSERT_TRUE(text);
    // The zero is appended separately because a std::string made from a literal would stop before
    // it.
    EXPECT_EQ(std::string(text->begin(), text->end()), std::string("Control") + '\0');
}

TEST_F(IdentityTest, ShortRequest_GetsOnlyTheBytesAskedFor)
{
    // The OS version is two bytes wide; the requested length cuts the answer to one.
    const auto a = link.ControlIn(query, 0xC0, 4, 0, 0, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 1u);
}

TEST_F(IdentityTest, WrongRecipientOrUnknownRequest_Stalls)
{
    struct SCase {
        const char* what;
        uint8_t type, request;
        uint16_t value, index;
    };
    // 0xC0 addresses the device, 0xC1 the interface, 0x40 reverses the direction and 0xA1 is a
    // class request.
    const SCase cases[] = {
        {"firmware kind to the device", 0xC0, 9, 0, 0},
        {"OS version to the interface", 0xC1, 4, 0, 0},
        {"request 10", 0xC0, 10, 0, 0},
        {"firmware kind to interface 1", 0xC1, 9, 0, 1},
        {"OUT vendor request", 0x40, 4, 0, 0},
        {"string 5", 0x80, 6, 0x0305, 0x0409},
        {"string in another language", 0x80, 6, 0x0302, 0x0407},
        {"class request", 0xA1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t error = 0;
        EXPECT_FALSE(link.ControlIn(query, c.type, c.request, c.value, c.index, 2, &error)) << c.what;
        // EPIPE is how Linux reports a stalled control transfer.
        EXPECT_EQ(error, EPIPE) << c.what;
    }
}

TEST_F(IdentityTest, InUpdateMode_ReportsOsKindUpdateAndTheBootVersion)
{
    CEmulatedLink update("update-mode");
    EXPECT_EQ(update.VendorWord(2, 2), 4u);
    // In update mode the version and build are those of the boot software, 30 and 36.
    EXPECT_EQ(update.VendorWord(4, 2), 30u);
    EXPECT_EQ(update.VendorWord(5, 2), 36u);
}

TEST_F(IdentityTest, ConfigurationDescriptor_HasTheVendorInterfaceWithThreeEndpoints)
{
    const auto head = link.ControlIn(query, 0x80, 6, 0x0200, 0, 9);
    ASSERT_TRUE(head);
    // Bytes 2 and 3 of the 9-byte header give the length of the whole set, interface and endpoints
    // included.
    const uint16_t total = static_cast<uint16_t>((*head)[2] | ((*head)[3] << 8));
    const auto all = link.ControlIn(query, 0x80, 6, 0x0200, 0, total);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), total);
    // 9 bytes of configuration, 9 of interface and three endpoints of 7. The endpoints therefore
    // start at 18, 25 and 32.
    ASSERT_GE(total, 9u + 9 + 21);
    EXPECT_EQ((*all)[9 + 1], 4);     // INTERFACE
    EXPECT_EQ((*all)[9 + 4], 3);     // three endpoints
    EXPECT_EQ((*all)[9 + 5], 0xFF);  // vendor-specific
    EXPECT_EQ((*all)[18 + 2], 0x01); // bulk OUT
    EXPECT_EQ((*all)[25 + 2], 0x81); // bulk IN
    EXPECT_EQ((*all)[32 + 2], 0x82); // interrupt IN
    EXPECT_EQ((*all)[32 + 3], 0x03);
}
