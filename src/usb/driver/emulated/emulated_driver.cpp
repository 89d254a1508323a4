/*
 * Plays a USB driver backend on top of device models in the same process, so that callers list,
 * open and transfer as they would with hardware. Paths from Enumerate lead to Open, whose handle
 * needs Associate before SubmitRead or SubmitWrite; results come back through one completion queue
 * that WaitCompletion drains. Models report changes through an observer, which retries waiting
 * reads, fills interrupt queues or marks handles gone. m_mutex guards devices, handles and
 * completions, while m_notifyMutex guards the notifications that a separate thread hands to the
 * listener.
 */
#include "usb/driver/emulated/emulated_driver.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace Brom::USB::Driver {

using Lumo::Emulator::EUsbStatus;

namespace {

constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kVendorSpecificClass = 0xFF;
/// How long a control transfer the device does not answer takes to fail.
constexpr auto kControlBound = std::chrono::seconds(1);

SOpenResult Refused(EOpenStatus status, int32_t error)
{
    SOpenResult r;
    r.status = status;
    r.error = error;
    return r;
}

// "emu:<n>@<address>", or "emu:<n>:<interface>@<address>" for a
// vendor-specific interface other than the device's first one.
bool ParsePath(const std::string& path, int& device, std::optional<uint8_t>& interfaceNumber, uint8_t& address)
{
    // For example, "emu:0@5" gives device 0, no interface number and address 5, and "emu:0:2@5"
    // adds interface 2. The numbers are parsed as unsigned, so a sign is refused and device is
    // never negative on success.
    constexpr std::string_view kPrefix = "emu:";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    const char* p = path.data() + kPrefix.size();
    const char* end = path.data() + path.size();
    unsigned n = 0;
    auto r = std::from_chars(p, end, n);
    // Refusing r.ptr == end here is what allows *r.ptr to be read below; the interface number's
    // check does the same.
    if (r.ec != std::errc{} || r.ptr == p || r.ptr == end || n > 1000)
        return false;
    interfaceNumber.reset();
    if (*r.ptr == ':') {
        const char* q = r.ptr + 1;
        unsigned itf = 0;
        r = std::from_chars(q, end, itf);
        if (r.ec != std::errc{} || r.ptr == q || r.ptr == end || itf > 255)
            return false;
        interfaceNumber = static_cast<uint8_t>(itf);
    }
    if (*r.ptr != '@')
        return false;
    unsigned a = 0;
    const char* q = r.ptr + 1;
    r = std::from_chars(q, end, a);
    // The address must be the last thing in the path, hence r.ptr != end. USB device addresses are
    // 7 bits wide, and 0 belongs to a device that has none assigned yet, so 1 to 127 remain.
    if (r.ec != std::errc{} || r.ptr == q || r.ptr != end || a == 0 || a > 127)
        return false;
    device = static_cast<int>(n);
    address = static_cast<uint8_t>(a);
    return true;
}

// The vendor-specific interface descriptors inside a configuration
// descriptor, in order, walked record by record within its bytes.
std::vector<std::span<const uint8_t>> VendorInterfaceDescriptors(std::span<const uint8_t> config)
{
    std::vector<std::span<const uint8_t>> found;
    size_t at = 0;
    while (at + 2 <= config.size()) {
        const size_t length = config[at];
        // A length below 2 cannot cover the record's own header, and 0 would keep the walk in
        // place forever. A record running past the end stops the walk too; what was found before
        // it is kept.
        if (length < 2 || length > config.size() - at)
            break;
        if (config[at + 1] == kDescriptorInterface && length >= 9 && config[at + 5] == kVendorSpecificClass)
            found.push_back(config.subspan(at, length));
        at += length;
    }
    return found;
}

// One vendor-specific interface's descriptor: the one numbered
// `interfaceNumber`, or without a number the first one. Empty when there is
// no such interface.
std::span<const uint8_t> VendorInterfaceDescriptor(std::span<const uint8_t> config,
                                                   std::optional<uint8_t> interfaceNumber)
{
    for (const auto& descriptor : VendorInterfaceDescriptors(config)) {
        if (!interfaceNumber || descriptor[2] == *interfaceNumber)
            return descriptor;
    }
    return {};
}

// The endpoints of a vendor-specific interface, from the records that
// follow its descriptor up to the next interface.
CEmulatedDriver::SEndpoints InterfaceEndpoints(std::span<const uint8_t> config,
                                               std::span<const uint8_t> interfaceDesc)
{
    CEmulatedDriver::SEndpoints found;
    if (interfaceDesc.empty())
        return found;
    // The offset comes from pointer subtraction, so interfaceDesc must be a part of this same
    // config. A 9-byte interface record after a 9-byte configuration header starts at 9, and the
    // walk for endpoints begins at 18.
    size_t at = static_cast<size_t>(interfaceDesc.data() - config.data()) + interfaceDesc.size();
    while (at + 2 <= config.size()) {
        const size_t length = config[at];
        if (length < 2 || length > config.size() - at || config[at + 1] == kDescriptorInterface)
            break;
        if (config[at + 1] == kDescriptorEndpoint && length >= 7) {
            const uint8_t address = config[at + 2];
            // The low two bits of the attributes are the transfer type: 2 is bulk, 3 is interrupt.
            // Bit 7 of the address marks the IN direction. The first endpoint of each kind wins,
            // and a kind that is absent keeps address 0.
            const uint8_t type = config[at + 3] & 0x03;
            const uint16_t packet = static_cast<uint16_t>(config[at + 4] | (config[at + 5] << 8));
            if (type == 2 && (address & 0x80) == 0 && found.bulkOut == 0) {
                found.bulkOut = address;
                // The packet size is little-endian, so bytes 00 02 give 512. Its low 11 bits hold
                // the size; the bits above carry other settings and are masked off.
                found.bulkOutPacket = packet & 0x7FF;
            } else if (type == 2 && (address & 0x80) != 0 && found.bulkIn == 0) {
                found.bulkIn = address;
            } else if (type == 3 && (address & 0x80) != 0 && found.interruptIn == 0) {
                found.interruptIn = address;
            }
        }
        at += length;
    }
    return found;
}

} // namespace

