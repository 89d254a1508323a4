#pragma once
// The path of one device interface on the libusb backend:
//   usb:<bus>-<port path>:<interface>@<device address>
// e.g. "usb:1-2.4:0@17". The port path names the socket (it stays the same
// across a reboot of the device); the address changes at every
// re-enumeration, so a device that rebooted always has a new path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Brom::USB::Driver {

struct SDevicePath {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;  ///< hub port numbers from the root; may be empty
    uint8_t interfaceNumber = 0;
    uint8_t address = 0;

    bool operator==(const SDevicePath&) const = default;
};

/// The text of a path. An empty port list is written as "0".
std::string FormatDevicePath(const SDevicePath& path);

/// Parses a path text; nullopt for anything that is not exactly the format
/// above with numbers in range (bus, ports, interface 0..255, address 1..255,
/// at most 7 ports).
std::optional<SDevicePath> ParseDevicePath(std::string_view text);

/// The kernel driver bound to the path's interface in the configuration
/// `configuration`, read from sysfs; empty when none or unknown.
std::string KernelDriverName(const SDevicePath& path, uint8_t configuration);

} // namespace Brom::USB::Driver
