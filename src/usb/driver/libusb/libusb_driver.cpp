#include "usb/driver/libusb/libusb_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <tuple>

#include <unistd.h>

#include "usb/driver/libusb/device_path.h"
#include "usb/driver/libusb/libusb_error.h"
#include "usb/driver/libusb/node_holder.h"

namespace Brom::USB::Driver {

namespace {

constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr unsigned kControlTimeoutMs = 1000;
/// Interrupt packets kept for a reader that does not drain them; the oldest
/// go first.
constexpr size_t kMaxQueuedPackets = 256;
/// How long Close waits for cancelled transfers to finish.
constexpr auto kCloseBound = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::seconds(1);

std::vector<uint8_t> PortNumbers(libusb_device* device)
{
    uint8_t ports[7] = {};
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0)
        return {};
    return std::vector<uint8_t>(ports, ports + n);
}

// The usbfs node of a device, where udev puts it.
std::string DeviceNode(uint8_t bus, uint8_t address)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(bus),
                  static_cast<unsigned>(address));
    return node;
}

// The kernel driver bound to an interface, from sysfs; empty when unknown.
std::string KernelDriverName(const SDevicePath& path, uint8_t configuration)
{
    std::string name = "/sys/bus/usb/devices/" + std::to_string(path.bus) + "-";
    for (size_t i = 0; i < path.ports.size(); ++i)
        name += (i ? "." : "") + std::to_string(path.ports[i]);
    name += ":" + std::to_string(configuration) + "." + std::to_string(path.interfaceNumber) + "/driver";
    char target[256];
    const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string link(target, static_cast<size_t>(n));
    return link.substr(link.rfind('/') + 1);
}

} // namespace

/// What a listed device offers: its path and the control interface.
struct CLibusbDriver::SInterfaceInfo {
    SDevicePath path;
    uint8_t stringIndex[4] = {}; // by EStringIndex
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint16_t bulkOutPacket = 0; // wMaxPacketSize of bulk OUT
    uint8_t configuration = 1;
    uint8_t interruptIn = 0;
    uint16_t interruptSize = 0;
};

/// One open handle. Transfer flags, the packet queue and the event belong to
/// m_mutex; the rest is fixed while the handle is open.
struct CLibusbDriver::SOpenDevice {
    CLibusbDriver* driver = nullptr;
    Handle id = kInvalidHandle;
    libusb_device_handle* usb = nullptr;
    SInterfaceInfo info;
    bool claimed = false;

    uint32_t key = 0;
    libusb_transfer* read = nullptr;
    libusb_transfer* write = nullptr;
    libusb_transfer* interrupt = nullptr;
    bool readBusy = false;
    bool writeBusy = false;
    bool interruptBusy = false;
    bool closing = false;
    std::vector<uint8_t> interruptBuffer;
    std::deque<std::vector<uint8_t>> packets;
    int32_t interruptError = 0; // why the standing transfer stopped
    CDriverEvent* event = nullptr;
};

// --- life ---

std::unique_ptr<CLibusbDriver> CLibusbDriver::Create(const SLibusbOptions& options, int32_t& error)
{
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r < 0) {
        error = ErrnoFromLibusb(r);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<CLibusbDriver>(new CLibusbDriver(context, options));
}

CLibusbDriver::CLibusbDriver(libusb_context* context, const SLibusbOptions& options)
    : m_context(context), m_options(options)
{
    if (!options.pollForChanges && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int r = libusb_hotplug_register_callback(
            m_context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), m_options.vendorId, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &CLibusbDriver::OnHotplug, this, &m_hotplugHandle);
        if (r != LIBUSB_SUCCESS)
            m_hotplugHandle = 0;
    }
    if (m_hotplugHandle == 0)
        m_pollThread = std::thread([this] { PollLoop(); });
}

CLibusbDriver::~CLibusbDriver()
{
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
    {
        std::lock_guard lock(m_listenerMutex);
        m_listener = nullptr;
    }
    std::map<Handle, std::shared_ptr<SOpenDevice>> open;
    {
        std::lock_guard lock(m_mutex);
        open.swap(m_handles);
    }
    for (auto& [id, device] : open)
        CloseDevice(device);
    // A transfer that never finished still belongs to libusb: leave the
    // context (and that memory) alive rather than free it under libusb.
    bool stuck = false;
    {
        std::lock_guard lock(m_mutex);
        stuck = !m_stuck.empty();
    }
    if (!stuck)
        libusb_exit(m_context);
}

