// Device records, filters, kind names, the known-device list and the write
// sequence counter.
#include <gtest/gtest.h>

#include "usb/device_driver_list.h"
#include "usb/device_info.h"
#include "usb/write_sequence.h"

using namespace Brom::USB;

// The constructor argument ends up in slot and nowhere else. Firmware kind and product ID start at
// -1 because 0 is a real kind, "Main", so a record that was never queried cannot be mistaken for
// an instrument with main firmware.
TEST(DeviceInfo, NewRecord_HoldsInitialValues)
{
    const CUSBDeviceInfo info(7);
    EXPECT_EQ(info.firmwareKind, -1);
    EXPECT_EQ(info.productId, -1);
    EXPECT_EQ(info.osVersion, 0);
    EXPECT_EQ(info.maxMessageSize, 0u);
    EXPECT_TRUE(info.productName.empty());
    EXPECT_FALSE(info.openDenied);
    EXPECT_EQ(info.slot, 7);
}

// In a filter, -2 stands for any product or any kind. It has to differ from the -1 of an unfilled
// record: {12} with kind 0 rejects a record at -1/-1, while {-2} with kind -2 accepts it.
TEST(DeviceFilter, Match_ByProductListAndKind)
{
    struct SCase {
        std::vector<int32_t> products;
        int32_t kind;
        int32_t productId;
        int32_t firmwareKind;
        bool matches;
    } cases[] = {
        {{12}, 0, 12, 0, true},        // the window's filter and the instrument
        {{12}, 0, 12, 1, false},       // a trace firmware
        {{12}, 0, 13, 0, false},       // another product
        {{12}, 0, -1, -1, false},      // a record the query never filled
        {{3, 12}, 0, 12, 0, true},     // any entry of the list
        {{-2}, 0, 99, 0, true},        // any product
        {{12}, -2, 12, 2, true},       // any kind
        {{-2}, -2, -1, -1, true},      // anything
        {{}, -2, 12, 0, false},        // an empty list matches nothing
    };
    for (const auto& c : cases) {
        CUSBDeviceInfo info;
        info.productId = c.productId;
        info.firmwareKind = c.firmwareKind;
        // The two empty strings put no condition on serial number and port, so product and kind
        // alone decide here.
        EXPECT_EQ(Match(info, {c.products, c.kind, {}, {}}), c.matches)
            << "product " << c.productId << " kind " << c.firmwareKind;
    }
}

// Serial number and port are extra conditions on top of product and kind, and an empty string
// switches its condition off. Both compare whole strings: "1-2" is a prefix of "1-2.4" but does
// not match it.
TEST(DeviceFilter, Match_NarrowedBySerialNumberAndPort)
{
    struct SCase {
        std::string serial;
        std::string location;
        bool matches;
    } cases[] = {
        {"", "", true},                         // any instrument of the model
        {"Q7L00000002", "", true},              // its serial number
        {"Q7L00000003", "", false},             // another one's
        {"", "1-2.4", true},                    // its port
        {"", "1-2", false},                     // the hub it hangs off is another port
        {"Q7L00000002", "1-2.4", true},         // both
        {"Q7L00000002", "1-3", false},          // both must hold
    };
    CUSBDeviceInfo info;
    info.productId = 12;
    info.firmwareKind = 0;
    info.serialNumber = "Q7L00000002";
    info.location = "1-2.4";
    for (const auto& c : cases)
        EXPECT_EQ(Match(info, {{12}, 0, c.serial, c.location}), c.matches) << c.serial << " " << c.location;
    // A record the query could not fill has no serial number to match.
    CUSBDeviceInfo unknown;
    // Product, kind and serial number keep their initial values here. The -2 wildcards let the
    // record past product and kind, so the first check fails on the serial number alone and the
    // second passes on the port alone.
    unknown.location = "1-2.4";
    EXPECT_FALSE(Match(unknown, {{-2}, -2, "Q7L00000002", ""}));
    EXPECT_TRUE(Match(unknown, {{-2}, -2, "", "1-2.4"}));
}