// Forwards one device's events to the driver.
class CEmulatedDriver::CDeviceObserver final : public Lumo::Emulator::IUsbDeviceObserver {
public:
    CDeviceObserver(CEmulatedDriver& driver, int device) : m_driver(driver), m_device(device) {}
    void OnDetached(uint8_t oldAddress) override { m_driver.OnDetached(m_device, oldAddress); }
    void OnAttached(uint8_t) override { m_driver.OnAttached(m_device); }
    void OnBulkInReady() override { m_driver.OnBulkInReady(m_device); }
    void OnInterruptReady() override { m_driver.OnInterruptReady(m_device); }

private:
    CEmulatedDriver& m_driver;
    const int m_device;
};

CEmulatedDriver::CEmulatedDriver()
{
    // Started in the body rather than the initializer list, so that the mutex, queue and condition
    // variable the thread uses are already constructed.
    m_notifier = std::thread([this] { RunNotifier(); });
}

CEmulatedDriver::~CEmulatedDriver()
{
    // The copied shared_ptr keeps each model alive while its observer is removed outside the lock.
    // Observers go first, so that no device event reaches the driver once the notifier is told to
    // stop.
    std::vector<std::pair<std::shared_ptr<Lumo::Emulator::IUsbDeviceModel>, CDeviceObserver*>> devices;
    {
        std::lock_guard lock(m_mutex);
        for (auto& d : m_devices)
            devices.emplace_back(d.model, d.observer.get());
    }
    // Outside m_mutex: a model holds its observer lock while it calls us.
    for (auto& [model, observer] : devices)
        model->RemoveObserver(observer);
    {
        std::lock_guard lock(m_notifyMutex);
        // Set under the mutex, or the notifier could test the flag, miss the notify and then sleep
        // forever, leaving join stuck. Notifications still queued at this point are dropped.
        m_stop = true;
    }
    m_notifyReady.notify_all();
    m_notifier.join();
}