// --- listing ---

bool CLibusbDriver::Describe(libusb_device* device, SInterfaceInfo& info) const
{
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS || desc.idVendor != m_options.vendorId)
        return false;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || !config)
        return false;
    bool found = false;
    for (uint8_t i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceClass != kVendorSpecificClass)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        info = SInterfaceInfo{};
        for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
            case LIBUSB_TRANSFER_TYPE_BULK:
                if (in && info.bulkIn == 0)
                    info.bulkIn = ep.bEndpointAddress;
                if (!in && info.bulkOut == 0) {
                    info.bulkOut = ep.bEndpointAddress;
                    info.bulkOutPacket = ep.wMaxPacketSize & 0x7FF;
                }
                break;
            case LIBUSB_TRANSFER_TYPE_INTERRUPT:
                if (in && info.interruptIn == 0) {
                    info.interruptIn = ep.bEndpointAddress;
                    info.interruptSize = ep.wMaxPacketSize;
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
        info.stringIndex[static_cast<int>(EStringIndex::Manufacturer)] = desc.iManufacturer;
        info.stringIndex[static_cast<int>(EStringIndex::Product)] = desc.iProduct;
        info.stringIndex[static_cast<int>(EStringIndex::Serial)] = desc.iSerialNumber;
        info.stringIndex[static_cast<int>(EStringIndex::Interface)] = alt.iInterface;
        found = true;
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::vector<std::string> CLibusbDriver::ListPaths(int32_t& error) const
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
        SInterfaceInfo info;
        if (Describe(list[i], info))
            found.push_back(info.path);
    }
    libusb_free_device_list(list, 1);
    // A stable order: by bus, port path, interface, address.
    std::sort(found.begin(), found.end(), [](const SDevicePath& a, const SDevicePath& b) {
        return std::tie(a.bus, a.ports, a.interfaceNumber, a.address) <
               std::tie(b.bus, b.ports, b.interfaceNumber, b.address);
    });
    for (const SDevicePath& p : found)
        paths.push_back(FormatDevicePath(p));
    error = 0;
    return paths;
}

bool CLibusbDriver::Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error)
{
    paths.clear();
    if (interfaceClass < 0 || interfaceClass >= kInterfaceClassCount) {
        error = EINVAL;
        return false;
    }
    error = 0;
    if (interfaceClass != kLibusbInterfaceClass)
        return true;
    paths = ListPaths(error);
    return error == 0;
}

// --- open and close ---

std::string CLibusbDriver::Location(const std::string& text) const
{
    const std::optional<SDevicePath> path = ParseDevicePath(text);
    if (!path)
        return {};
    std::string location = std::to_string(path->bus) + "-";
    if (path->ports.empty())
        return location + "0";
    for (size_t i = 0; i < path->ports.size(); ++i) {
        if (i > 0)
            location += '.';
        location += std::to_string(path->ports[i]);
    }
    return location;
}

