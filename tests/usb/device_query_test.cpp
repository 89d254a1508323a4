// The identity query over a scripted driver: what is asked, in which order,
// what counts as an answer, and what a device keeps when it does not answer.
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "usb/device_query.h"
#include "support/fake_driver.h"

using namespace Brom::USB;
using LumoTest::CFakeDriver;
using LumoTest::Instrument;
using LumoTest::SFakeDevice;

namespace {

// Devices are plugged in and queried under this one path, and the fake driver's request log and
// open counts are looked up by it.
constexpr const char* kPath = "fake:1@4";

// Each test gets a new fixture and with it a fake driver with empty logs. Tests that loop over
// cases replace the driver themselves, so that one case's requests and opens are not counted in
// the next.
class DeviceQuery : public ::testing::Test {
protected:
    // Plugs the device in and queries it as class number cls. The record is replaced first, so
    // whatever a test finds in it was either set by this query or is an initial value; slot 5
    // shows that the query leaves the slot alone.
    EQueryResult Query(const SFakeDevice& device, int cls = 0)
    {
        driver->Plug(kPath, device, false);
        info = CUSBDeviceInfo(5);
        return QueryDevice(*driver, kPath, cls, info, error);
    }

    // Lists the vendor requests in the order they were sent. Bit 0x40 is set in 0xC0 and 0xC1 but
    // not in 0x80, so descriptor reads drop out.
    std::vector<uint8_t> VendorRequests()
    {
        std::vector<uint8_t> requests;
        for (const auto& setup : driver->ControlLog(kPath)) {
            if (setup.bmRequestType & 0x40)
                requests.push_back(setup.bRequest);
        }
        return requests;
    }

    std::unique_ptr<CFakeDriver> driver = std::make_unique<CFakeDriver>();
    CUSBDeviceInfo info;
    // Starts at a value that none of the expected error codes has, so a matching code must have
    // been written by the query.
    int32_t error = -1;
};

} // namespace

// The four numbers given to Instrument come back as product ID, OS version, OS build and largest
// message size. The query opens the device exactly once and must close that handle again.
TEST_F(DeviceQuery, Instrument_FillsEveryField)
{
    ASSERT_EQ(Query(Instrument(12, 112, 182, 4118)), EQueryResult::Queried);
    EXPECT_EQ(info.vendorId, kMakerVendorId);
    EXPECT_EQ(info.productId, 12);
    EXPECT_EQ(info.firmwareKind, 0);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.interfaceText, "Lumo control");
    EXPECT_EQ(info.maxMessageSize, 4118u);
    EXPECT_EQ(info.osVersion, 112);
    EXPECT_EQ(info.osBuild, 182);
    EXPECT_EQ(info.osKind, 0);
    EXPECT_EQ(info.buildKind, 0);
    EXPECT_EQ(info.value1, 0x0102);
    EXPECT_EQ(info.value0, 0x0304);
    EXPECT_EQ(info.manufacturer, "Tessel Sonics");
    EXPECT_EQ(info.productName, "Lumo Q7L");
    EXPECT_EQ(info.interfaceName, "Control");
    EXPECT_EQ(info.serialNumber, "SN0042");
    EXPECT_TRUE(info.usesEvents);
    EXPECT_EQ(info.slot, 5);
    EXPECT_EQ(driver->OpenHandles(kPath), 0) << "the query handle is closed";
    EXPECT_EQ(driver->Opens(kPath, false), 1);
    EXPECT_EQ(driver->Opens(kPath, true), 0);
}

TEST_F(DeviceQuery, VendorRequests_InTheirOrderWithTheirSetupPackets)
{
    SFakeDevice device = Instrument();
    device.interfaceNumber = 3;
    // The key is request type, request and wValue. The answer is low byte first, so {1, 0} reads
    // as firmware kind 1.
    device.control[{0xC1, 9, 0}] = {1, 0};
    ASSERT_EQ(Query(device), EQueryResult::Queried);
    // Requests 9 and 6 go to the interface and come first; the remaining seven go to the device.
    EXPECT_EQ(VendorRequests(), (std::vector<uint8_t>{9, 6, 8, 4, 5, 2, 3, 1, 0}));
    EXPECT_EQ(info.firmwareKind, 1);

    const auto log = driver->ControlLog(kPath);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].bmRequestType, 0x80); // device descriptor first
    EXPECT_EQ(log[0].wValue, 0x0100);
    EXPECT_EQ(log[0].wLength, 18);
    for (const auto& s : log) {
        // 0xC1 addresses an interface, so wIndex carries its number, 3 here and not 0 so that a
        // forgotten index shows. 0xC0 addresses the device and leaves wIndex at 0. For the
        // standard requests, a high byte of 3 in wValue marks a string descriptor, whose wIndex is
        // the language.
        if (s.bmRequestType == 0xC1) {
            EXPECT_EQ(s.wIndex, 3) << "interface requests go to the control interface";
            EXPECT_EQ(s.wLength, s.bRequest == 6 ? 255 : 2);
        } else if (s.bmRequestType == 0xC0) {
            EXPECT_EQ(s.wIndex, 0);
            EXPECT_EQ(s.wLength, s.bRequest == 8 ? 4 : 2);
        } else if ((s.wValue >> 8) == 3) {
            EXPECT_EQ(s.wIndex, 0x0409) << "strings in US English";
        }
    }
}

