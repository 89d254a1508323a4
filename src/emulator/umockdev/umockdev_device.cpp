/*
 * Presents a USB device model as a usbfs node inside a umockdev testbed, so that programs using
 * libusb can open it. Attach and detach events from the model are queued for a bus thread, which
 * adds and removes the node. Ioctls arrive on umockdev's worker thread and go through OnIoctl to
 * HandleIoctl with m_mutex held. A submitted URB lands in its client's pending or completed list,
 * and reaping takes it from the completed one. A program polling the node wakes or sleeps by how
 * full the node's FIFO is, so a change to a completed list must be followed by a readiness update.
 */
#include "emulator/umockdev/umockdev_device.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <umockdev.h>

namespace Lumo::Emulator {

namespace {

constexpr unsigned kPort = 3; // the socket the instrument is plugged into

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The device address of a node name "/dev/bus/usb/BBB/DDD"; 0 if not one.
uint8_t AddressOf(const char* devnode)
{
    const char* slash = devnode ? std::strrchr(devnode, '/') : nullptr;
    if (!slash)
        return 0;
    // Base 10 is given explicitly, so that "010" reads as ten and not as octal eight. Text that is
    // no number gives 0, which the range check below also returns.
    const long value = std::strtol(slash + 1, nullptr, 10);
    return value > 0 && value < 256 ? static_cast<uint8_t>(value) : 0;
}

usbdevfs_urb& Urb(UMockdevIoctlData* data)
{
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// URB statuses are negative errno values, as the kernel writes them, while ClaimError returns
// positive ones for the errno of a failed ioctl. libusb tells a stall, a lost device and an
// overflow apart by these values.
int StatusOf(EUsbStatus status)
{
    switch (status) {
    case EUsbStatus::Ok:
        return 0;
    case EUsbStatus::NothingYet:
        return -EINPROGRESS;
    case EUsbStatus::Stall:
        return -EPIPE;
    case EUsbStatus::Gone:
        return -ESHUTDOWN;
    case EUsbStatus::Busy:
        return -EBUSY;
    case EUsbStatus::Overflow:
        return -EOVERFLOW;
    case EUsbStatus::TransactionError:
        return -EPROTO; // what a host controller reports for a bad or missing handshake
    }
    return -EIO;
}

/// What usbfs answers a claim that the device model answered with `status`.
int ClaimError(EUsbStatus status)
{
    switch (status) {
    case EUsbStatus::Ok:
        return 0;
    case EUsbStatus::Busy:
        return EBUSY;
    case EUsbStatus::Gone:
        return ENODEV;
    case EUsbStatus::Stall:
    case EUsbStatus::NothingYet:
    case EUsbStatus::Overflow:
        return ENOENT;
    case EUsbStatus::TransactionError:
        return EPROTO;
    }
    return EIO;
}

// Makes each parent in turn, so "/a/b/c" creates "/a", "/a/b" and "/a/b/c"; starting at 1 skips
// the leading slash. Results are ignored because directories that exist already are normal; a real
// failure shows when Attach makes the FIFO.
void MakeDirs(const std::string& path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

} // namespace

bool CUmockdevDevice::Available()
{
    // umockdev_in_mock_environment() caches its first answer; ask directly.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

CUmockdevDevice::CUmockdevDevice(IUsbDeviceModel& model)
    : m_model(model), m_bus(model.BusNumber())
{
    m_testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&CUmockdevDevice::OnIoctl), this);

    m_busThread = std::thread([this] { BusLoop(); });
    m_model.AddObserver(this);
    // The attach of a device that is on the bus already is queued by hand, and Sync then holds the
    // constructor until the bus thread has worked through the queue, so the node exists when it
    // returns.
    if (m_model.IsAttached()) {
        std::lock_guard lock(m_busMutex);
        m_busChanges.push_back({true, m_model.Address()});
    }
    m_busChanged.notify_all();
    Sync();
}

CUmockdevDevice::~CUmockdevDevice()
{
    // The order matters: first no more events from the model, then no bus thread, which uses the
    // testbed, and only then the testbed itself goes.
    m_model.RemoveObserver(this);
    {
        std::lock_guard lock(m_busMutex);
        m_busStop = true;
    }
    m_busChanged.notify_all();
    m_busThread.join();
    // Ends umockdev's worker thread: no ioctl is answered after this.
    g_object_unref(m_testbed);
    g_object_unref(m_handler);
    std::lock_guard lock(m_mutex);
    // Each URB in either list holds the reference that Submit took, and each client entry holds
    // one on its descriptor; what was not reaped or forgotten before is released here.
    for (auto& [client, state] : m_clients) {
        for (UMockdevIoctlData* urb : state.pending)
            umockdev_ioctl_data_unref(urb);
        for (UMockdevIoctlData* urb : state.completed)
            umockdev_ioctl_data_unref(urb);
        if (state.client)
            g_object_unref(state.client);
    }
    for (SWaitingClaim& waiting : m_waitingClaims)
        g_object_unref(waiting.client);
    // The timer source may have been destroyed along with the worker's main context, but the
    // reference from g_timeout_source_new is still held and has to be dropped either way.
    if (m_claimTimer) {
        if (!g_source_is_destroyed(m_claimTimer))
            g_source_destroy(m_claimTimer);
        g_source_unref(m_claimTimer);
    }
    for (auto& [address, fd] : m_fifos)
        ::close(fd);
}

// --- the test's side ---

void CUmockdevDevice::Sync()
{
    // An empty queue is not enough: BusLoop takes a change out before it acts on it, and m_busBusy
    // covers that time.
    std::unique_lock lock(m_busMutex);
    m_busChanged.wait(lock, [this] { return m_busChanges.empty() && !m_busBusy; });
}

std::string CUmockdevDevice::DevNode() const
{
    const uint8_t address = m_model.Address();
    return address == 0 ? std::string() : NodeName(m_bus, address);
}

// The node lies under the testbed's root, not in the real /dev. The mode lasts until the next
// Attach, which makes a new node with 0666.
bool CUmockdevDevice::SetNodeMode(unsigned mode)
{
    const std::string node = DevNode();
    return !node.empty() && ::chmod((m_root + node).c_str(), mode) == 0;
}

uint64_t CUmockdevDevice::SubmittedUrbs() const
{
    std::lock_guard lock(m_mutex);
    return m_submitted;
}

uint64_t CUmockdevDevice::Ioctls() const
{
    std::lock_guard lock(m_mutex);
    return m_ioctls;
}

std::string CUmockdevDevice::NodeName(uint8_t bus, uint8_t address)
{
    char name[32];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u", bus, address);
    return name;
}

// The path names the bus and the port but not the address: bus 1 gives "/devices/usb1/1-3" before
// and after a reboot. The old device must therefore be removed before the new one is added, and
// the bus queue keeps the two in the order the model reported them.
std::string CUmockdevDevice::SysPath() const
{
    return "/devices/usb" + std::to_string(m_bus) + "/" + std::to_string(m_bus) + "-" + std::to_string(kPort);
}

// --- the model's bus events ---

void CUmockdevDevice::OnDetached(uint8_t oldAddress)
{
    {
        // Pending URBs on the old address end now (reaped as "gone").
        std::lock_guard lock(m_mutex);
        Wake(oldAddress);
    }
    {
        std::lock_guard lock(m_busMutex);
        m_busChanges.push_back({false, oldAddress});
    }
    m_busChanged.notify_all();
}

void CUmockdevDevice::OnAttached(uint8_t address)
{
    {
        std::lock_guard lock(m_busMutex);
        m_busChanges.push_back({true, address});
    }
    m_busChanged.notify_all();
}

// No data is fetched here. Draining the FIFO makes the program's poll return, and its reap then
// asks the model for the data through ServiceNode.
void CUmockdevDevice::OnBulkInReady()
{
    std::lock_guard lock(m_mutex);
    Wake(m_model.Address());
}

void CUmockdevDevice::OnInterruptReady()
{
    std::lock_guard lock(m_mutex);
    Wake(m_model.Address());
}

// --- the bus thread: the testbed follows the model ---

void CUmockdevDevice::BusLoop()
{
    std::unique_lock lock(m_busMutex);
    for (;;) {
        m_busChanged.wait(lock, [this] { return m_busStop || !m_busChanges.empty(); });
        if (m_busStop)
            return;
        const SBusChange change = m_busChanges.front();
        m_busChanges.pop_front();
        m_busBusy = true;
        lock.unlock();
        if (change.attach)
            Attach(change.address);
        else
            Detach(change.address);
        lock.lock();
        m_busBusy = false;
        m_busChanged.notify_all();
    }
}

void CUmockdevDevice::Attach(uint8_t address)
{
    const std::string node = NodeName(m_bus, address);
    const std::string file = m_root + node;
    MakeDirs(file.substr(0, file.rfind('/')));
    ::unlink(file.c_str());
    // A FIFO, not a file: libusb polls the node, and a file is always ready.
    // Created before the device is added, and no "N:" line below, so that
    // umockdev leaves it in place.
    if (::mkfifo(file.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + file + ": " + std::strerror(errno));
    ::chmod(file.c_str(), 0666);
    // O_RDWR lets one descriptor both fill and drain the FIFO, and on Linux opens it without
    // waiting for a peer. O_NONBLOCK is what ends the loops in Wake and Sleep; without it they
    // would hang with m_mutex held.
    const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + file + ": " + std::strerror(errno));
    {
        std::lock_guard lock(m_mutex);
        // Detach leaves the old descriptor in the map, so a reused address finds one here. The new
        // FIFO starts out full, because an empty one would tell a poller that a URB is ready to be
        // reaped.
        if (auto it = m_fifos.find(address); it != m_fifos.end())
            ::close(it->second);
        m_fifos[address] = fd;
        Sleep(address);
    }

    GError* error = nullptr;
    // The ioctl handler is in place before the device is announced, so a program that opens the
    // node at once gets its answers.
    if (!umockdev_testbed_attach_ioctl(m_testbed, node.c_str(), m_handler, &error)) {
        const std::string message = error ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    std::vector<uint8_t> descriptors = m_model.DeviceDescriptor();
    const std::vector<uint8_t> config = m_model.ConfigurationDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    char numbers[128];
    // The properties are padded to three digits like the node name, the attributes are plain:
    // address 7 gives DEVNUM=007 and devnum=7. The double backslash leaves a literal \n in the
    // text, which umockdev turns into the newline that ends the attribute.
    std::snprintf(numbers, sizeof numbers,
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nA: busnum=%u\\n\nA: devnum=%u\\n\n", m_bus, address, m_bus,
                  address);
    const std::string text = "P: " + SysPath() + "\n" +
                             "E: SUBSYSTEM=usb\n"
                             "E: DEVTYPE=usb_device\n"
                             "E: DRIVER=usb\n"
                             "E: DEVNAME=" + node + "\n" +
                             numbers +
                             "A: speed=480\\n\n"
                             "A: bConfigurationValue=1\\n\n"
                             "H: descriptors=" + Hex(descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(m_testbed, text.c_str(), &error)) {
        const std::string message = error ? error->message : "add_from_string failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
}

void CUmockdevDevice::Detach(uint8_t address)
{
    const std::string sys = "/sys" + SysPath();
    // The uevent first: removing the device sends none.
    umockdev_testbed_uevent(m_testbed, sys.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, sys.c_str());
    // The entry in m_fifos stays, so programs that still hold the old node open can be woken and
    // reap their URBs.
    const std::string node = NodeName(m_bus, address);
    umockdev_testbed_detach_ioctl(m_testbed, node.c_str(), nullptr);
    ::unlink((m_root + node).c_str()); // open descriptors keep the FIFO
}

// Ends all waiting URBs as if the device had gone, and returns their number. The node, the claims
// and the model are left alone, and the host still has to reap the ended URBs.
size_t CUmockdevDevice::SleepAndWake()
{
    std::lock_guard lock(m_mutex);
    size_t ended = 0;
    std::set<uint8_t> addresses;
    for (auto& [number, state] : m_clients) {
        for (UMockdevIoctlData* urb : state.pending) {
            Urb(urb).status = -ESHUTDOWN;
            Urb(urb).actual_length = 0;
            state.completed.push_back(urb);
            ++ended;
        }
        state.pending.clear();
        addresses.insert(state.address);
    }
    for (uint8_t address : addresses)
        UpdateReadiness(address);
    return ended;
}

size_t CUmockdevDevice::UrbsToReap() const
{
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& [number, state] : m_clients)
        count += state.completed.size();
    return count;
}

// --- ioctls (umockdev's worker thread) ---

int CUmockdevDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* device = static_cast<CUmockdevDevice*>(self);
    // The lock covers the whole ioctl, so a model event from another thread cannot change the
    // lists halfway through. TRUE tells umockdev that the ioctl is handled here, also when a
    // waiting claim is answered later.
    std::lock_guard lock(device->m_mutex);
    ++device->m_ioctls;
    return device->HandleIoctl(client) ? TRUE : FALSE;
}

bool CUmockdevDevice::Unreadable(UMockdevIoctlClient* client)
{
    // The caller's memory could not be read: a bad pointer, or a process
    // that died in the middle of its request (killed mid-transfer). The
    // kernel answers EFAULT.
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
}

// Once the model has a new address after a reboot, a descriptor opened on the old node counts as
// off the bus even though the device is back.
bool CUmockdevDevice::OnBus(uint8_t address) const
{
    return m_model.IsAttached() && m_model.Address() == address;
}

namespace {
// A client is one open descriptor. umockdev may give a new one the address
// of a finished one, so each carries a number of its own.
const char* const kClientKey = "lumo-client";
} // namespace

void CUmockdevDevice::ForgetClosed()
{
    // A descriptor that was closed, or whose process died (killed in the
    // middle of an update): the kernel releases what it claimed and drops
    // its URBs, so that its waiting IN URBs take no data from the next
    // program and its claim does not shut that program out.
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        SClient& state = it->second;
        if (!state.client || umockdev_ioctl_client_get_connected(state.client)) {
            ++it;
            continue;
        }
        for (uint8_t itf : state.claimed)
            (void)m_model.ReleaseInterface(state.address, itf);
        for (UMockdevIoctlData* urb : state.pending)
            umockdev_ioctl_data_unref(urb);
        for (UMockdevIoctlData* urb : state.completed)
            umockdev_ioctl_data_unref(urb);
        g_object_unref(state.client);
        const uint8_t address = state.address;
        it = m_clients.erase(it);
        UpdateReadiness(address);
    }
}

bool CUmockdevDevice::HandleIoctl(UMockdevIoctlClient* client)
{
    static const char* const kKey = kClientKey;
    uint64_t id = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(client), kKey));
    // g_object_get_data gives null for a client seen for the first time, so 0 is kept free as a
    // number. The reference taken here keeps the object valid, so that ForgetClosed can ask later
    // whether it is still connected.
    if (id == 0) {
        id = ++m_nextClient;
        g_object_set_data(G_OBJECT(client), kKey, reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
        SClient& added = m_clients[id];
        added.address = AddressOf(umockdev_ioctl_client_get_devnode(client));
        added.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    }
    // Done before the request itself, so that a claim made now finds the interfaces of closed
    // descriptors free.
    ForgetClosed();
    SClient& state = m_clients[id];
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        // umockdev_ioctl_data_resolve follows the pointer in the argument and gives a local copy,
        // or null when the caller's memory cannot be read. What is written to the copy goes back
        // to the caller, and each reference obtained this way has to be dropped.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!caps)
            return Unreadable(client);
        // With scatter-gather offered, libusb submits a large bulk transfer as one URB.
        // REAP_AFTER_DISCONNECT tells it that it can go on reaping after the device has left,
        // which Reap allows for.
        const uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                               USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof value);
        umockdev_ioctl_data_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
        Claim(client, state, true);
        return true;
    case USBDEVFS_RELEASEINTERFACE:
        Claim(client, state, false);
        return true;
    case USBDEVFS_GETDRIVER:
        GetDriver(client);
        return true;
    case USBDEVFS_DISCONNECT_CLAIM:
        DisconnectClaim(client, state);
        return true;
    case USBDEVFS_IOCTL:
        DriverIoctl(client);
        return true;
    case USBDEVFS_CLEAR_HALT: {
        // The kernel sends CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
        UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (!endpoint)
            return Unreadable(client);
        unsigned int ep = 0;
        std::memcpy(&ep, endpoint->data, sizeof ep);
        umockdev_ioctl_data_unref(endpoint);
        std::vector<uint8_t> none;
        // A host-to-device request to an endpoint, whose address goes into wIndex: endpoint 0x81
        // gives wIndex 0x0081.
        const SSetup clear{0x02, 1, 0, static_cast<uint16_t>(ep & 0xFF), 0};
        switch (m_model.Control(state.address, clear, {}, none)) {
        case EUsbStatus::Ok:
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        case EUsbStatus::Gone:
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            break;
        default:
            umockdev_ioctl_client_complete(client, -1, EPIPE);
            break;
        }
        ++m_haltsCleared;
        return true;
    }
    case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, OnBus(state.address) ? 0 : -1, OnBus(state.address) ? 0 : ENODEV);
        return true;
    case USBDEVFS_SUBMITURB:
        Submit(client, state);
        return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        Reap(client, state);
        return true;
    case USBDEVFS_DISCARDURB:
        Discard(client, state);
        return true;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
}