SOpenResult CLibusbDriver::Open(const std::string& text, bool forPort)
{
    SOpenResult result;
    const std::optional<SDevicePath> path = ParseDevicePath(text);
    if (!path) {
        result.error = ENOENT;
        return result;
    }

    auto device = std::make_shared<SOpenDevice>();
    device->driver = this;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_context, &list);
    if (n < 0) {
        result.error = ErrnoFromLibusb(static_cast<int>(n));
        return result;
    }
    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < n && !match; ++i) {
        SInterfaceInfo info;
        if (Describe(list[i], info) && info.path == *path) {
            match = list[i];
            device->info = info;
        }
    }
    // A device that left or came back at another address is not this path.
    int r = match ? libusb_open(match, &device->usb) : LIBUSB_ERROR_NO_DEVICE;
    libusb_free_device_list(list, 1);
    if (r < 0) {
        result.error = ErrnoFromLibusb(r);
        result.status = r == LIBUSB_ERROR_ACCESS ? EOpenStatus::NoPermission : EOpenStatus::Failed;
        return result;
    }

    if (forPort) {
        const uint8_t interfaceNumber = device->info.path.interfaceNumber;
        // A kernel driver bound to the interface (a generic one that took the
        // device at plug-in) is set aside for as long as the port is open,
        // and given the interface back when it is released. Where libusb
        // cannot do that, the claim below fails and says why.
        libusb_set_auto_detach_kernel_driver(device->usb, 1);
        r = libusb_claim_interface(device->usb, interfaceNumber);
        if (r < 0) {
            result.error = ErrnoFromLibusb(r);
            result.status = r == LIBUSB_ERROR_ACCESS ? EOpenStatus::NoPermission : EOpenStatus::Failed;
            if (r != LIBUSB_ERROR_ACCESS && r != LIBUSB_ERROR_NO_DEVICE &&
                libusb_kernel_driver_active(device->usb, interfaceNumber) == 1) {
                // A kernel driver still has it: no other program to close.
                result.status = EOpenStatus::KernelDriver;
                result.holder = KernelDriverName(device->info.path, device->info.configuration);
            } else if (r == LIBUSB_ERROR_BUSY) {
                result.status = EOpenStatus::HeldByOther;
                result.holder = FindNodeHolder(DeviceNode(device->info.path.bus, device->info.path.address), getpid());
            }
            libusb_close(device->usb);
            return result;
        }
        device->claimed = true;
        device->read = libusb_alloc_transfer(0);
        device->write = libusb_alloc_transfer(0);
        if (device->info.interruptIn != 0) {
            device->interrupt = libusb_alloc_transfer(0);
            device->interruptBuffer.resize(std::clamp<size_t>(device->info.interruptSize, 1, 1024));
        }
        if (!device->read || !device->write || (device->info.interruptIn != 0 && !device->interrupt)) {
            result.error = ENOMEM;
            CloseDevice(device);
            return result;
        }
    }

    {
        std::lock_guard lock(m_mutex);
        device->id = m_nextHandle;
        m_nextHandle = m_nextHandle == INT32_MAX ? 1 : m_nextHandle + 1;
        m_handles[device->id] = device;
        device->interruptBusy = device->interrupt != nullptr;
    }
    if (device->interrupt) {
        libusb_fill_interrupt_transfer(device->interrupt, device->usb, device->info.interruptIn,
                                       device->interruptBuffer.data(),
                                       static_cast<int>(device->interruptBuffer.size()),
                                       &CLibusbDriver::OnInterruptTransfer, device.get(), 0);
        r = libusb_submit_transfer(device->interrupt);
        if (r < 0) {
            // The port works without interrupt packets: the reader hears of
            // the stopped pipe through ReadInterruptPacket.
            std::lock_guard lock(m_mutex);
            device->interruptBusy = false;
            device->interruptError = ErrnoFromLibusb(r);
        }
    }
    result.status = EOpenStatus::Ok;
    result.error = 0;
    result.handle = device->id;
    return result;
}

int32_t CLibusbDriver::Close(Handle handle)
{
    std::shared_ptr<SOpenDevice> device;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_handles.find(handle);
        if (it == m_handles.end())
            return EBADF;
        device = it->second;
        m_handles.erase(it);
    }
    return CloseDevice(device);
}

int32_t CLibusbDriver::CloseDevice(const std::shared_ptr<SOpenDevice>& handle)
{
    SOpenDevice& device = *handle;
    const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            device.closing = true;
            device.event = nullptr;
            if (!device.readBusy && !device.writeBusy && !device.interruptBusy)
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // libusb still owns the transfers: keep them, and the handle,
            // alive for the driver's lifetime instead of freeing them.
            std::lock_guard lock(m_mutex);
            m_stuck.push_back(handle);
            return ETIMEDOUT;
        }
        // Cancel again each round: the interrupt callback may have
        // resubmitted its transfer just after an earlier cancel.
        for (libusb_transfer* t : {device.read, device.write, device.interrupt}) {
            if (t)
                libusb_cancel_transfer(t); // not in flight: LIBUSB_ERROR_NOT_FOUND
        }
        PumpEvents(100);
    }
    if (device.claimed)
        libusb_release_interface(device.usb, device.info.path.interfaceNumber); // fails when gone: nothing to do
    if (device.usb)
        libusb_close(device.usb);
    device.usb = nullptr;
    libusb_free_transfer(device.read);
    libusb_free_transfer(device.write);
    libusb_free_transfer(device.interrupt);
    device.read = device.write = device.interrupt = nullptr;
    return 0;
}