int CEmulatedDriver::AddDevice(std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> device, int interfaceClass)
{
    int n = 0;
    CDeviceObserver* observer = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // The index is the device's position in m_devices and becomes the <n> in its paths, so
        // entries must not be removed or reordered.
        n = static_cast<int>(m_devices.size());
        SDevice d;
        d.model = device;
        d.interfaceClass = interfaceClass;
        d.observer = std::make_unique<CDeviceObserver>(*this, n);
        // The observer lives on the heap, so this pointer stays valid when the vector grows and
        // moves its SDevice entries.
        observer = d.observer.get();
        m_devices.push_back(std::move(d));
    }
    device->AddObserver(observer);
    Notify(std::nullopt);
    return n;
}

void CEmulatedDriver::SetPermissionDenied(int device, bool denied)
{
    // Affects later calls to Open only; handles that are already open keep working. An unknown
    // device index is ignored.
    std::lock_guard lock(m_mutex);
    if (device >= 0 && device < static_cast<int>(m_devices.size()))
        m_devices[device].denied = denied;
}

void CEmulatedDriver::SetHolder(int device, const std::string& holder)
{
    std::lock_guard lock(m_mutex);
    // The text is only handed out by Open, when the model reports the interface as busy; setting
    // it does not make the device busy.
    if (device >= 0 && device < static_cast<int>(m_devices.size()))
        m_devices[static_cast<size_t>(device)].holder = holder;
}

void CEmulatedDriver::InjectPowerEvent(EPowerEvent event)
{
    Notify(event);
}

// --- listing and opening ---

bool CEmulatedDriver::Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error)
{
    paths.clear();
    if (interfaceClass < 0 || interfaceClass >= kInterfaceClassCount) {
        error = EINVAL;
        return false;
    }
    std::lock_guard lock(m_mutex);
    for (size_t n = 0; n < m_devices.size(); ++n) {
        if (m_devices[n].interfaceClass != interfaceClass)
            continue;
        const uint8_t address = m_devices[n].model->Address();
        // Address 0 means the device is not on the bus at the moment, so it is left out of the
        // list but keeps its index.
        if (address == 0)
            continue;
        // One path per vendor-specific interface (a device without any still
        // has its plain path, which opens for nothing but the query).
        const auto config = m_devices[n].model->ConfigurationDescriptor();
        const auto interfaces = VendorInterfaceDescriptors(config);
        for (size_t i = 0; i < std::max<size_t>(interfaces.size(), 1); ++i) {
            // The first interface gets the short path and the others carry their number. With
            // vendor-specific interfaces 0 and 2, device 1 at address 5 is listed as "emu:1@5" and
            // "emu:1:2@5". The max above lets the loop run once for an empty list, where
            // interfaces[i] is not touched because i is 0.
            const std::string itf = i == 0 ? std::string() : ":" + std::to_string(interfaces[i][2]);
            paths.push_back("emu:" + std::to_string(n) + itf + "@" + std::to_string(address));
        }
    }
    error = 0;
    return true;
}

std::string CEmulatedDriver::Location(const std::string& path) const
{
    int device = 0;
    std::optional<uint8_t> interfaceNumber;
    uint8_t address = 0;
    if (!ParsePath(path, device, interfaceNumber, address))
        return {};
    std::lock_guard lock(m_mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_devices.size())
        return {};
    // Built from the bus number and the index, not the address, so it stays the same when the
    // device comes back under a new address. Device 0 on bus 3 gives "3-1".
    return std::to_string(m_devices[static_cast<size_t>(device)].model->BusNumber()) + "-" +
           std::to_string(device + 1);
}