void CUmockdevDevice::BindKernelDriver(uint8_t interfaceNumber, const std::string& name, bool detachable)
{
    std::lock_guard lock(m_mutex);
    m_kernelDrivers[interfaceNumber] = SKernelDriver{name, detachable, false};
}

bool CUmockdevDevice::KernelDriverBound(uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_kernelDrivers.find(interfaceNumber);
    return it != m_kernelDrivers.end() && !it->second.detached;
}

uint64_t CUmockdevDevice::HaltsCleared() const
{
    std::lock_guard lock(m_mutex);
    return m_haltsCleared;
}

// Numbers above 255 are rejected because the cast would wrap them: 256 would find the driver of
// interface 0. The pointer leads into m_kernelDrivers, so a caller can mark the driver as detached
// through it.
CUmockdevDevice::SKernelDriver* CUmockdevDevice::BoundDriver(unsigned int interfaceNumber)
{
    const auto it = m_kernelDrivers.find(static_cast<uint8_t>(interfaceNumber));
    if (interfaceNumber > 255 || it == m_kernelDrivers.end() || it->second.detached)
        return nullptr;
    return &it->second;
}

void CUmockdevDevice::GetDriver(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (!data) {
        Unreadable(client);
        return;
    }
    auto& query = *reinterpret_cast<usbdevfs_getdriver*>(data->data);
    std::string name;
    if (const SKernelDriver* bound = BoundDriver(query.interface)) {
        name = bound->name;
    } else {
        for (const auto& [id, other] : m_clients) {
            if (other.claimed.count(static_cast<uint8_t>(query.interface)) > 0)
                name = "usbfs";
        }
    }
    if (!name.empty()) {
        std::memset(query.driver, 0, sizeof query.driver);
        std::memcpy(query.driver, name.data(), std::min(name.size(), sizeof query.driver - 1));
    }
    umockdev_ioctl_data_unref(data);
    umockdev_ioctl_client_complete(client, name.empty() ? -1 : 0, name.empty() ? ENODATA : 0);
}

