#pragma once
// Asks an attached device who it is: descriptor, strings, interface number
// and the maker's vendor requests, over the driver layer.

#include <cstdint>
#include <string>

#include "usb/device_info.h"

namespace Brom::USB::Driver {
class IDriver;
}

namespace Brom::USB {

/// The maker's vendor requests (bRequest of a vendor IN control transfer)
/// and what each answers. Words are little-endian.
enum EVendorRequest : uint8_t {
    kVendorValue0 = 0,        ///< device, 2 bytes: hardware revision
    kVendorValue1 = 1,        ///< device, 2 bytes: boot software version
    kVendorOsKind = 2,        ///< device, 2 bytes: 0 OS, 4 update mode
    kVendorBuildKind = 3,     ///< device, 2 bytes: kind of the running build
    kVendorOsVersion = 4,     ///< device, 2 bytes: version of the running OS
    kVendorOsBuild = 5,       ///< device, 2 bytes: its build
    kVendorInterfaceText = 6, ///< interface, up to 255 bytes of zero-terminated text
    kVendorSerialNumber = 7,  ///< device, 4 bytes (the query reads the serial string instead)
    kVendorMaxMessage = 8,    ///< device, 4 bytes: largest message the device accepts
    kVendorFirmwareKind = 9,  ///< interface, 2 bytes: 0 main firmware
};

/// bmRequestType of the vendor requests: device to host, vendor, addressed
/// to the device or to the interface (wIndex = interface number).
constexpr uint8_t kVendorInDevice = 0xC0;
constexpr uint8_t kVendorInInterface = 0xC1;

/// Outcome of a query.
enum class EQueryResult {
    Queried = 0,      ///< the record holds the device's answers (and defaults)
    HeldByOther = 1,  ///< another application holds the device
    NotUsable = 2,    ///< cannot be opened for another reason, or unknown class
    NoPermission = 3, ///< the user may not open the device
    /// A request timed out (a boot loader still starting, say): nothing more
    /// was asked; the record holds the answers before it and defaults for
    /// the rest. Asking again later may complete it.
    TimedOut = 4,
};

/// Queries the device at `path`, found under `interfaceClass` (0 to 3).
/// `location` is set to the driver's location of `path` on every outcome of
/// a class inside the table. On Queried and TimedOut every other field of
/// `info` except `slot`, `openDenied` and `heldBy` is replaced: with the
/// device's answer where one arrived completely, else with the default of
/// its interface class. The query stops at the first request that times out.
/// HeldByOther (another program holds the device) sets `heldBy` to who holds
/// it, where the system shows it; nothing is sent to the device. On any other
/// outcome the rest of `info` is left as it was and `error` holds the system
/// error of the failed open.
/// A class outside the table gives NotUsable without touching the device.
/// GUI thread (blocks for the control transfers).
EQueryResult QueryDevice(Driver::IDriver& driver, const std::string& path, int interfaceClass,
                         CUSBDeviceInfo& info, int32_t& error);

} // namespace Brom::USB
