#include "usb/device_query.h"

#include <algorithm>
#include <cerrno>

#include <wx/log.h>

#include "usb/driver/driver.h"

namespace Brom::USB {

namespace {

using Driver::EStringIndex;
using Driver::Handle;
using Driver::IDriver;
using Driver::SSetupPacket;

constexpr uint8_t kStandardInDevice = 0x80; // bmRequestType: device to host, standard, device
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kDeviceDescriptor = 0x0100; // wValue: descriptor type 1, index 0
constexpr uint16_t kStringDescriptor = 0x0300; // wValue: descriptor type 3, plus the index
constexpr uint16_t kEnglishUS = 0x0409;
constexpr const char* kNoDriverQueries = "TESSLUSB";

void Trace(const char* step, int32_t error)
{
    wxLogTrace("lumo.usb", "%s: %s", step, Driver::ErrorText(error).c_str());
}

// Little-endian words of the device's answers.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

class CQuery {
public:
    CQuery(IDriver& driver, Handle handle) : m_driver(driver), m_handle(handle) {}

    /// A request timed out: the device has stopped answering (a boot loader
    /// still starting), and nothing more is asked of it.
    bool TimedOut() const { return m_timedOut; }

    // One control transfer, unless an earlier one timed out.
    int32_t Ask(const SSetupPacket& setup, uint8_t* data, int32_t& error)
    {
        if (m_timedOut) {
            error = ETIMEDOUT;
            return -1;
        }
        const int32_t n = m_driver.Control(m_handle, setup, data, error);
        if (n < 0) {
            Trace("DeviceIoControl", error);
            m_timedOut = error == ETIMEDOUT;
        }
        return n;
    }

    // A vendor request counts only when exactly wLength bytes come back.
    bool Vendor(uint8_t requestType, uint8_t request, uint16_t index, uint16_t length, uint8_t* data)
    {
        const SSetupPacket setup{requestType, request, 0, index, length};
        int32_t error = 0;
        return Ask(setup, data, error) == length;
    }

    void Word(EVendorRequest request, uint16_t& field)
    {
        uint8_t data[2] = {};
        if (Vendor(kVendorInDevice, request, 0, 2, data))
            field = Le16(data);
    }

    void DeviceDescriptor(CUSBDeviceInfo& info)
    {
        uint8_t data[18] = {};
        int32_t error = 0;
        const int32_t n = Ask({kStandardInDevice, kGetDescriptor, kDeviceDescriptor, 0, sizeof data}, data, error);
        if (n < 0)
            return;
        // The descriptor counts whenever the call succeeds, but only the
        // bytes that came back are read.
        if (n >= 10)
            info.vendorId = Le16(data + 8);
        if (n >= 12)
            info.productId = Le16(data + 10);
    }