// A number without a name stays readable in the text. 0xFFFF, which the query leaves as OS kind
// when the device gives no answer, must print as 65535 and not as -1.
TEST(DeviceInfo, KindNames_KnownAndUnknown)
{
    EXPECT_EQ(FirmwareKindName(0), "Main");
    EXPECT_EQ(FirmwareKindName(1), "Trace");
    EXPECT_EQ(FirmwareKindName(2), "DSP Monitor");
    EXPECT_EQ(FirmwareKindName(-1), "Unknown (-1)");
    EXPECT_EQ(OsKindName(0), "OS");
    EXPECT_EQ(OsKindName(1), "Test");
    EXPECT_EQ(OsKindName(4), "Update");
    EXPECT_EQ(OsKindName(0xFFFF), "Unknown (65535)");
    EXPECT_EQ(BuildKindName(0), "Release");
    EXPECT_EQ(BuildKindName(1), "Debug");
    EXPECT_EQ(BuildKindName(2), "Unknown (2)");
}

// The parts are searched for one by one, so their order and separators may change without breaking
// the test. The kinds must appear as names: osKind 4 as "OS Update", buildKind 1 as "build Debug".
TEST(DeviceInfo, Description_NamesTheKinds)
{
    CUSBDeviceInfo info(3);
    info.productName = "Lumo Q7L";
    info.firmwareKind = 0;
    info.osKind = 4;
    info.buildKind = 1;
    const std::string text = DescribeDevice(info);
    EXPECT_NE(text.find("Lumo Q7L"), std::string::npos) << text;
    EXPECT_NE(text.find("firmware Main"), std::string::npos) << text;
    EXPECT_NE(text.find("OS Update"), std::string::npos) << text;
    EXPECT_NE(text.find("build Debug"), std::string::npos) << text;
}

// The position in the table is the class number that callers pass around, so reordering the
// entries changes the meaning of every stored number. Outside 0 to 3 the lookup returns nullptr,
// which callers must check before using the entry.
TEST(InterfaceClasses, TableInEnumerationOrder)
{
    ASSERT_EQ(kInterfaceClasses.size(), 4u);
    EXPECT_EQ(InterfaceClass(0)->productId, 3);
    EXPECT_STREQ(InterfaceClass(1)->interfaceName, "Trace");
    EXPECT_STREQ(InterfaceClass(2)->productName, "Lumo Patchbox");
    EXPECT_FALSE(InterfaceClass(3)->usesEvents);
    EXPECT_EQ(InterfaceClass(4), nullptr);
    EXPECT_EQ(InterfaceClass(-1), nullptr);
}

// Paths may occur twice, and Remove takes out only the first match while later entries move down:
// from @5, @50, @5 it leaves @50, @5. Comparing by prefix would confuse @5 with @50.
TEST(DeviceDriverList, PathsComparedWhole_FirstEntryRemoved)
{
    CUSBDeviceDriverList list;
    list.SetInterfaceClass(list.Append("usb:1-2:0@5"), 0);
    list.Append("usb:1-2:0@50");
    list.Append("usb:1-2:0@5");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf("usb:1-2:0@50"), 1);
    EXPECT_FALSE(list.Contains("usb:1-2:0@"));
    EXPECT_TRUE(list.Remove("usb:1-2:0@5"));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.PathAt(0), "usb:1-2:0@50");
    EXPECT_EQ(list.PathAt(1), "usb:1-2:0@5");
    // An index past the end gives an empty path, and removing a path that is not listed returns
    // false.
    EXPECT_EQ(list.PathAt(2), "");
    EXPECT_FALSE(list.Remove("usb:9"));
}

// The count starts one below kLast, so three calls cross the wrap: 0x7FFFFFFC, then kLast itself,
// 0x7FFFFFFD, then 0. The last value is still handed out, and the numbers never turn negative.
TEST(WriteSequence, CountsUpAndRestartsAtZeroAfterTheLast)
{
    CWriteSequence counter(CWriteSequence::kLast - 1);
    EXPECT_EQ(counter.Next(), 0x7FFFFFFC);
    EXPECT_EQ(counter.Next(), 0x7FFFFFFD);
    EXPECT_EQ(counter.Next(), 0);
    EXPECT_EQ(counter.Next(), 1);
}

// The first number is read and not assumed, because the counter is shared by the whole process and
// other tests may already have advanced it.
TEST(WriteSequence, ProcessCounter_GivesConsecutiveNumbers)
{
    const int32_t first = NextWriteSequence();
    EXPECT_EQ(NextWriteSequence(), first + 1);
}
