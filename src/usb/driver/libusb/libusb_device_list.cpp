/*
 * Finds one vendor's USB interfaces through libusb, opens one by its path and tells the listener
 * when devices come or go. Describe turns a device into interface records, and both Paths and Open
 * are built on it, so a listed path is matched by the same rules when it is opened. Changes arrive
 * either from a libusb hotplug callback or from a thread that compares successive results of
 * Paths; the constructor picks one and the destructor ends it.
 */
#include "usb/driver/libusb/libusb_device_list.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "usb/driver/libusb/libusb_error.h"

namespace Brom::USB::Driver {

namespace {

constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr auto kPollInterval = std::chrono::seconds(1);

std::vector<uint8_t> PortNumbers(libusb_device* device)
{
    // Seven entries hold the deepest port chain USB allows. A device without port numbers, such as
    // a root hub, or a failed call gives an empty list.
    uint8_t ports[7] = {};
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0)
        return {};
    return std::vector<uint8_t>(ports, ports + n);
}

} // namespace

CLibusbDeviceList::CLibusbDeviceList(libusb_context* context, uint16_t vendorId, bool poll,
                                     CListenerSlot& listener)
    : m_context(context), m_vendorId(vendorId), m_listener(listener)
{
    // Registration passes no enumerate flag, so devices already plugged in cause no callback; they
    // are found through Paths.
    if (!poll && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int r = libusb_hotplug_register_callback(
            m_context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), m_vendorId, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &CLibusbDeviceList::OnHotplug, this, &m_hotplugHandle);
        if (r != LIBUSB_SUCCESS)
            m_hotplugHandle = 0;
    }
    // A zero handle stands for no registration, whether polling was requested, hotplug is
    // unsupported or registering failed. Polling then takes over, so changes are still noticed.
    if (m_hotplugHandle == 0)
        m_pollThread = std::thread([this] { PollLoop(); });
}

CLibusbDeviceList::~CLibusbDeviceList()
{
    // The flag is set under the mutex so that the wait in PollLoop cannot miss it. The join comes
    // after the lock is released, because the polling thread needs that mutex to leave its wait.
    if (m_pollThread.joinable()) {
        {
            std::lock_guard lock(m_pollMutex);
            m_pollStop = true;
        }
        m_pollWake.notify_all();
        m_pollThread.join();
    }
    if (m_hotplugHandle != 0)
        libusb_hotplug_deregister_callback(m_context, m_hotplugHandle);
}