// When the driver name starts with TESSLUSB or cannot be read, the query sends no request and
// fills the record from the class table. The fake would answer as an instrument if asked, so class
// values in the record prove that it was not. Unanswered numbers become 0xFFFF, but the firmware
// kind stays -1.
TEST_F(DeviceQuery, DriverWithoutQueries_KeepsTheValuesOfItsClass)
{
    struct SCase {
        const char* what;
        std::string driverName;
        int32_t driverNameError;
        int cls;
        int32_t productId;
        bool usesEvents;
    } cases[] = {
        {"TESSLUSB driver, generic class", "TESSLUSB2", 0, 0, 3, false},
        {"TESSLUSB driver, Patchbox class", "TESSLUSB", 0, 2, 2, true},
        {"driver name unknown, trace class", "", EIO, 1, 0xFFFF, true},
        {"driver name unknown, Dozoz class", "", EIO, 3, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFakeDevice device = Instrument();
        device.interfaceClass = c.cls;
        device.driverName = c.driverName;
        device.driverNameError = c.driverNameError;
        driver = std::make_unique<CFakeDriver>();
        ASSERT_EQ(Query(device, c.cls), EQueryResult::Queried);
        const SInterfaceClass& cls = *InterfaceClass(c.cls);
        EXPECT_EQ(info.productId, c.productId);
        EXPECT_EQ(info.productName, cls.productName);
        EXPECT_EQ(info.interfaceName, cls.interfaceName);
        EXPECT_EQ(info.usesEvents, c.usesEvents);
        EXPECT_EQ(info.firmwareKind, -1);
        EXPECT_EQ(info.osVersion, 0xFFFF);
        EXPECT_EQ(info.osBuild, 0xFFFF);
        EXPECT_EQ(info.maxMessageSize, 0u);
        EXPECT_EQ(info.vendorId, kMakerVendorId);
        EXPECT_EQ(info.manufacturer, "Tessel Sonics");
        EXPECT_EQ(info.serialNumber, "(unknown)");
        EXPECT_TRUE(driver->ControlLog(kPath).empty()) << "nothing is asked";
    }
}

TEST_F(DeviceQuery, ReportedProductId_DecidesEventsOverTheClass)
{
    // Found under the Patchbox class, which reports its packets through an
    // event: products 3, 4 and 5 never do, any other follows the class.
    const std::pair<uint16_t, bool> cases[] = {{3, false}, {4, false}, {5, false}, {2, true}, {6, true}, {12, true}};
    for (const auto& [productId, usesEvents] : cases) {
        SCOPED_TRACE(productId);
        driver = std::make_unique<CFakeDriver>();
        // Class 2 has events on, so a false result can only come from the product ID the device
        // reported.
        ASSERT_EQ(Query(Instrument(productId), 2), EQueryResult::Queried);
        EXPECT_EQ(info.productId, productId);
        EXPECT_EQ(info.usesEvents, usesEvents);
    }
}

// Here the requests are sent and all fail, yet the result is still Queried: once the device is
// open, missing answers only leave defaults. Product ID 3 and the product name come from class 0.
TEST_F(DeviceQuery, GenericClassDeviceThatAnswersNothing_IsProduct3WithoutEvents)
{
    SFakeDevice device; // no strings, no interface number, every request stalls
    ASSERT_EQ(Query(device, 0), EQueryResult::Queried);
    EXPECT_EQ(info.productId, 3);
    EXPECT_FALSE(info.usesEvents);
    EXPECT_EQ(info.firmwareKind, -1);
    EXPECT_EQ(info.interfaceNumber, 0xFFFF);
    EXPECT_EQ(info.interfaceText, "(unknown)");
    EXPECT_EQ(info.osKind, 0xFFFF);
    EXPECT_EQ(info.value0, 0xFFFF);
    EXPECT_EQ(info.productName, "Tessel Generic USB Driver");
}

// A vendor answer shorter than requested is dropped whole, not used in part: the lone 0x70 does
// not become version 112. One failed request does not stop the others.
TEST_F(DeviceQuery, ShortAnswers_LeaveTheirDefaults)
{
    SFakeDevice device = Instrument();
    device.control[{0xC0, 4, 0}] = {0x70};         // one byte of two
    device.control[{0xC0, 8, 0}] = {0x16, 0x10};   // two bytes of four
    device.control[{0xC1, 9, 0}] = {};             // nothing
    device.control[{0xC1, 6, 0}] = {'A', 'B', 0};  // not the 255 bytes asked for
    // The vendor ID sits at bytes 8 and 9, so 0x34, 0x12 gives 0x1234. The product ID would start
    // at byte 10, just past the end, so the value of class 0 stays.
    device.control[{0x80, 6, 0x0100}] = {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12}; // 10 of 18 bytes
    ASSERT_EQ(Query(device), EQueryResult::Queried);
    EXPECT_EQ(info.osVersion, 0xFFFF);
    EXPECT_EQ(info.maxMessageSize, 0u);
    EXPECT_EQ(info.firmwareKind, -1);
    EXPECT_EQ(info.interfaceText, "(unknown)");
    EXPECT_EQ(info.vendorId, 0x1234) << "the bytes that came back count";
    EXPECT_EQ(info.productId, 3) << "idProduct did not come back";
    EXPECT_EQ(info.osBuild, 100) << "the other requests still count";
}

TEST_F(DeviceQuery, Strings_AreTheLowBytesOfTheirUnits_CutAt126Characters)
{
    SFakeDevice device = Instrument();
    // bLength 10 covers the two header bytes and four units of two bytes. The unit 0x41, 0x01 lies
    // outside Latin-1 and is cut to its low byte, 'A'.
    device.control[{0x80, 6, 0x0302}] = {10, 3, 'Q', 0, 0x41, 0x01, '7', 0, 'L', 0};
    // bLength is a single byte, so 255 is its limit: minus two header bytes that leaves 253, or
    // 126 whole units. The 130 characters supplied go beyond that.
    std::vector<uint8_t> longText{255, 3};
    for (int i = 0; i < 130; ++i) {
        longText.push_back(static_cast<uint8_t>('a' + i % 26));
        longText.push_back(0);
    }
    device.control[{0x80, 6, 0x0303}] = longText;
    ASSERT_EQ(Query(device), EQueryResult::Queried);
    EXPECT_EQ(info.productName, "QA7L");
    EXPECT_EQ(info.serialNumber.size(), 126u);
    EXPECT_EQ(info.serialNumber.substr(0, 3), "abc");
    // Two requests per string: bLength first, then the whole descriptor.
    int productRequests = 0;
    for (const auto& s : driver->ControlLog(kPath)) {
        if (s.wValue == 0x0302) {
            // The first request reads two bytes to learn bLength, and the second asks for exactly
            // that many, 10 here.
            EXPECT_EQ(s.wLength, productRequests == 0 ? 2 : 10);
            ++productRequests;
        }
    }
    EXPECT_EQ(productRequests, 2);
}

// Without an interface number there is nothing to put in wIndex, so requests 9 and 6 are left out
// and the firmware kind stays -1. The seven device requests still run in their usual order.
TEST_F(DeviceQuery, NoInterfaceNumber_AsksNothingOfTheInterface)
{
    SFakeDevice device = Instrument();
    device.interfaceNumber.reset();
    ASSERT_EQ(Query(device), EQueryResult::Queried);
    EXPECT_EQ(info.interfaceNumber, 0xFFFF);
    EXPECT_EQ(info.firmwareKind, -1);
    EXPECT_EQ(VendorRequests(), (std::vector<uint8_t>{8, 4, 5, 2, 3, 1, 0}));
}

// Each open status has its own result, and the system error code is passed on unchanged. Unlike a
// device that opens but does not answer, the record gets no class defaults: product ID stays -1,
// not 3.
TEST_F(DeviceQuery, OpenFailures_LeaveTheRecordAndTellWhy)
{
    struct SCase {
        Brom::USB::Driver::EOpenStatus status;
        int32_t error;
        EQueryResult result;
    } cases[] = {
        {Driver::EOpenStatus::HeldByOther, EBUSY, EQueryResult::HeldByOther},
        {Driver::EOpenStatus::NoPermission, EACCES, EQueryResult::NoPermission},
        {Driver::EOpenStatus::Failed, EIO, EQueryResult::NotUsable},
    };
    for (const auto& c : cases) {
        SFakeDevice device = Instrument();
        device.queryOpen = c.status;
        device.openError = c.error;
        driver = std::make_unique<CFakeDriver>();
        EXPECT_EQ(Query(device), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(info.productId, -1);
        EXPECT_EQ(info.firmwareKind, -1);
        EXPECT_TRUE(info.productName.empty());
    }
}

// The table ends at class 3. Class 4 must be turned down before the device is opened, which the
// open count of 0 shows.
TEST_F(DeviceQuery, ClassOutsideTheTable_IsNotUsableAndNotOpened)
{
    EXPECT_EQ(Query(Instrument(), 4), EQueryResult::NotUsable);
    EXPECT_EQ(driver->Opens(kPath, false), 0);
}