std::shared_ptr<CLibusbDriver::SOpenDevice> CLibusbDriver::Find(Handle handle) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : it->second;
}

// --- identity and control ---

int32_t CLibusbDriver::DriverName(Handle handle, std::string& name)
{
    if (!Find(handle))
        return EBADF;
    name = BackendName();
    return 0;
}

int32_t CLibusbDriver::StringIndex(Handle handle, EStringIndex which, uint8_t& index)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    switch (which) {
    case EStringIndex::Manufacturer:
    case EStringIndex::Product:
    case EStringIndex::Serial:
    case EStringIndex::Interface:
        index = device->info.stringIndex[static_cast<int>(which)];
        return 0;
    }
    return EINVAL;
}

int32_t CLibusbDriver::InterfaceNumber(Handle handle, uint16_t& number)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    number = device->info.path.interfaceNumber;
    return 0;
}

/// One control transfer waited for by the thread that asked for it.
struct CLibusbDriver::SControlWait {
    CLibusbDriver* driver = nullptr;
    std::thread::id waiter;
    bool done = false; // m_mutex
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int length = 0;
};

int32_t CLibusbDriver::Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    const auto device = Find(handle);
    if (!device) {
        error = EBADF;
        return -1;
    }
    // Asynchronous underneath, completed through the driver's own lock:
    // whichever thread handles libusb's events runs the callback.
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
    libusb_fill_control_setup(buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              setup.wLength);
    const bool in = (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
    if (!in && setup.wLength > 0)
        std::copy_n(data, setup.wLength, buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!transfer) {
        error = ENOMEM;
        return -1;
    }
    SControlWait wait;
    wait.driver = this;
    wait.waiter = std::this_thread::get_id();
    libusb_fill_control_transfer(transfer, device->usb, buffer.data(), &CLibusbDriver::OnControlTransfer, &wait,
                                 kControlTimeoutMs);
    const int r = libusb_submit_transfer(transfer);
    if (r < 0) {
        libusb_free_transfer(transfer);
        error = ErrnoFromLibusb(r);
        return -1;
    }
    // libusb times the transfer out itself; this only waits for its callback.
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (wait.done)
                break;
        }
        PumpEvents(100);
    }
    libusb_free_transfer(transfer);
    error = ErrnoFromTransferStatus(wait.status);
    if (error != 0)
        return -1;
    const int32_t n = std::clamp<int32_t>(wait.length, 0, setup.wLength);
    if (in)
        std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, n, data);
    return n;
}

void LIBUSB_CALL CLibusbDriver::OnControlTransfer(libusb_transfer* transfer)
{
    auto* wait = static_cast<SControlWait*>(transfer->user_data);
    CLibusbDriver* driver = wait->driver;
    const bool otherThread = std::this_thread::get_id() != wait->waiter;
    {
        std::lock_guard lock(driver->m_mutex);
        wait->status = transfer->status;
        wait->length = transfer->actual_length;
        wait->done = true; // from here on the waiter may free it all
    }
    // The waiter may be about to block in libusb: make it look again.
    if (otherThread)
        libusb_interrupt_event_handler(driver->m_context);
}

// --- bulk transfers ---

int32_t CLibusbDriver::Associate(Handle handle, uint32_t key)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    std::lock_guard lock(m_mutex);
    device->key = key;
    return 0;
}

int32_t CLibusbDriver::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    if (!device->read || device->info.bulkIn == 0)
        return EBADF; // a query handle has no pipes
    if (size > INT32_MAX)
        return EINVAL;
    {
        std::lock_guard lock(m_mutex);
        if (device->readBusy)
            return EBUSY;
        device->readBusy = true;
    }
    libusb_fill_bulk_transfer(device->read, device->usb, device->info.bulkIn, buffer, static_cast<int>(size),
                              &CLibusbDriver::OnBulkTransfer, device.get(), 0);
    const int r = libusb_submit_transfer(device->read);
    if (r < 0) {
        std::lock_guard lock(m_mutex);
        device->readBusy = false;
        return ErrnoFromLibusb(r);
    }
    return 0;
}