// Detaches the kernel driver and claims the interface in one step. The driver has to be marked
// first, because ClaimNumber answers EBUSY while BoundDriver still finds one. A driver that is not
// detachable ends the request with EPERM and nothing changed.
void CUmockdevDevice::DisconnectClaim(UMockdevIoctlClient* client, SClient& state)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
    if (!data) {
        Unreadable(client);
        return;
    }
    const auto request = *reinterpret_cast<const usbdevfs_disconnect_claim*>(data->data);
    umockdev_ioctl_data_unref(data);
    if (SKernelDriver* bound = BoundDriver(request.interface)) {
        if (!bound->detachable) {
            umockdev_ioctl_client_complete(client, -1, EPERM);
            return;
        }
        bound->detached = true;
    }
    ClaimNumber(client, state, request.interface, true);
}

void CUmockdevDevice::DriverIoctl(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    if (!data) {
        Unreadable(client);
        return;
    }
    const auto request = *reinterpret_cast<const usbdevfs_ioctl*>(data->data);
    umockdev_ioctl_data_unref(data);
    const auto it = m_kernelDrivers.find(static_cast<uint8_t>(request.ifno));
    int error = 0;
    if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (it == m_kernelDrivers.end() || it->second.detached)
            error = ENODATA;
        else if (!it->second.detachable)
            error = EPERM;
        else
            it->second.detached = true;
    } else if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // The interface goes back to its kernel driver.
        if (it != m_kernelDrivers.end())
            it->second.detached = false;
    } else {
        error = ENOTTY;
    }
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