SOpenResult CEmulatedDriver::Open(const std::string& path, bool forPort)
{
    int device = 0;
    std::optional<uint8_t> interfaceNumber;
    uint8_t address = 0;
    if (!ParsePath(path, device, interfaceNumber, address))
        return Refused(EOpenStatus::Failed, ENOENT);
    std::lock_guard lock(m_mutex);
    if (device >= static_cast<int>(m_devices.size()))
        return Refused(EOpenStatus::Failed, ENOENT);
    SDevice& d = m_devices[device];
    // A path names one attachment of the device. After the device has come back under another
    // address, the old path fails here and the caller has to enumerate again.
    if (d.model->Address() != address)
        return Refused(EOpenStatus::Failed, ENODEV);
    if (d.denied)
        return Refused(EOpenStatus::NoPermission, EACCES);
    const auto config = d.model->ConfigurationDescriptor();
    const auto interfaceDesc = VendorInterfaceDescriptor(config, interfaceNumber);
    // A path that names an interface must find it. A plain path may go on without one, and the
    // handle then has hasInterface false and number 0.
    if (interfaceNumber && interfaceDesc.empty())
        return Refused(EOpenStatus::Failed, ENODEV);
    const uint8_t number = interfaceDesc.empty() ? 0 : interfaceDesc[2];
    if (forPort) {
        // Only a port open claims the interface; a query open skips this and so also works while
        // someone else holds it. The claim comes before the handle is created, so a refusal leaves
        // nothing to undo.
        switch (d.model->ClaimInterface(address, number)) {
        case EUsbStatus::Ok:
            break;
        case EUsbStatus::Busy: {
            SOpenResult held = Refused(EOpenStatus::HeldByOther, EBUSY);
            held.holder = d.holder;
            return held;
        }
        case EUsbStatus::Gone:
            return Refused(EOpenStatus::Failed, ENODEV);
        case EUsbStatus::NothingYet:
        case EUsbStatus::Stall:
        case EUsbStatus::Overflow:
        case EUsbStatus::TransactionError:
            return Refused(EOpenStatus::Failed, EIO);
        }
    }
    // Handles count upwards and a closed number is not handed out again, so a stale handle is
    // answered with EBADF instead of reaching a newer one.
    const Handle handle = m_nextHandle++;
    SHandle& h = m_handles[handle];
    // The queue must exist before PullInterrupts runs below, which pushes into it or stops it
    // through MarkGone.
    h.interrupts = std::make_unique<CInterruptQueue>();
    h.device = device;
    h.address = address;
    h.forPort = forPort;
    h.interfaceNumber = number;
    h.interfaceString = interfaceDesc.empty() ? 0 : interfaceDesc[8];
    h.hasInterface = !interfaceDesc.empty();
    h.endpoints = InterfaceEndpoints(config, interfaceDesc);
    if (forPort)
        PullInterrupts(h);
    SOpenResult opened;
    opened.status = EOpenStatus::Ok;
    opened.handle = handle;
    return opened;
}

int32_t CEmulatedDriver::Close(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // Transfers still waiting are finished before the handle goes. Complete copies the key into
    // the completion, so the entry can be collected after the handle has been erased.
    if (h->readPending) {
        h->readPending = false;
        Complete(*h, ETransfer::Read, 0, ECANCELED);
    }
    EndWaitingWrite(*h, ECANCELED);
    // A handle marked gone has lost its device, so there is no claim left to give back.
    if (h->forPort && !h->gone) {
        m_devices[h->device].model->ReleaseInterface(h->address, h->interfaceNumber);
    }
    m_handles.erase(handle);
    return 0;
}

CEmulatedDriver::SHandle* CEmulatedDriver::Find(Handle handle)
{
    // The caller must hold m_mutex, and the pointer may be used only while it stays held, because
    // Close on another thread erases the entry.
    const auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : &it->second;
}

// --- identity ---

int32_t CEmulatedDriver::DriverName(Handle handle, std::string& name)
{
    std::lock_guard lock(m_mutex);
    if (!Find(handle))
        return EBADF;
    name = kDriverName;
    return 0;
}