int32_t CLibusbDriver::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    if (!device->write || device->info.bulkOut == 0)
        return EBADF;
    if (size > INT32_MAX)
        return EINVAL;
    {
        std::lock_guard lock(m_mutex);
        if (device->writeBusy)
            return EBUSY;
        device->writeBusy = true;
    }
    // libusb takes a mutable buffer for both directions; it only reads an OUT one.
    libusb_fill_bulk_transfer(device->write, device->usb, device->info.bulkOut, const_cast<uint8_t*>(data),
                              static_cast<int>(size), &CLibusbDriver::OnBulkTransfer, device.get(), 0);
    // The device sees the end of a transfer at its first short packet; one
    // that fills its last packet gets a zero-length packet after it, or the
    // device would take the next transfer for more of this one.
    const uint16_t packet = device->info.bulkOutPacket;
    device->write->flags = size > 0 && packet > 0 && size % packet == 0 ? LIBUSB_TRANSFER_ADD_ZERO_PACKET : 0;
    const int r = libusb_submit_transfer(device->write);
    if (r < 0) {
        std::lock_guard lock(m_mutex);
        device->writeBusy = false;
        return ErrnoFromLibusb(r);
    }
    return 0;
}

int32_t CLibusbDriver::Cancel(Handle handle)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    bool read = false;
    bool write = false;
    {
        std::lock_guard lock(m_mutex);
        read = device->readBusy;
        write = device->writeBusy;
    }
    int32_t error = 0;
    for (auto [busy, transfer] : {std::pair{read, device->read}, std::pair{write, device->write}}) {
        if (!busy || !transfer)
            continue;
        const int r = libusb_cancel_transfer(transfer);
        // NOT_FOUND: it finished (or is being cancelled) meanwhile.
        if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND && error == 0)
            error = ErrnoFromLibusb(r);
    }
    return error;
}

int32_t CLibusbDriver::ClearHalt(Handle handle, ETransfer endpoint)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    if (!device->read)
        return EBADF; // a query handle has no pipes
    {
        std::lock_guard lock(m_mutex);
        if (endpoint == ETransfer::Read ? device->readBusy : device->writeBusy)
            return EBUSY;
    }
    const uint8_t address = endpoint == ETransfer::Read ? device->info.bulkIn : device->info.bulkOut;
    return ErrnoFromLibusb(libusb_clear_halt(device->usb, address));
}

void LIBUSB_CALL CLibusbDriver::OnBulkTransfer(libusb_transfer* transfer)
{
    auto* device = static_cast<SOpenDevice*>(transfer->user_data);
    device->driver->BulkDone(*device, transfer);
}

void CLibusbDriver::BulkDone(SOpenDevice& device, libusb_transfer* transfer)
{
    SCompletion completion;
    completion.transfer = transfer == device.read ? ETransfer::Read : ETransfer::Write;
    completion.bytes = static_cast<uint32_t>(std::max(transfer->actual_length, 0));
    completion.error = ErrnoFromTransferStatus(transfer->status);
    {
        // Everything under the lock: once the busy flag is clear, Close may
        // free the transfer and the device, so nothing touches them after it.
        std::lock_guard lock(m_mutex);
        completion.key = device.key;
        (completion.transfer == ETransfer::Read ? device.readBusy : device.writeBusy) = false;
        m_completions.push_back(completion);
    }
    // The completion thread may be about to block in libusb while another
    // thread (Close, a control transfer) ran this callback: make its event
    // handling return so that it sees the completion.
    if (std::this_thread::get_id() != m_completionThread.load())
        libusb_interrupt_event_handler(m_context);
}

bool CLibusbDriver::WaitCompletion(SCompletion& out, int32_t& error)
{
    m_completionThread.store(std::this_thread::get_id());
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_completions.empty()) {
                out = m_completions.front();
                m_completions.pop_front();
                return true;
            }
            if (m_wakes > 0) {
                --m_wakes;
                out = SCompletion{};
                out.wake = true;
                return true;
            }
        }
        timeval tv{1, 0};
        const int r = libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT) {
            error = ErrnoFromLibusb(r);
            return false;
        }
    }
}

