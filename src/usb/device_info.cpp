/*
 * Looks up the defaults of an interface class, tests a device record against a filter, and turns a
 * record into text. The kind-name functions share one fallback for unlisted numbers, and
 * DescribeDevice builds its line from them.
 */
#include "usb/device_info.h"

#include <algorithm>
#include <cstdio>

namespace Brom::USB {

namespace {

std::string Unknown(int32_t kind)
{
    char text[32];
    // The longest result, "Unknown (-2147483648)", takes 22 bytes with its terminator, so it fits.
    std::snprintf(text, sizeof text, "Unknown (%d)", static_cast<int>(kind));
    return text;
}

} // namespace

const SInterfaceClass* InterfaceClass(int index)
{
    if (index < 0 || index >= static_cast<int>(kInterfaceClasses.size()))
        return nullptr;
    return &kInterfaceClasses[static_cast<size_t>(index)];
}

bool Match(const CUSBDeviceInfo& info, const SDeviceFilter& filter)
{
    // An empty product list matches no device, because any_of over nothing is false; accepting any
    // product takes an explicit -2 entry.
    const bool product = std::any_of(filter.products.begin(), filter.products.end(),
        [&](int32_t p) { return p == kAnyProduct || p == info.productId; });
    return product && (filter.kind == kAnyKind || filter.kind == info.firmwareKind) &&
           (filter.serialNumber.empty() || filter.serialNumber == info.serialNumber) &&
           (filter.location.empty() || filter.location == info.location);
}

std::string FirmwareKindName(int32_t kind)
{
    switch (kind) {
    case 0: return "Main";
    case 1: return "Trace";
    case 2: return "DSP Monitor";
    default: return Unknown(kind);
    }
}

std::string OsKindName(int32_t kind)
{
    switch (kind) {
    case 0: return "OS";
    case 1: return "Test";
    case 4: return "Update";
    // The record keeps this kind in 16 unsigned bits, so a 0xFFFF there prints as "Unknown
    // (65535)", not as -1.
    default: return Unknown(kind);
    }
}

std::string BuildKindName(int32_t kind)
{
    switch (kind) {
    case 0: return "Release";
    case 1: return "Debug";
    default: return Unknown(kind);
    }
}

std::string DescribeDevice(const CUSBDeviceInfo& info)
{
    char text[512];
    // Long device strings cut the line at 511 characters, still terminated.
    std::snprintf(text, sizeof text,
        "Slot %u: %s (product %d, serial %s), firmware %s, OS %s, build %s, OS version %u build %u, "
        "largest message %u",
        static_cast<unsigned>(info.slot), info.productName.c_str(), static_cast<int>(info.productId),
        info.serialNumber.c_str(), FirmwareKindName(info.firmwareKind).c_str(),
        OsKindName(info.osKind).c_str(), BuildKindName(info.buildKind).c_str(),
        static_cast<unsigned>(info.osVersion), static_cast<unsigned>(info.osBuild),
        static_cast<unsigned>(info.maxMessageSize));
    return text;
}

} // namespace Brom::USB
