/*
 * Takes a snapshot of one vendor's devices for diagnosis, without claiming an interface. Each
 * device in libusb's list is filtered by vendor id, then described from its descriptors, its port
 * path, its usbfs node and a trial open. A step that fails for one device leaves its mark or a
 * default in that entry and the survey goes on; only a failure to get the list fails the whole
 * call. The context is private to the object, and no device reference or handle outlives a call.
 */
#include "usb/driver/libusb/libusb_survey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb.h>

#include "usb/driver/libusb/device_path.h"
#include "usb/driver/libusb/libusb_error.h"
#include "usb/driver/libusb/node_holder.h"

namespace Brom::USB::Driver {

namespace {

constexpr uint8_t kVendorSpecificClass = 0xFF;

double SpeedMbps(int speed)
{
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return 1.5;
    case LIBUSB_SPEED_FULL:
        return 12;
    case LIBUSB_SPEED_HIGH:
        return 480;
    case LIBUSB_SPEED_SUPER:
        return 5000;
    case LIBUSB_SPEED_SUPER_PLUS:
        return 10000;
    // 0 stands for a speed that libusb does not know or that has no case here.
    default:
        return 0;
    }
}

std::string UserName(uid_t uid)
{
    // The record lies in static storage that a later lookup may overwrite, so the name is copied
    // at once. An id without an entry is shown as its number, such as "1000".
    if (const passwd* user = getpwuid(uid))
        return user->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid)
{
    if (const group* g = getgrgid(gid))
        return g->gr_name;
    return std::to_string(gid);
}

// The vendor-specific interface and the active configuration's value;
// false when the device has no such interface.
bool VendorInterface(libusb_device* device, uint8_t& interfaceNumber, uint8_t& configuration)
{
    libusb_config_descriptor* config = nullptr;
    // Fails for an unconfigured device, among others; both outputs then keep the caller's values.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || !config)
        return false;
    bool found = false;
    // Stops at the first match, so a device with two vendor-specific interfaces is described by
    // the earlier one.
    for (uint8_t i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting >= 1 && itf.altsetting[0].bInterfaceClass == kVendorSpecificClass) {
            // The number comes from the descriptor, not from i: interface numbers may have gaps,
            // so index 1 can be interface 2.
            interfaceNumber = itf.altsetting[0].bInterfaceNumber;
            found = true;
        }
    }
    // Must be read before the descriptor is freed, and is set even when no interface matched.
    configuration = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    return found;
}

} // namespace

std::unique_ptr<CLibusbSurvey> CLibusbSurvey::Create(uint16_t vendorId, int32_t& error)
{
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r != LIBUSB_SUCCESS) {
        error = ErrnoFromLibusb(r);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<CLibusbSurvey>(new CLibusbSurvey(context, vendorId));
}

CLibusbSurvey::CLibusbSurvey(libusb_context* context, uint16_t vendorId) : m_context(context), m_vendorId(vendorId) {}

CLibusbSurvey::~CLibusbSurvey()
{
    // Survey closes its handles and frees its list before it returns, so nothing still uses the
    // context here.
    libusb_exit(m_context);
}

std::string CLibusbSurvey::LibraryVersion() const
{
    const libusb_version* v = libusb_get_version();
    char text[64];
    // rc may be null, which must not reach %s.
    std::snprintf(text, sizeof text, "libusb %u.%u.%u.%u%s", v->major, v->minor, v->micro, v->nano,
                  v->rc ? v->rc : "");
    return text;
}

bool CLibusbSurvey::Survey(std::vector<SSurveyedDevice>& devices, int32_t& error)
{
    devices.clear();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_context, &list);
    if (n < 0) {
        error = ErrnoFromLibusb(static_cast<int>(n));
        return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* device = list[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS || desc.idVendor != m_vendorId)
            continue;
        SSurveyedDevice facts;
        facts.vendorId = desc.idVendor;
        facts.productId = desc.idProduct;
        facts.speedMbps = SpeedMbps(libusb_get_device_speed(device));

        SDevicePath path;
        path.bus = libusb_get_bus_number(device);
        path.address = libusb_get_device_address(device);
        // Seven ports is the deepest path USB allows. On an error, or for a root hub, depth is not
        // positive and the port list stays empty.
        uint8_t ports[7] = {};
        const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
        if (depth > 0) {
            path.ports.assign(ports, ports + depth);
            // The first port is the root hub's; every further one is a hub's.
            facts.hubs = depth - 1;
        }
        // Builds the same form as CLibusbDriver::Location, so the two can be compared: ports 1, 4,
        // 2 on bus 3 give "3-1.4.2", with two hubs between.
        facts.location = std::to_string(path.bus) + "-";
        if (path.ports.empty())
            facts.location += "0";
        for (size_t p = 0; p < path.ports.size(); ++p)
            facts.location += (p ? "." : "") + std::to_string(path.ports[p]);

        uint8_t configuration = 1;
        const bool vendorInterface = VendorInterface(device, facts.interfaceNumber, configuration);
        // A device without a vendor-specific interface is still listed, but gets no path, since a
        // path names an interface.
        if (vendorInterface) {
            path.interfaceNumber = facts.interfaceNumber;
            facts.path = FormatDevicePath(path);
        }

        char node[32];
        // Bus 1, address 12 gives "/dev/bus/usb/001/012"; usbfs pads both numbers to three digits.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(path.bus),
                      static_cast<unsigned>(path.address));
        facts.node = node;
        struct stat st {};
        if (stat(node, &st) == 0) {
            // Drops the file type and keeps the permission bits: 020664 becomes 0664.
            facts.nodeMode = st.st_mode & 07777;
            facts.nodeUid = st.st_uid;
            facts.nodeGid = st.st_gid;
            facts.nodeOwner = UserName(st.st_uid);
            facts.nodeGroup = GroupName(st.st_gid);
        }
        // Runs before the open below, while this survey has no handle on the node itself.
        facts.holder = FindNodeHolder(facts.node, getpid());

        // Opened without claiming anything: the host answers whether a
        // kernel driver has the interface; nothing goes to the device.
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened == LIBUSB_SUCCESS) {
            facts.access = ENodeAccess::Granted;
            if (vendorInterface) {
                const int active = libusb_kernel_driver_active(handle, facts.interfaceNumber);
                // Three answers: 1 for a driver bound, 0 for none, -1 when libusb cannot tell, for
                // example where the platform lacks the query.
                facts.kernelDriver = active == 1 ? 1 : active == 0 ? 0 : -1;
                if (active == 1)
                    facts.kernelDriverName = KernelDriverName(path, configuration);
            }
            libusb_close(handle);
        } else {
            // A refused open is a finding, not an error of the survey: the entry is kept with the
            // reason.
            facts.access = opened == LIBUSB_ERROR_ACCESS ? ENodeAccess::NoPermission : ENodeAccess::Failed;
            facts.accessError = ErrnoFromLibusb(opened);
        }
        devices.push_back(std::move(facts));
    }
    // The 1 also drops the list's reference to each device, so this must follow the loop. The
    // entries hold only copied values.
    libusb_free_device_list(list, 1);
    // Gives a repeatable order whatever order libusb lists in. Locations compare as text, so
    // "1-10" comes before "1-2".
    std::sort(devices.begin(), devices.end(), [](const SSurveyedDevice& a, const SSurveyedDevice& b) {
        return std::tie(a.location, a.node) < std::tie(b.location, b.node);
    });
    error = 0;
    return true;
}

} // namespace Brom::USB::Driver