int32_t CEmulatedDriver::StringIndex(Handle handle, EStringIndex which, uint8_t& index)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (h->gone)
        return ENODEV;
    const auto& model = *m_devices[h->device].model;
    // The interface's string index was recorded at Open from the interface that handle chose; the
    // other three are read from the device descriptor.
    if (which == EStringIndex::Interface) {
        if (!h->hasInterface)
            return EIO;
        index = h->interfaceString;
        return 0;
    }
    const auto device = model.DeviceDescriptor();
    // A standard device descriptor is 18 bytes long; the check keeps the reads at 14 to 16 within
    // it.
    if (device.size() < 18)
        return EIO;
    switch (which) {
    case EStringIndex::Manufacturer:
        index = device[14];
        return 0;
    case EStringIndex::Product:
        index = device[15];
        return 0;
    case EStringIndex::Serial:
        index = device[16];
        return 0;
    case EStringIndex::Interface:
        break;
    }
    return EINVAL;
}

int32_t CEmulatedDriver::InterfaceNumber(Handle handle, uint16_t& number)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (h->gone)
        return ENODEV;
    if (!h->hasInterface)
        return EIO;
    number = h->interfaceNumber;
    return 0;
}

// Returns the number of bytes copied to data, or -1 with error set. On success error is left
// untouched, so callers must go by the return value.
int32_t CEmulatedDriver::Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    std::unique_lock lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h) {
        error = EBADF;
        return -1;
    }
    if (h->gone) {
        error = ENODEV;
        return -1;
    }
    const Lumo::Emulator::SSetup s{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    std::vector<uint8_t> in;
    switch (m_devices[h->device].model->Control(h->address, s, {}, in)) {
    case EUsbStatus::Ok: {
        if ((setup.bmRequestType & 0x80) == 0)
            return 0;
        // Copies at most wLength bytes, the size the caller gave for data. If the model returns 18
        // bytes for a wLength of 8, 8 are copied and 8 is returned.
        const size_t n = std::min<size_t>(in.size(), setup.wLength);
        if (n > 0)
            std::memcpy(data, in.data(), n);
        return static_cast<int32_t>(n);
    }
    case EUsbStatus::Stall:
        error = EPIPE;
        return -1;
    case EUsbStatus::Gone:
        MarkGone(*h);
        error = ENODEV;
        return -1;
    case EUsbStatus::NothingYet:
        // The device does not answer: the transfer runs into the host's
        // bound for a control transfer, as on the bus.
        lock.unlock();
        // The lock is released for the wait so that other handles go on working. From here h must
        // not be used, since the handle may be closed meanwhile.
        std::this_thread::sleep_for(kControlBound);
        error = ETIMEDOUT;
        return -1;
    case EUsbStatus::Busy:
    case EUsbStatus::Overflow:
    case EUsbStatus::TransactionError:
        break;
    }
    error = EIO;
    return -1;
}

// --- bulk transfers ---

int32_t CEmulatedDriver::Associate(Handle handle, uint32_t key)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (!h->forPort)
        return EINVAL;
    // The key is stamped on this handle's completions and tells the waiter whose they are.
    // SubmitRead and SubmitWrite answer EINVAL until it is set.
    h->associated = true;
    h->key = key;
    return 0;
}

void CEmulatedDriver::Complete(const SHandle& h, ETransfer transfer, uint32_t bytes, int32_t error)
{
    // The caller holds m_mutex. The entry keeps no reference to the handle, and whoever ends a
    // transfer clears its pending state itself, or the transfer would be completed twice.
    SCompletion c;
    c.key = h.key;
    c.transfer = transfer;
    c.bytes = bytes;
    c.error = error;
    m_completions.push_back(c);
    m_completionReady.notify_one();
}

int32_t CEmulatedDriver::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (!h->forPort || !h->associated)
        return EINVAL;
    if (h->gone)
        return ENODEV;
    // One read at a time per handle, as there is a single buffer slot. The buffer must stay valid
    // until the read's completion has been queued, because TryCompleteRead may fill it from a
    // model's callback.
    if (h->readPending)
        return EBUSY;
    h->readPending = true;
    h->readBuffer = buffer;
    h->readSize = size;
    // Data may have been ready before the read was submitted, with its OnBulkInReady already past,
    // so the model is asked at once. A failure found here still arrives as a completion, and the
    // submit returns 0.
    TryCompleteRead(*h);
    return 0;
}