void CUmockdevDevice::Claim(UMockdevIoctlClient* client, SClient& state, bool claim)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
    if (!number) {
        Unreadable(client);
        return;
    }
    unsigned int itf = 0;
    std::memcpy(&itf, number->data, sizeof itf);
    umockdev_ioctl_data_unref(number);
    ClaimNumber(client, state, itf, claim);
}

// Answers the client on every path but one: a claim handed to WaitForHolder is completed later by
// RetryClaims. Claiming an interface the descriptor holds already succeeds without asking the
// model, and releasing one it does not hold gives EINVAL.
void CUmockdevDevice::ClaimNumber(UMockdevIoctlClient* client, SClient& state, unsigned int itf, bool claim)
{
    int error = 0;
    const bool mine = itf <= 255 && state.claimed.count(static_cast<uint8_t>(itf)) > 0;
    if (itf > 255) {
        error = EINVAL;
    } else if (claim && !mine && BoundDriver(itf)) {
        error = EBUSY; // the kernel driver has it
    } else if (claim && !mine) {
        const uint8_t number = static_cast<uint8_t>(itf);
        const EUsbStatus status = m_model.ClaimInterface(state.address, number);
        // Only a busy interface held by another descriptor of the same node is worth waiting for.
        // When the model is busy for another reason, or no timer can be set, EBUSY goes out at
        // once.
        if (status == EUsbStatus::Ok)
            state.claimed.insert(number);
        else if (status == EUsbStatus::Busy && ClaimedByAnother(state, number) && WaitForHolder(client, number))
            return; // answered once the holder is gone or the grace has passed
        error = ClaimError(status);
    } else if (!claim) {
        if (!mine) {
            error = EINVAL;
        } else {
            state.claimed.erase(static_cast<uint8_t>(itf));
            if (m_model.ReleaseInterface(state.address, static_cast<uint8_t>(itf)) == EUsbStatus::Gone)
                error = ENODEV;
        }
    }
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

bool CUmockdevDevice::ClaimedByAnother(const SClient& state, uint8_t itf) const
{
    for (const auto& [id, other] : m_clients) {
        if (&other != &state && other.address == state.address && other.claimed.count(itf))
            return true;
    }
    return false;
}

// Parks a claim so that a holder that is just closing can go first; returns false when there is no
// context to run a timer on. Sleeping here instead would block the worker thread and keep m_mutex
// locked.
bool CUmockdevDevice::WaitForHolder(UMockdevIoctlClient* client, uint8_t itf)
{
    // The timer runs where the ioctls are answered: umockdev's worker thread
    // and its own main context.
    GMainContext* context = g_main_context_get_thread_default();
    if (!context || !g_main_context_is_owner(context))
        return false;
    const uint64_t id = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(client), kClientKey));
    m_waitingClaims.push_back(
        {id, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), itf, std::chrono::steady_clock::now() + kClaimGrace});
    if (!m_claimTimer) {
        m_claimTimer = g_timeout_source_new(kClaimRetryMs);
        g_source_set_callback(m_claimTimer, &CUmockdevDevice::OnClaimTimer, this, nullptr);
        g_source_attach(m_claimTimer, context);
    }
    return true;
}