void CLibusbDriver::WakeCompletion()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    libusb_interrupt_event_handler(m_context);
}

void CLibusbDriver::PumpEvents(int timeoutMs)
{
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
}

// --- interrupt packets ---

void LIBUSB_CALL CLibusbDriver::OnInterruptTransfer(libusb_transfer* transfer)
{
    auto* device = static_cast<SOpenDevice*>(transfer->user_data);
    device->driver->InterruptDone(*device, transfer);
}

void CLibusbDriver::InterruptDone(SOpenDevice& device, libusb_transfer* transfer)
{
    {
        std::lock_guard lock(m_mutex);
        const int32_t error = ErrnoFromTransferStatus(transfer->status);
        bool resubmit = false;
        if (error == 0) {
            if (transfer->actual_length > 0) {
                if (device.packets.size() == kMaxQueuedPackets)
                    device.packets.pop_front();
                device.packets.emplace_back(transfer->buffer, transfer->buffer + transfer->actual_length);
                if (device.event)
                    device.event->Set();
            }
            resubmit = !device.closing;
        } else if (error != ECANCELED) {
            // The pipe stopped. A device that is gone tells through its
            // removal; any other failure is the reader's to report.
            device.interruptError = error;
            if (error != ENODEV && device.event)
                device.event->Set();
        }
        if (!resubmit) {
            device.interruptBusy = false;
            return;
        }
    }
    const int r = libusb_submit_transfer(transfer);
    if (r < 0) {
        std::lock_guard lock(m_mutex);
        device.interruptError = ErrnoFromLibusb(r);
        if (r != LIBUSB_ERROR_NO_DEVICE && device.event)
            device.event->Set();
        device.interruptBusy = false;
    }
}

int32_t CLibusbDriver::RegisterEvent(Handle handle, CDriverEvent* event)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    if (!event || !device->read)
        return EINVAL;
    // Without an interrupt IN endpoint the event is kept and never set.
    std::lock_guard lock(m_mutex);
    device->event = event;
    // Packets that came before the registration are waiting too.
    if (!device->packets.empty())
        event->Set();
    return 0;
}

int32_t CLibusbDriver::UnregisterEvent(Handle handle, CDriverEvent* event)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    std::lock_guard lock(m_mutex);
    if (device->event != event)
        return EINVAL;
    device->event = nullptr;
    return 0;
}

int32_t CLibusbDriver::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    const auto device = Find(handle);
    if (!device) {
        error = EBADF;
        return -1;
    }
    std::lock_guard lock(m_mutex);
    if (device->packets.empty()) {
        if (device->interruptError != 0) {
            error = device->interruptError;
            return -1;
        }
        error = 0;
        return 0;
    }
    const std::vector<uint8_t>& packet = device->packets.front();
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(packet.size()));
    std::copy_n(packet.begin(), n, buffer);
    device->packets.pop_front();
    error = 0;
    return static_cast<int32_t>(n);
}

// --- device changes ---

void CLibusbDriver::SetListener(IDriverListener* listener)
{
    std::lock_guard lock(m_listenerMutex);
    m_listener = listener;
}

void CLibusbDriver::NotifyDeviceChange()
{
    std::lock_guard lock(m_listenerMutex);
    if (m_listener)
        m_listener->OnDeviceChange();
}

int LIBUSB_CALL CLibusbDriver::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* user)
{
    static_cast<CLibusbDriver*>(user)->NotifyDeviceChange();
    return 0; // stay registered
}

void CLibusbDriver::PollLoop()
{
    int32_t error = 0;
    std::vector<std::string> last = ListPaths(error);
    std::unique_lock lock(m_pollMutex);
    while (!m_pollWake.wait_for(lock, kPollInterval, [this] { return m_pollStop; })) {
        lock.unlock();
        std::vector<std::string> now = ListPaths(error);
        if (error == 0 && now != last) {
            last = std::move(now);
            NotifyDeviceChange();
        }
        lock.lock();
    }
}

} // namespace Brom::USB::Driver
