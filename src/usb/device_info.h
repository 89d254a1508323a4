#pragma once
// What the transport learned about an attached device, the four device
// interface classes it enumerates, and the filter that picks a device for a
// stream.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/driver/driver.h"

namespace Brom::USB {

using Driver::kMakerVendorId;

/// One device interface class: what a device found under it is until its own
/// answers replace these values.
struct SInterfaceClass {
    int32_t productId;
    const char* productName;
    const char* interfaceName;
    bool usesEvents; ///< reports interrupt packets through an event
};

/// The four classes, in enumeration order (0 to 3).
inline constexpr std::array<SInterfaceClass, 4> kInterfaceClasses = {{
    {3, "Tessel Generic USB Driver", "Control", true},
    {0xFFFF, "Tessel Generic Trace USB Driver", "Trace", true},
    {2, "Lumo Patchbox", "Control", true},
    {1, "Lumo Dozoz", "Control", false},
}};

/// The class of an index, or null for an index outside the table.
const SInterfaceClass* InterfaceClass(int index);

/// Product ids whose devices report no interrupt packets through an event,
/// whichever class they were found under.
inline constexpr std::array<int32_t, 3> kProductsWithoutEvents = {3, 4, 5};

/// Whether a device of that product id reports no interrupt packets
/// through an event, whatever its class says.
constexpr bool ProductWithoutEvents(int32_t productId)
{
    return std::ranges::find(kProductsWithoutEvents, productId) != kProductsWithoutEvents.end();
}

/// The device information record; one per assigned device slot.
/// A new record holds firmwareKind -1, productId -1, numbers 0, empty texts
/// and false flags. GUI thread only.
class CUSBDeviceInfo {
public:
    explicit CUSBDeviceInfo(uint8_t slotIndex = 255) : slot(slotIndex) {}

    int32_t firmwareKind = -1;    ///< 0 "Main", 1 "Trace", 2 "DSP Monitor"
    uint16_t interfaceNumber = 0; ///< number of the control interface
    uint16_t value0 = 0;
    uint16_t value1 = 0;
    uint16_t osKind = 0;          ///< 0 "OS", 1 "Test", 4 "Update"
    uint16_t buildKind = 0;       ///< 0 "Release", 1 "Debug"
    std::string interfaceText;
    uint16_t vendorId = 0;
    int32_t productId = -1;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
    uint32_t maxMessageSize = 0;  ///< largest frame the device accepts
    bool usesEvents = false;
    std::string interfaceName;
    std::string manufacturer;
    std::string productName;
    std::string serialNumber;
    /// The USB port the device is plugged into ("1-2.4"); stays the same
    /// across its reboots. Empty when the driver cannot tell.
    std::string location;
    uint8_t slot = 255;
    bool openDenied = false;      ///< opening failed: held by another application
    /// Who held it when opening failed, where the system shows it
    /// ("name (process 1234)"); empty when not known.
    std::string heldBy;
};

/// Which devices a stream accepts. -2 in `products` or as `kind` matches any.
/// A non-empty `serialNumber` or `location` narrows it to the one instrument
/// with that serial number, or plugged into that USB port.
struct SDeviceFilter {
    std::vector<int32_t> products;
    int32_t kind = 0;
    std::string serialNumber;
    std::string location;
};

constexpr int32_t kAnyProduct = -2;
constexpr int32_t kAnyKind = -2;

/// True when some entry of the filter's products is -2 or the record's
/// productId, the filter's kind is -2 or the record's firmwareKind, and the
/// filter's serial number and location are empty or the record's.
bool Match(const CUSBDeviceInfo& info, const SDeviceFilter& filter);

/// Names of the kinds; any other value gives "Unknown (%d)".
std::string FirmwareKindName(int32_t kind);
std::string OsKindName(int32_t kind);
std::string BuildKindName(int32_t kind);

/// One line naming the device with its firmware, OS and build kinds and its
/// versions: the diagnostic description written after a query.
std::string DescribeDevice(const CUSBDeviceInfo& info);

} // namespace Brom::USB