int CUmockdevDevice::OnClaimTimer(void* self)
{
    auto* device = static_cast<CUmockdevDevice*>(self);
    std::lock_guard lock(device->m_mutex);
    // Closed holders are forgotten first, so the retry right after finds their interfaces free.
    device->ForgetClosed();
    device->RetryClaims();
    if (!device->m_waitingClaims.empty())
        return G_SOURCE_CONTINUE;
    // Drops the reference from WaitForHolder; the null makes the next waiting claim set up a new
    // timer.
    g_source_unref(device->m_claimTimer);
    device->m_claimTimer = nullptr;
    return G_SOURCE_REMOVE;
}

void CUmockdevDevice::RetryClaims()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_waitingClaims.begin(); it != m_waitingClaims.end();) {
        const auto state = m_clients.find(it->id);
        if (state == m_clients.end()) {
            // Its own descriptor closed meanwhile: nobody waits for the answer.
            g_object_unref(it->client);
            it = m_waitingClaims.erase(it);
            continue;
        }
        const EUsbStatus status = m_model.ClaimInterface(state->second.address, it->itf);
        // While the grace lasts, a busy claim stays in the list. Any other answer, or busy past
        // the deadline, goes to the client below and takes the claim off the list, so each one is
        // answered once.
        if (status == EUsbStatus::Busy && now < it->until) {
            ++it;
            continue;
        }
        if (status == EUsbStatus::Ok)
            state->second.claimed.insert(it->itf);
        const int error = ClaimError(status);
        umockdev_ioctl_client_complete(it->client, error ? -1 : 0, error);
        g_object_unref(it->client);
        it = m_waitingClaims.erase(it);
    }
}

