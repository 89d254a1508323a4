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

/// Outcome of a query.
enum class EQueryResult {
    Queried = 0,      ///< the record holds the device's answers (and defaults)
    AccessDenied = 1, ///< another application holds the device
    NotUsable = 2,    ///< cannot be opened for another reason, or unknown class
    NoPermission = 3, ///< the user may not open the device
};

/// Queries the device at `path`, found under `interfaceClass` (0 to 3).
/// `location` is set to the driver's location of `path` on every outcome of
/// a class inside the table. On Queried every other field of `info` except
/// `slot` and `openDenied` is replaced: with the device's answer where one
/// arrived completely, else with the default of its interface class. On any
/// other outcome the rest of `info` is left as it was and `error` holds the
/// system error of the failed open.
/// A class outside the table gives NotUsable without touching the device.
/// GUI thread (blocks for the control transfers).
EQueryResult QueryDevice(Driver::IDriver& driver, const std::string& path, int interfaceClass,
                         CUSBDeviceInfo& info, int32_t& error);

} // namespace Brom::USB