void CEmulatedDriver::TryCompleteRead(SHandle& h)
{
    // Called on submit and on each OnBulkInReady; without a waiting read the model is not asked,
    // so its data stays there for the next one.
    if (!h.readPending)
        return;
    std::vector<uint8_t> frame;
    switch (m_devices[h.device].model->BulkIn(h.address, h.readSize, frame)) {
    case EUsbStatus::Ok:
        if (!frame.empty())
            std::memcpy(h.readBuffer, frame.data(), frame.size());
        h.readPending = false;
        Complete(h, ETransfer::Read, static_cast<uint32_t>(frame.size()), 0);
        return;
    case EUsbStatus::NothingYet:
        // The read stays pending, and OnBulkInReady tries it again.
        return;
    case EUsbStatus::Overflow:
        h.readPending = false;
        Complete(h, ETransfer::Read, 0, EOVERFLOW);
        return;
    case EUsbStatus::Gone:
        MarkGone(h);
        h.readPending = false;
        Complete(h, ETransfer::Read, 0, ENODEV);
        return;
    case EUsbStatus::Stall:
    case EUsbStatus::Busy:
        h.readPending = false;
        Complete(h, ETransfer::Read, 0, EPIPE);
        return;
    case EUsbStatus::TransactionError:
        // What a host controller reports as a plain transfer error.
        h.readPending = false;
        Complete(h, ETransfer::Read, 0, EIO);
        return;
    }
}

int32_t CEmulatedDriver::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (!h->forPort || !h->associated)
        return EINVAL;
    if (h->gone)
        return ENODEV;
    // A set deadline means that a write is still waiting, so it doubles as the busy flag. Writes
    // the device answers at once never set it.
    if (h->writeDeadline)
        return EBUSY;
    // The device takes the whole transfer at once; the completion follows on
    // the completion wait like any other. A transfer that fills its last
    // packet ends with a zero-length one, so that the device sees its end.
    const uint32_t packet = h->endpoints.bulkOutPacket;
    // With 512-byte packets, 1024 bytes fill the last packet and need the extra one, while 1000
    // bytes end in a short packet of 488 and do not. An empty write needs none, nor does an
    // endpoint of unknown packet size.
    const bool zeroPacket = size > 0 && packet > 0 && size % packet == 0;
    switch (m_devices[h->device].model->BulkOut(h->address, std::span<const uint8_t>(data, size), zeroPacket)) {
    case EUsbStatus::Ok:
        Complete(*h, ETransfer::Write, size, 0);
        return 0;
    case EUsbStatus::Gone:
        MarkGone(*h);
        // Reported by the return value alone: no completion is queued, so the caller must not wait
        // for one. Where 0 is returned, the result comes through the completion queue.
        return ENODEV;
    case EUsbStatus::NothingYet:
        // The device NAKs: the transfer waits, at most kWriteTimeoutMs. It is
        // not offered again; a device that NAKs does so for good here.
        h->writeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        m_completionReady.notify_one(); // the completion wait watches the deadline
        return 0;
    case EUsbStatus::Stall:
    case EUsbStatus::Busy:
    case EUsbStatus::Overflow:
        Complete(*h, ETransfer::Write, 0, EPIPE);
        return 0;
    case EUsbStatus::TransactionError:
        Complete(*h, ETransfer::Write, 0, EIO);
        return 0;
    }
    return EIO;
}

int32_t CEmulatedDriver::Cancel(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // Does nothing when no transfer is waiting and still returns 0. A transfer that has already
    // finished keeps its queued result.
    if (h->readPending) {
        h->readPending = false;
        Complete(*h, ETransfer::Read, 0, ECANCELED);
    }
    EndWaitingWrite(*h, ECANCELED);
    return 0;
}