std::vector<SInterfaceInfo> CLibusbDeviceList::Describe(libusb_device* device) const
{
    std::vector<SInterfaceInfo> found;
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS || desc.idVendor != m_vendorId)
        return found;
    libusb_config_descriptor* config = nullptr;
    // A device without a readable active configuration yields no interfaces instead of an error,
    // so one such device does not spoil the whole listing.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || !config)
        return found;
    // Every vendor-specific interface is a device path of its own: an
    // instrument may offer a trace interface beside its main one, in any
    // order; the query asks each which firmware answers there.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        // Only alternate setting 0 is examined, both for the class and for the endpoints below.
        if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceClass != kVendorSpecificClass)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        SInterfaceInfo info;
        for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            // Bits 11-12 of wMaxPacketSize count the extra transactions of a
            // high-bandwidth endpoint; the packet size is the low 11 bits.
            const uint16_t packetSize = ep.wMaxPacketSize & 0x7FF;
            // The first endpoint of each kind wins. Zero can mark "not found yet" because address
            // 0 belongs to the control endpoint; an interface lacking a kind is still listed, with
            // that field left as it was.
            switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
            case LIBUSB_TRANSFER_TYPE_BULK:
                if (in && info.bulkIn == 0)
                    info.bulkIn = ep.bEndpointAddress;
                if (!in && info.bulkOut == 0) {
                    info.bulkOut = ep.bEndpointAddress;
                    info.bulkOutPacket = packetSize;
                }
                break;
            case LIBUSB_TRANSFER_TYPE_INTERRUPT:
                if (in && info.interruptIn == 0) {
                    info.interruptIn = ep.bEndpointAddress;
                    info.interruptSize = packetSize;
                }
                break;
            default:
                break;
            }
        }
        info.path.bus = libusb_get_bus_number(device);
        info.path.ports = PortNumbers(device);
        info.path.interfaceNumber = alt.bInterfaceNumber;
        info.path.address = libusb_get_device_address(device);
        info.configuration = config->bConfigurationValue;
        // The first three indexes come from the device descriptor and are the same for all its
        // interfaces; the last one belongs to this alternate setting.
        info.stringIndex[static_cast<int>(EStringIndex::Manufacturer)] = desc.iManufacturer;
        info.stringIndex[static_cast<int>(EStringIndex::Product)] = desc.iProduct;
        info.stringIndex[static_cast<int>(EStringIndex::Serial)] = desc.iSerialNumber;
        info.stringIndex[static_cast<int>(EStringIndex::Interface)] = alt.iInterface;
        found.push_back(std::move(info));
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::vector<std::string> CLibusbDeviceList::Paths(int32_t& error) const
{
    std::vector<std::string> paths;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_context, &list);
    if (n < 0) {
        error = ErrnoFromLibusb(static_cast<int>(n));
        return paths;
    }
    std::vector<SDevicePath> found;
    for (ssize_t i = 0; i < n; ++i) {
        for (SInterfaceInfo& info : Describe(list[i]))
            found.push_back(std::move(info.path));
    }
    // Passing 1 also drops the list's device references. The paths collected above are plain
    // copies and stay valid.
    libusb_free_device_list(list, 1);
    // A fixed order makes the result independent of the order in which libusb lists devices, which
    // PollLoop relies on when it compares two results. Ports compare element by element: {2} sorts
    // before {2, 4}, and that before {3}.
    std::sort(found.begin(), found.end(), [](const SDevicePath& a, const SDevicePath& b) {
        return std::tie(a.bus, a.ports, a.interfaceNumber, a.address) <
               std::tie(b.bus, b.ports, b.interfaceNumber, b.address);
    });
    for (const SDevicePath& p : found)
        paths.push_back(FormatDevicePath(p));
    error = 0;
    return paths;
}

// Returns a libusb code, unlike Paths, which reports an errno value. `info` is filled as soon as
// the path matches, even if libusb_open then fails. On success the caller has to close `handle`.
int CLibusbDeviceList::Open(const SDevicePath& path, libusb_device_handle*& handle, SInterfaceInfo& info) const
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_context, &list);
    if (n < 0)
        return static_cast<int>(n);
    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < n && !match; ++i) {
        for (SInterfaceInfo& candidate : Describe(list[i])) {
            // The comparison includes the address, so a path noted before a re-enumeration no
            // longer matches and ends in LIBUSB_ERROR_NO_DEVICE.
            if (candidate.path == path) {
                match = list[i];
                info = std::move(candidate);
                break;
            }
        }
    }
    // The device must be opened before the list is freed, since `match` is kept alive only by the
    // list's reference; an open handle holds its own.
    const int r = match ? libusb_open(match, &handle) : LIBUSB_ERROR_NO_DEVICE;
    libusb_free_device_list(list, 1);
    return r;
}

int LIBUSB_CALL CLibusbDeviceList::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* user)
{
    // Arrival and departure are reported alike; the listener is not told which device changed.
    static_cast<CLibusbDeviceList*>(user)->m_listener.DeviceChange();
    return 0; // stay registered
}

void CLibusbDeviceList::PollLoop()
{
    int32_t error = 0;
    // The baseline is taken before the first wait. If this call fails it is empty, and the next
    // successful poll that finds a device reports a change.
    std::vector<std::string> last = Paths(error);
    std::unique_lock lock(m_pollMutex);
    while (!m_pollWake.wait_for(lock, kPollInterval, [this] { return m_pollStop; })) {
        // Enumeration and the listener call run unlocked, so the destructor can set the stop flag
        // meanwhile. The wait tests the flag before sleeping, so a stop set in that gap ends the
        // loop at once.
        lock.unlock();
        std::vector<std::string> now = Paths(error);
        // A failed enumeration keeps the old baseline, so it does not look as if everything had
        // been unplugged. A reboot that falls between two polls still shows when the address
        // changes, as from "usb:1-2:0@17" to "usb:1-2:0@18".
        if (error == 0 && now != last) {
            last = std::move(now);
            m_listener.DeviceChange();
        }
        lock.lock();
    }
}

} // namespace Brom::USB::Driver
