/*
 * Lists the device interfaces the driver knows, asks each one who it is and, on request, tries
 * whether it can be opened. ListDevices makes one record per path: the query result decides
 * whether the port is opened as a probe or whether the access follows from the query alone.
 * IsUpdateCandidate and DescribeListedDevice work on those finished records and do not use the
 * driver again.
 */
#include "app/terminal/device_list.h"

#include <chrono>
#include <thread>

#include "usb/driver/driver.h"

namespace {

using Brom::USB::EQueryResult;
using Brom::USB::Driver::EOpenStatus;

// Counts the retries after the first query: a device that keeps timing out is asked four times and
// costs three pauses, 1.5 s in all, besides the queries themselves.
constexpr int kQueryRetries = 3;
constexpr auto kQueryRetryDelay = std::chrono::milliseconds(500);

// Worth asking again: another program's query holds the device only for a
// moment, and a boot loader that is still starting answers a little later.
bool AskAgain(EQueryResult result)
{
    return result == EQueryResult::TimedOut || result == EQueryResult::HeldByOther;
}

EDeviceAccess AccessOf(EOpenStatus status)
{
    switch (status) {
    case EOpenStatus::Ok:
        return EDeviceAccess::Usable;
    case EOpenStatus::HeldByOther:
        return EDeviceAccess::HeldByOther;
    case EOpenStatus::NoPermission:
        return EDeviceAccess::NoPermission;
    case EOpenStatus::Failed:
        return EDeviceAccess::Failed;
    case EOpenStatus::KernelDriver:
        return EDeviceAccess::KernelDriver;
    }
    // A status that no case names counts as a failure, so it is not mistaken for a usable device.
    return EDeviceAccess::Failed;
}

// Puts the access into words for the list. The holder's name is added only when it is known, and
// the two cases that print a system error take it from `device.error`.
std::string AccessText(const SListedDevice& device)
{
    switch (device.access) {
    case EDeviceAccess::Usable:
        return "ready";
    case EDeviceAccess::HeldByOther:
        return device.holder.empty() ? "held by another program" : "held by another program: " + device.holder;
    case EDeviceAccess::KernelDriver:
        return "a kernel driver" + (device.holder.empty() ? std::string() : " (" + device.holder + ")") +
               " holds its interface and could not be detached";
    case EDeviceAccess::NoPermission:
        return "no permission (" + Brom::USB::Driver::ErrorText(device.error) + "; " + PermissionHint() + ")";
    case EDeviceAccess::Failed:
        return "cannot be opened (" + Brom::USB::Driver::ErrorText(device.error) + ")";
    case EDeviceAccess::NotProbed:
        return "not tried";
    }
    return "not tried";
}

} // namespace

std::string PermissionHint()
{
    return "install the udev rule 70-lumo-q7l.rules, or for runs over SSH or from cron the rule "
           "71-lumo-q7l-plugdev.rules and the group plugdev; see README: Access to the instrument on Linux";
}

bool ListDevices(Brom::USB::Driver::IDriver& driver, bool probeAccess, std::vector<SListedDevice>& out,
                 std::string& error)
{
    // Collected locally and handed over at the end, so `out` keeps its old contents when a class
    // cannot be listed. One failing class ends the whole listing, and what earlier classes gave is
    // dropped.
    std::vector<SListedDevice> devices;
    for (int cls = 0; cls < Brom::USB::Driver::kInterfaceClassCount; ++cls) {
        std::vector<std::string> paths;
        int32_t code = 0;
        if (!driver.Enumerate(cls, paths, code)) {
            error = "cannot list USB devices: " + Brom::USB::Driver::ErrorText(code);
            return false;
        }
        for (const std::string& path : paths) {
            SListedDevice device;
            device.path = path;
            device.query = Brom::USB::QueryDevice(driver, path, cls, device.info, device.error);
            // Each retry overwrites the query result and the error, so the record describes the
            // last attempt.
            for (int retry = 0; retry < kQueryRetries && AskAgain(device.query); ++retry) {
                std::this_thread::sleep_for(kQueryRetryDelay);
                device.query = Brom::USB::QueryDevice(driver, path, cls, device.info, device.error);
            }
            // Sets the access from the query result. A device that timed out is treated like one
            // that answered, since opening it can still succeed; without the probe both keep
            // NotProbed.
            switch (device.query) {
            case EQueryResult::Queried:
            case EQueryResult::TimedOut:
                if (probeAccess) {
                    const Brom::USB::Driver::SOpenResult opened = driver.Open(path, true);
                    device.access = AccessOf(opened.status);
                    // Replaces the error of the query, because AccessText prints this field as the
                    // reason the open failed.
                    device.error = opened.error;
                    device.holder = opened.holder;
                    // The probe gives the port back at once; a handle kept here would hold the
                    // device against whoever opens it next.
                    if (opened.status == EOpenStatus::Ok)
                        (void)driver.Close(opened.handle);
                }
                break;
            // No open is tried: the query has already shown that the device is taken, and it also
            // supplies the holder's name.
            case EQueryResult::HeldByOther:
                device.access = EDeviceAccess::HeldByOther;
                device.holder = device.info.heldBy;
                break;
            case EQueryResult::NoPermission:
                device.access = EDeviceAccess::NoPermission;
                break;
            case EQueryResult::NotUsable:
                device.access = EDeviceAccess::Failed;
                break;
            }
            devices.push_back(std::move(device));
        }
    }
    out = std::move(devices);
    return true;
}

// Devices that answered or timed out go through the full filter; for the others only the port
// counts. The test for an empty filter location matters: without it, a filter that names no port
// would match a device whose own location is empty.
bool IsUpdateCandidate(const SListedDevice& device, const Brom::USB::SDeviceFilter& filter)
{
    if (device.query == EQueryResult::Queried || device.query == EQueryResult::TimedOut)
        return Brom::USB::Match(device.info, filter);
    // A device that could not be asked may still be the one a port names.
    return !filter.location.empty() && filter.location == device.info.location;
}

std::string DescribeListedDevice(const SListedDevice& device)
{
    const Brom::USB::CUSBDeviceInfo& info = device.info;
    // Falls back to the driver's path, so the line still says where the device is when its USB
    // location is unknown.
    const std::string port = info.location.empty() ? device.path : info.location;
    const std::string access = device.access == EDeviceAccess::NotProbed ? std::string() : "  " + AccessText(device);
    // Without an answer, name, serial number and versions mean nothing, so only the place and the
    // access are shown.
    if (device.query != EQueryResult::Queried && device.query != EQueryResult::TimedOut)
        return "(unknown device)  port " + port + access;
    // 0xFFFF in either number means that the instrument gave none. Otherwise the version is in
    // hundredths: 205 with build 12 becomes "v2.05 build 12". The added zero is needed, as 205 %
    // 100 is 5 and would read "v2.5".
    const std::string version = info.osVersion == 0xFFFF || info.osBuild == 0xFFFF
                                    ? std::string("unknown")
                                    : "v" + std::to_string(info.osVersion / 100) + "." +
                                          (info.osVersion % 100 < 10 ? "0" : "") +
                                          std::to_string(info.osVersion % 100) + " build " +
                                          std::to_string(info.osBuild);
    return info.productName + "  serial " + (info.serialNumber.empty() ? "(none)" : info.serialNumber) + "  OS " +
           version + "  mode " + Brom::USB::OsKindName(info.osKind) + "  firmware " +
           Brom::USB::FirmwareKindName(info.firmwareKind) + "  port " + port + access;
}