void CEmulatedDriver::EndWaitingWrite(SHandle& h, int32_t error)
{
    // Clearing the deadline along with queuing the completion ensures that a write ends once,
    // whichever of cancel, close, detach or timeout comes first.
    if (!h.writeDeadline)
        return;
    h.writeDeadline.reset();
    Complete(h, ETransfer::Write, 0, error);
}

// Ends the writes whose deadline has passed and returns the earliest one still ahead, or nothing
// if none waits. With deadlines at 5 s and 7 s and the clock at 6 s, the first ends with ETIMEDOUT
// and 7 s is returned. The caller holds m_mutex.
std::optional<std::chrono::steady_clock::time_point> CEmulatedDriver::ExpireWrites()
{
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (auto& [handle, h] : m_handles) {
        if (!h.writeDeadline)
            continue;
        if (*h.writeDeadline <= now)
            EndWaitingWrite(h, ETIMEDOUT);
        else if (!earliest || *h.writeDeadline < *earliest)
            earliest = h.writeDeadline;
    }
    return earliest;
}

int32_t CEmulatedDriver::ClearHalt(Handle handle, ETransfer endpoint)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (!h->forPort)
        return EINVAL;
    if (h->gone)
        return ENODEV;
    const uint8_t address = endpoint == ETransfer::Read ? h->endpoints.bulkIn : h->endpoints.bulkOut;
    // A read that is still waiting blocks the reset of its endpoint; the caller has to cancel it
    // first.
    if (endpoint == ETransfer::Read && h->readPending)
        return EBUSY;
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    const Lumo::Emulator::SSetup setup{0x02, 1, 0, address, 0};
    std::vector<uint8_t> in;
    switch (m_devices[h->device].model->Control(h->address, setup, {}, in)) {
    case EUsbStatus::Ok:
        return 0;
    case EUsbStatus::Gone:
        MarkGone(*h);
        return ENODEV;
    case EUsbStatus::Stall:
        return EPIPE;
    case EUsbStatus::NothingYet:
    case EUsbStatus::Busy:
    case EUsbStatus::Overflow:
    case EUsbStatus::TransactionError:
        break;
    }
    return EIO;
}

bool CEmulatedDriver::WaitCompletion(SCompletion& out, int32_t& error)
{
    std::unique_lock lock(m_mutex);
    auto ready = [this] { return !m_completions.empty(); };
    // A write the device keeps refusing ends at its deadline, here.
    while (!ready()) {
        // ExpireWrites may itself queue completions, so ready() is asked again before sleeping. No
        // timer runs elsewhere: a timed-out write is noticed only while some thread is in this
        // wait. SubmitWrite's notify brings a sleeping waiter back here to take up a new deadline.
        if (const auto deadline = ExpireWrites(); deadline && !ready())
            m_completionReady.wait_until(lock, *deadline);
        else if (!ready())
            m_completionReady.wait(lock);
    }
    out = m_completions.front();
    m_completions.pop_front();
    error = 0;
    return true;
}

void CEmulatedDriver::WakeCompletion()
{
    // In line with the completions: a wake-up comes after what was already
    // queued.
    std::lock_guard lock(m_mutex);
    SCompletion c;
    c.wake = true;
    m_completions.push_back(c);
    m_completionReady.notify_one();
}

// --- interrupt packets ---

void CEmulatedDriver::PullInterrupts(SHandle& h)
{
    // Without an interrupt IN endpoint nothing is ever polled.
    if (!h.forPort || h.gone || h.endpoints.interruptIn == 0)
        return;
    // Drains the model until it has no further packet, so a single OnInterruptReady is enough for
    // several packets. The caller holds m_mutex.
    for (;;) {
        std::vector<uint8_t> packet;
        const EUsbStatus s = m_devices[h.device].model->InterruptIn(h.address, Lumo::Emulator::kInterruptPacketSize, packet);
        if (s == EUsbStatus::Ok) {
            h.interrupts->Push(packet);
            continue;
        }
        if (s == EUsbStatus::Gone) {
            MarkGone(h);
        } else if (s == EUsbStatus::TransactionError) {
            // The standing interrupt transfer ends with the error and is not
            // sent again: the pipe stops, and the reader hears why.
            h.interrupts->Stop(EIO, true);
        }
        break;
    }
}