    // A string descriptor: the low byte of each whole UTF-16 unit after the
    // two-byte header, up to a zero character; at most 255 bytes are read.
    void String(EStringIndex which, std::string& field)
    {
        uint8_t index = 0;
        if (const int32_t error = m_driver.StringIndex(m_handle, which, index); error != 0) {
            Trace("DeviceIoControl", error);
            return;
        }
        // Index 0 means the device has no such string (descriptor 0 is the
        // table of languages): the field keeps its default.
        if (index == 0)
            return;
        const uint16_t value = static_cast<uint16_t>(kStringDescriptor + index);
        uint8_t buffer[255] = {};
        int32_t error = 0;
        int32_t n = Ask({kStandardInDevice, kGetDescriptor, value, kEnglishUS, 2}, buffer, error);
        if (n < 1)
            return;
        const uint16_t length = buffer[0]; // bLength never exceeds 255
        n = Ask({kStandardInDevice, kGetDescriptor, value, kEnglishUS, length}, buffer, error);
        if (n <= 0)
            return;
        const int32_t end = std::min<int32_t>(n, sizeof buffer);
        std::string text;
        for (int32_t i = 2; i + 1 < end && buffer[i] != 0; i += 2)
            text.push_back(static_cast<char>(buffer[i]));
        field = text;
    }

private:
    IDriver& m_driver;
    Handle m_handle;
    bool m_timedOut = false;
};

} // namespace

EQueryResult QueryDevice(IDriver& driver, const std::string& path, int interfaceClass,
                         CUSBDeviceInfo& info, int32_t& error)
{
    const SInterfaceClass* cls = InterfaceClass(interfaceClass);
    if (!cls)
        return EQueryResult::NotUsable;
    // Where the device is plugged in is known without asking it, and is
    // kept whatever the device answers.
    info.location = driver.Location(path);

    // Defaults: what a device of this class is until it answers.
    CUSBDeviceInfo found(info.slot);
    found.openDenied = info.openDenied;
    found.heldBy = info.heldBy;
    found.location = info.location;
    found.firmwareKind = -1;
    found.interfaceNumber = 0xFFFF;
    found.value0 = found.value1 = 0xFFFF;
    found.osKind = found.buildKind = 0xFFFF;
    found.interfaceText = "(unknown)";
    found.vendorId = kMakerVendorId;
    found.productId = cls->productId;
    found.osVersion = found.osBuild = 0xFFFF;
    found.maxMessageSize = 0;
    found.usesEvents = cls->usesEvents;
    found.interfaceName = cls->interfaceName;
    found.manufacturer = "Tessel Sonics";
    found.productName = cls->productName;
    found.serialNumber = "(unknown)";

    const Driver::SOpenResult opened = driver.Open(path, false);
    switch (opened.status) {
    case Driver::EOpenStatus::Ok:
        break;
    case Driver::EOpenStatus::HeldByOther:
        // Refused before anything was sent: the device is not disturbed
        // while another program works with it.
        Trace("QueryDeviceCapabilities:CreateFile", opened.error);
        info.heldBy = opened.holder;
        error = opened.error;
        return EQueryResult::HeldByOther;
    case Driver::EOpenStatus::NoPermission:
        Trace("QueryDeviceCapabilities:CreateFile", opened.error);
        error = opened.error;
        return EQueryResult::NoPermission;
    case Driver::EOpenStatus::KernelDriver: // only a port's claim meets a kernel driver
    case Driver::EOpenStatus::Failed:
        Trace("QueryDeviceCapabilities:CreateFile", opened.error);
        error = opened.error;
        return EQueryResult::NotUsable;
    }

    CQuery query(driver, opened.handle);
    std::string driverName;
    const int32_t nameError = driver.DriverName(opened.handle, driverName);
    if (nameError != 0)
        Trace("DeviceIoControl", nameError);
    if (nameError == 0 && driverName.rfind(kNoDriverQueries, 0) != 0) {
        query.DeviceDescriptor(found);
        query.String(EStringIndex::Manufacturer, found.manufacturer);
        query.String(EStringIndex::Product, found.productName);
        query.String(EStringIndex::Interface, found.interfaceName);

        uint16_t number = 0;
        if (const int32_t e = driver.InterfaceNumber(opened.handle, number); e != 0) {
            Trace("DeviceIoControl", e);
        } else {
            found.interfaceNumber = number;
            uint8_t kind[2] = {};
            if (query.Vendor(kVendorInInterface, kVendorFirmwareKind, number, 2, kind))
                found.firmwareKind = Le16(kind);
            uint8_t text[255] = {};
            if (query.Vendor(kVendorInInterface, kVendorInterfaceText, number, sizeof text, text)) {
                size_t length = 0;
                while (length < sizeof text && text[length] != 0)
                    ++length;
                found.interfaceText.assign(reinterpret_cast<const char*>(text), length);
            }
        }

        uint8_t size[4] = {};
        if (query.Vendor(kVendorInDevice, kVendorMaxMessage, 0, 4, size))
            found.maxMessageSize = Le32(size);
        query.Word(kVendorOsVersion, found.osVersion);
        query.Word(kVendorOsBuild, found.osBuild);
        query.String(EStringIndex::Serial, found.serialNumber);
        query.Word(kVendorOsKind, found.osKind);
        query.Word(kVendorBuildKind, found.buildKind);
        query.Word(kVendorValue1, found.value1);
        query.Word(kVendorValue0, found.value0);
    }

    if (ProductWithoutEvents(found.productId))
        found.usesEvents = false;

    info = found;
    if (const int32_t e = driver.Close(opened.handle); e != 0)
        Trace("CloseHandle", e);
    error = 0;
    return query.TimedOut() ? EQueryResult::TimedOut : EQueryResult::Queried;
}

} // namespace Brom::USB
