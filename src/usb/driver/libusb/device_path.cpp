/*
 * Converts between a device path and its text, and looks up the kernel driver bound to an
 * interface. The parser consumes a string_view from the front: ReadByte and Expect each move it
 * past what they matched and leave it alone on failure, so the steps must follow the order in
 * which FormatDevicePath writes the fields.
 */
#include "usb/driver/libusb/device_path.h"

#include <charconv>

#include <unistd.h>

namespace Brom::USB::Driver {

namespace {

constexpr std::string_view kPrefix = "usb:";
constexpr size_t kMaxPorts = 7; // USB allows at most 7 tiers below the root

// Reads a decimal number 0..255 (no sign, no leading '+', at most 3 digits)
// and moves `text` past it.
bool ReadByte(std::string_view& text, uint8_t& out)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // The digit limit keeps the value at 999 or less, so from_chars cannot overflow; 256 to 999
    // are turned down by the range check below.
    if (digits == 0 || digits > 3)
        return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
    if (ec != std::errc() || end != text.data() + digits || value > 255)
        return false;
    out = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
    return true;
}

bool Expect(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::string FormatDevicePath(const SDevicePath& path)
{
    std::string text(kPrefix);
    text += std::to_string(path.bus);
    text += '-';
    if (path.ports.empty())
        text += '0';
    for (size_t i = 0; i < path.ports.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(path.ports[i]);
    }
    text += ':';
    text += std::to_string(path.interfaceNumber);
    text += '@';
    text += std::to_string(path.address);
    return text;
}

std::optional<SDevicePath> ParseDevicePath(std::string_view text)
{
    if (text.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    text.remove_prefix(kPrefix.size());
    SDevicePath path;
    if (!ReadByte(text, path.bus) || !Expect(text, '-'))
        return std::nullopt;
    // For "2.4:0@17" the loop stores 2, sees '.', stores 4, then stops at ':' without consuming
    // it. An eighth port number is rejected before it is stored.
    for (;;) {
        uint8_t port = 0;
        if (!ReadByte(text, port) || path.ports.size() == kMaxPorts)
            return std::nullopt;
        path.ports.push_back(port);
        if (!Expect(text, '.'))
            break;
    }
    // "0" is the written form of an empty port list.
    if (path.ports.size() == 1 && path.ports[0] == 0)
        path.ports.clear();
    if (!Expect(text, ':') || !ReadByte(text, path.interfaceNumber) || !Expect(text, '@') ||
        !ReadByte(text, path.address) || path.address == 0 || !text.empty())
        return std::nullopt;
    return path;
}

std::string KernelDriverName(const SDevicePath& path, uint8_t configuration)
{
    std::string name = "/sys/bus/usb/devices/" + std::to_string(path.bus) + "-";
    for (size_t i = 0; i < path.ports.size(); ++i)
        name += (i ? "." : "") + std::to_string(path.ports[i]);
    name += ":" + std::to_string(configuration) + "." + std::to_string(path.interfaceNumber) + "/driver";
    char target[256];
    // readlink adds no terminating zero, so the returned length bounds the string. A missing link,
    // as when no driver is bound, gives an empty name.
    const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string link(target, static_cast<size_t>(n));
    // Keeps what follows the last slash: a target ending in "/drivers/usbfs" gives "usbfs".
    // Without a slash, npos + 1 wraps to 0 and the whole text is kept.
    return link.substr(link.rfind('/') + 1);
}

} // namespace Brom::USB::Driver
