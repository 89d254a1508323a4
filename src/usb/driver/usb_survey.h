#pragma once
// What the bus and the operating system say about the maker's USB devices,
// beyond what the transport needs: for the program's self-check (--doctor).
// A survey only looks: it opens a device at most for a moment to ask the
// host whether a kernel driver is bound, and sends nothing to the device.
//
// One implementation per backend that can see the bus (libusb/); a platform
// without one has no survey.
//
// Threads: any; Survey blocks on the file system and the host's USB stack.

#include <cstdint>
#include <string>
#include <vector>

namespace Brom::USB::Driver {

/// Whether this user may open a device's node.
enum class ENodeAccess {
    Granted = 0,      ///< it opens
    NoPermission = 1, ///< refused: the user lacks permission (EACCES/EPERM)
    Failed = 2,       ///< refused for another reason (gone, busy, ...)
};

/// One device of the vendor on the bus.
struct SSurveyedDevice {
    /// The driver path of its vendor-specific interface, as Enumerate gives
    /// it; empty when the device has none (not an instrument the tool can use).
    std::string path;
    /// "<bus>-<port>[.<port>...]".
    std::string location;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    /// Signalling speed in Mbit/s (1.5, 12, 480, 5000, ...); 0 unknown.
    double speedMbps = 0;
    /// Hubs between the computer's root port and the device; -1 unknown.
    int hubs = -1;
    /// The device node ("/dev/bus/usb/001/004"); empty where the platform has none.
    std::string node;
    ENodeAccess access = ENodeAccess::Failed;
    int32_t accessError = 0; ///< errno of a refused open
    /// The node's owner, group (names, or numbers when unnamed) and mode bits.
    std::string nodeOwner;
    std::string nodeGroup;
    uint32_t nodeMode = 0;
    uint32_t nodeUid = 0;
    uint32_t nodeGid = 0;
    /// Another process with the node open ("name (process 1234)"); empty
    /// when none is visible to this user.
    std::string holder;
    /// The interface number of the vendor-specific interface.
    uint8_t interfaceNumber = 0;
    /// A kernel driver bound to that interface: 1 yes, 0 no, -1 unknown
    /// (the device could not be opened to ask).
    int kernelDriver = -1;
    /// The kernel driver's name, where the system shows it.
    std::string kernelDriverName;
};

class IUsbSurvey {
public:
    virtual ~IUsbSurvey() = default;
    /// The version of the USB library or stack underneath, for reports.
    virtual std::string LibraryVersion() const = 0;
    /// Every device with the vendor's id now on the bus, in a stable order.
    /// Returns false with `error` (errno) when the bus cannot be listed.
    virtual bool Survey(std::vector<SSurveyedDevice>& devices, int32_t& error) = 0;
};

} // namespace Brom::USB::Driver