// The ioctl only reports whether the URB was accepted; how the transfer went is in urb.status,
// which the host sees when it reaps. Control and OUT URBs go to the model at once, while IN URBs
// are queued and served in order. A URB that waits or has finished keeps the reference from the
// resolve below.
void CUmockdevDevice::Submit(UMockdevIoctlClient* client, SClient& state)
{
    if (!OnBus(state.address)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) {
        Unreadable(client);
        return;
    }
    usbdevfs_urb& urb = Urb(data);
    // A control URB starts with the 8-byte setup packet, and the parsing below reads all 8, so a
    // shorter buffer is refused. Isochronous URBs are refused by their type.
    if (urb.buffer_length < 0 || (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length < 8) ||
        (urb.type != USBDEVFS_URB_TYPE_CONTROL && urb.type != USBDEVFS_URB_TYPE_BULK &&
         urb.type != USBDEVFS_URB_TYPE_INTERRUPT)) {
        umockdev_ioctl_data_unref(data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (urb.buffer_length > 0) {
        // Now urb.buffer points at a local copy of the caller's buffer.
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb.buffer_length), nullptr);
        if (!buffer) {
            umockdev_ioctl_data_unref(data);
            Unreadable(client);
            return;
        }
        umockdev_ioctl_data_unref(buffer); // the URB keeps it
    } else {
        urb.buffer = nullptr;
    }
    ++m_submitted;
    urb.actual_length = 0;
    urb.status = 0;
    auto* bytes = static_cast<uint8_t*>(urb.buffer);
    const size_t length = static_cast<size_t>(urb.buffer_length);
    const bool in = (urb.endpoint & 0x80) != 0;

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        SSetup setup;
        setup.bmRequestType = bytes[0];
        setup.bRequest = bytes[1];
        // Setup fields are little-endian: the bytes 34 12 give 0x1234.
        setup.wValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
        setup.wIndex = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
        setup.wLength = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
        // The data stage is limited by both lengths: a 72-byte buffer leaves 64 bytes after the
        // setup packet, so a wLength of 255 is cut to 64. The length check above keeps the
        // subtraction from wrapping.
        const size_t room = std::min<size_t>(setup.wLength, length - 8);
        std::vector<uint8_t> inData;
        const bool deviceToHost = (setup.bmRequestType & 0x80) != 0;
        const std::span<const uint8_t> outData =
            deviceToHost ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes + 8, room);
        const EUsbStatus status = m_model.Control(state.address, setup, outData, inData);
        if (status == EUsbStatus::NothingYet) {
            // Not answered: the URB waits until the host discards it (its
            // timeout), as one the device NAKs for ever.
            state.pending.push_back(data);
            umockdev_ioctl_client_complete(client, 0, 0);
            UpdateReadiness(state.address);
            return;
        }
        urb.status = StatusOf(status);
        if (status == EUsbStatus::Ok) {
            const size_t n = deviceToHost ? std::min(room, inData.size()) : room;
            if (deviceToHost)
                std::memcpy(bytes + 8, inData.data(), n);
            // usbfs counts the data stage only, without the 8 setup bytes.
            urb.actual_length = static_cast<int>(n);
        }
        state.completed.push_back(data);
    } else if (!in) {
        // The kernel ends a transfer that fills its last packet with a
        // zero-length packet only when the URB asks for one.
        const bool zeroPacket = (urb.flags & USBDEVFS_URB_ZERO_PACKET) != 0;
        const EUsbStatus status = m_model.BulkOut(state.address, std::span<const uint8_t>(bytes, length), zeroPacket);
        if (status == EUsbStatus::NothingYet) {
            // The device NAKs: the URB waits until the host discards it
            // (libusb does when the transfer's timeout passes).
            state.pending.push_back(data);
        } else {
            urb.status = StatusOf(status);
            if (status == EUsbStatus::Ok)
                urb.actual_length = static_cast<int>(length);
            state.completed.push_back(data);
        }
    } else {
        // Queued behind the client's earlier URBs before it is served, so data that is ready goes
        // to the oldest one of the endpoint.
        state.pending.push_back(data);
        ServiceNode(state.address);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    UpdateReadiness(state.address);
}

