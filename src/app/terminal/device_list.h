#pragma once
// What --list shows and what the terminal run looks at before it chooses an
// instrument: every device interface of the maker that the driver lists,
// asked who it is with the same device query the transport uses.
//
// Threads: GUI thread (the main thread), before the transport starts or
// beside it; the calls block for the control transfers.

#include <string>
#include <vector>

#include "usb/device_info.h"
#include "usb/device_query.h"

namespace Brom::USB::Driver {
class IDriver;
}

/// Whether this user can open a listed device as a port.
enum class EDeviceAccess {
    Usable = 0,       ///< opened and released again
    HeldByOther = 1,  ///< another program holds it
    NoPermission = 2, ///< the user may not open it (the udev rule is missing)
    Failed = 3,       ///< could not be opened for another reason
    NotProbed = 4,    ///< not tried (ListDevices without the probe)
    KernelDriver = 5, ///< a kernel driver holds its interface and would not let go
};

struct SListedDevice {
    std::string path;
    Brom::USB::CUSBDeviceInfo info;
    Brom::USB::EQueryResult query = Brom::USB::EQueryResult::NotUsable;
    EDeviceAccess access = EDeviceAccess::NotProbed;
    /// The system error of a failed query or open; 0 otherwise.
    int32_t error = 0;
    /// Who holds it (HeldByOther, KernelDriver), where the system lets us see it.
    std::string holder;
};

/// What a user without permission to open the instrument is told to do:
/// install the udev rule for the seat, or (a run over SSH, from cron) the
/// bench rule for the group plugdev.
std::string PermissionHint();

/// Lists and queries every device interface of every class; a device that
/// another program holds, or that stopped answering in the middle (a boot
/// loader still starting), is asked again, at most 3 times, 500 ms apart.
/// `probeAccess`:
/// also open each queried device as a port for a moment (and close it at
/// once) to learn whether this user can use it; a device another program
/// holds is left as it is. Returns false with `error` when the driver cannot
/// list devices.
bool ListDevices(Brom::USB::Driver::IDriver& driver, bool probeAccess, std::vector<SListedDevice>& out,
                 std::string& error);

/// True for a queried instrument the update is for (the product and firmware
/// kind the terminal run's filter takes, and the filter's serial number or
/// USB port when it names one).
bool IsUpdateCandidate(const SListedDevice& device, const Brom::USB::SDeviceFilter& filter);

/// One line for --list: product name, serial number, OS version and build,
/// mode, firmware kind, USB port and access (with the udev hint when the
/// permission is missing). No trailing newline.
std::string DescribeListedDevice(const SListedDevice& device);