void CEmulatedDriver::MarkGone(SHandle& h)
{
    // Later submits and control requests on this handle answer ENODEV. The flag is not cleared
    // when the device returns; a new handle has to be opened.
    h.gone = true;
    h.interrupts->Stop(ENODEV, false);
}

int32_t CEmulatedDriver::RegisterEvent(Handle handle, CDriverEvent* event)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (!h->forPort)
        return EINVAL;
    return h->interrupts->Register(event);
}

int32_t CEmulatedDriver::UnregisterEvent(Handle handle, CDriverEvent* event)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // Accepts a handle whose device is gone, so that a reader can still withdraw its event after a
    // removal.
    return h->interrupts->Unregister(event);
}

int32_t CEmulatedDriver::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h) {
        error = EBADF;
        return -1;
    }
    // The gone flag is not tested here; the queue, which MarkGone has stopped with ENODEV, decides
    // the answer.
    return h->interrupts->Read(buffer, size, error);
}

// --- device events ---

void CEmulatedDriver::OnDetached(int device, uint8_t oldAddress)
{
    {
        std::lock_guard lock(m_mutex);
        for (auto& [handle, h] : m_handles) {
            // The address is compared as well as the device, so handles opened for another
            // attachment of the same device are left alone.
            if (h.device != device || h.address != oldAddress || h.gone)
                continue;
            MarkGone(h);
            if (h.readPending) {
                h.readPending = false;
                Complete(h, ETransfer::Read, 0, ENODEV);
            }
            EndWaitingWrite(h, ENODEV);
            // The standing interrupt transfer fails too.
            h.interrupts->Signal();
        }
    }
    // Sent after m_mutex is released; the two mutexes are never held together, so no lock order
    // between them can go wrong.
    Notify(std::nullopt);
}

void CEmulatedDriver::OnAttached(int)
{
    // Handles from before stay gone. The listener hears of a change and finds the new address by
    // enumerating.
    Notify(std::nullopt);
}

void CEmulatedDriver::OnBulkInReady(int device)
{
    std::lock_guard lock(m_mutex);
    for (auto& [handle, h] : m_handles)
        if (h.device == device && !h.gone && h.forPort && h.associated)
            TryCompleteRead(h);
}

void CEmulatedDriver::OnInterruptReady(int device)
{
    std::lock_guard lock(m_mutex);
    for (auto& [handle, h] : m_handles)
        if (h.device == device)
            PullInterrupts(h);
}

// --- notifications ---

void CEmulatedDriver::SetListener(IDriverListener* listener)
{
    m_listener.Set(listener);
}

void CEmulatedDriver::Notify(std::optional<EPowerEvent> power)
{
    {
        std::lock_guard lock(m_notifyMutex);
        // An empty value stands for a change in the device list, a set one for a power event. One
        // queue for both keeps them in the order they happened, and a caller never runs the
        // listener on its own thread.
        m_notifications.push_back(power);
    }
    m_notifyReady.notify_one();
}

void CEmulatedDriver::RunNotifier()
{
    std::unique_lock lock(m_notifyMutex);
    for (;;) {
        m_notifyReady.wait(lock, [this] { return m_stop || !m_notifications.empty(); });
        // Stop is tested before the queue, so shutting down does not wait for the remaining
        // notifications to be delivered.
        if (m_stop)
            return;
        const std::optional<EPowerEvent> power = m_notifications.front();
        m_notifications.pop_front();
        // The listener runs without the lock, so it may call into the driver and cause further
        // notifications without deadlocking. The entry was copied and removed beforehand, as the
        // queue can change meanwhile.
        lock.unlock();
        if (power)
            m_listener.PowerEvent(*power);
        else
            m_listener.DeviceChange();
        lock.lock();
    }
}

} // namespace Brom::USB::Driver