// True means the URB is finished, with data or with an error, and belongs in the completed list;
// false leaves it pending.
bool CUmockdevDevice::TryIn(uint8_t address, UMockdevIoctlData* data)
{
    usbdevfs_urb& urb = Urb(data);
    // A bulk OUT transfer waits here only when the device NAKed it: it stays
    // until the host discards it.
    if ((urb.endpoint & 0x80) == 0)
        return false;
    std::vector<uint8_t> bytes;
    const size_t room = static_cast<size_t>(urb.buffer_length);
    const EUsbStatus status = urb.type == USBDEVFS_URB_TYPE_INTERRUPT ? m_model.InterruptIn(address, room, bytes)
                                                                       : m_model.BulkIn(address, room, bytes);
    if (status == EUsbStatus::NothingYet)
        return false;
    urb.status = StatusOf(status);
    urb.actual_length = 0;
    // An empty answer with status Ok still finishes the URB, with an actual length of 0, as a
    // zero-length packet does.
    if (status == EUsbStatus::Ok && !bytes.empty() && urb.buffer) {
        const size_t n = std::min(room, bytes.size());
        std::memcpy(urb.buffer, bytes.data(), n);
        urb.actual_length = static_cast<int>(n);
    }
    return true;
}

void CUmockdevDevice::ServiceNode(uint8_t address)
{
    // Every client of the node: they all poll the same FIFO.
    for (auto& [client, state] : m_clients) {
        if (state.address != address)
            continue;
        // In submission order; a URB that gets nothing holds back the later
        // ones of its endpoint (as the endpoint's queue does).
        std::set<uint8_t> waiting;
        // With two URBs on 0x81 and one on 0x83, a first 0x81 URB that gets nothing puts 0x81 into
        // the set; the second is then not tried, but the one on 0x83 is.
        for (auto it = state.pending.begin(); it != state.pending.end();) {
            const uint8_t endpoint = Urb(*it).endpoint;
            if (Urb(*it).type == USBDEVFS_URB_TYPE_CONTROL) {
                // A request the device does not answer: only a discard, or
                // the device leaving, ends it.
                if (OnBus(address)) {
                    ++it;
                    continue;
                }
                Urb(*it).status = StatusOf(EUsbStatus::Gone);
                Urb(*it).actual_length = 0;
                state.completed.push_back(*it);
                it = state.pending.erase(it);
                continue;
            }
            if (waiting.count(endpoint) == 0 && TryIn(address, *it)) {
                state.completed.push_back(*it);
                it = state.pending.erase(it);
            } else {
                waiting.insert(endpoint);
                ++it;
            }
        }
    }
}

void CUmockdevDevice::Reap(UMockdevIoctlClient* client, SClient& state)
{
    ServiceNode(state.address);
    if (state.completed.empty()) {
        // ENODEV tells the host to stop, so it is held back while the client still has pending
        // URBs; until those are discarded or finished the answer is EAGAIN.
        const bool gone = !OnBus(state.address) && state.pending.empty();
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        // Lets the FIFO sleep again after a wake-up that brought this client nothing, unless
        // another client of the node has something to reap. Otherwise the program's poll would
        // return at once, over and over.
        UpdateReadiness(state.address);
        return;
    }
    UMockdevIoctlData* urb = state.completed.front();
    state.completed.pop_front();
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!slot) {
        state.completed.push_front(urb); // still to be reaped
        Unreadable(client);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urb); // umockdev copies the URB and its data back
    umockdev_ioctl_data_unref(slot);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(urb);
    UpdateReadiness(state.address);
}

// The argument is the address of the caller's URB, and it is only compared with the pending ones,
// so nothing is resolved. A discarded URB is not dropped: it moves to the completed list and the
// host still reaps it.
void CUmockdevDevice::Discard(UMockdevIoctlClient* client, SClient& state)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0; // the caller's URB
    std::memcpy(&address, arg->data, sizeof address);
    const auto it = std::find_if(state.pending.begin(), state.pending.end(),
                                 [address](UMockdevIoctlData* urb) { return urb->client_addr == address; });
    if (it == state.pending.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL); // already completed
        return;
    }
    // -ENOENT is the status the kernel gives an unlinked URB, and libusb takes it as cancelled.
    Urb(*it).status = -ENOENT;
    Urb(*it).actual_length = 0;
    state.completed.push_back(*it);
    state.pending.erase(it);
    umockdev_ioctl_client_complete(client, 0, 0);
    UpdateReadiness(state.address);
}

// --- FIFO readiness ---

void CUmockdevDevice::UpdateReadiness(uint8_t address)
{
    // The FIFO is shared, so one client with a completed URB keeps the node awake for all; a
    // client with nothing completed gets EAGAIN when it reaps.
    for (const auto& [client, state] : m_clients) {
        if (state.address == address && !state.completed.empty()) {
            Wake(address);
            return;
        }
    }
    Sleep(address);
}

// usbfs signals a URB to reap as writable, and libusb polls for that. Emptying the FIFO makes it
// writable; the read that finds nothing fails with EAGAIN and ends the loop.
void CUmockdevDevice::Wake(uint8_t address)
{
    const auto it = m_fifos.find(address);
    if (it == m_fifos.end())
        return;
    char sink[4096];
    while (::read(it->second, sink, sizeof sink) > 0) {
    }
}

// A full FIFO is not writable, so pollers sleep. Writes of 4096 bytes go in whole or not at all on
// Linux, so a FIFO of 64 KiB takes 16 of them before one fails and ends the loop; one that is full
// already fails on the first.
void CUmockdevDevice::Sleep(uint8_t address)
{
    const auto it = m_fifos.find(address);
    if (it == m_fifos.end())
        return;
    static const char fill[4096] = {};
    while (::write(it->second, fill, sizeof fill) > 0) {
    }
}

} // namespace Lumo::Emulator
