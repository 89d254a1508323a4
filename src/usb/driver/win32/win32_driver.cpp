#include "usb/driver/win32/win32_driver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "usb/driver/win32/kernel_interface.h"
#include "usb/driver/win32/win32_error.h"

namespace Brom::USB::Driver {

namespace {

constexpr char kArrivalSeparator = '|';
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint16_t kLargestConfiguration = 1024;

// Every USB device's own interface (GUID_DEVINTERFACE_USB_DEVICE), whatever
// driver serves it, or none.
constexpr GUID kUsbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

SOpenResult Refused(EOpenStatus status, int32_t error)
{
    SOpenResult r;
    r.status = status;
    r.error = error;
    return r;
}

int32_t LastError()
{
    const DWORD code = GetLastError();
    const int32_t error = ErrnoFromWin32(code);
    return error != 0 ? error : EIO;
}

// "<DevicePath>|<arrival>"
bool ParsePath(const std::string& path, std::string& devicePath, uint32_t& arrival)
{
    const size_t bar = path.rfind(kArrivalSeparator);
    if (bar == std::string::npos || bar == 0 || bar + 1 == path.size())
        return false;
    const char* begin = path.data() + bar + 1;
    const char* end = path.data() + path.size();
    const auto r = std::from_chars(begin, end, arrival);
    if (r.ec != std::errc{} || r.ptr != end)
        return false;
    devicePath = path.substr(0, bar);
    return true;
}

// SetupAPI's location text "Port_#0002.Hub_#0001" as "<hub>-<port>" ("1-2");
// any other text as it is.
std::string LocationText(const char* text)
{
    unsigned port = 0;
    unsigned hub = 0;
    if (std::sscanf(text, "Port_#%u.Hub_#%u", &port, &hub) == 2)
        return std::to_string(hub) + "-" + std::to_string(port);
    return text;
}

// The service bound to a listed device (SPDRP_SERVICE). False when there is
// none or it cannot be read.
bool ReadService(const SWin32Api& api, HDEVINFO set, SP_DEVINFO_DATA& device, std::string& service)
{
    char text[256] = {};
    DWORD type = 0;
    if (!api.getDeviceRegistryProperty(set, &device, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(text),
                                       sizeof text - 1, nullptr) ||
        type != REG_SZ)
        return false;
    service.assign(text, strnlen(text, sizeof text));
    return !service.empty();
}

bool SameText(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) &&
           std::equal(a.begin(), a.end(), b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

// --- creation -----------------------------------------------------------------

CWin32Driver::CWin32Driver(const SWin32Api& api)
    : m_api(api),
      m_notifier(api, [this](const std::string& devicePath) {
          std::lock_guard lock(m_mutex);
          const auto it = m_interfaces.find(KeyOf(devicePath));
          if (it != m_interfaces.end())
              it->second.left = true;
      })
{
}

std::shared_ptr<CWin32Driver> CWin32Driver::Create(const SWin32Api& api, int32_t& error)
{
    std::shared_ptr<CWin32Driver> driver(new CWin32Driver(api));
    driver->m_completionPort = api.createIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!driver->m_completionPort) {
        error = LastError();
        return nullptr;
    }
    BOOL wow64 = FALSE;
    if (api.isWow64Process(GetCurrentProcess(), &wow64))
        driver->m_wideRegistration = wow64 != FALSE;
    if (const int32_t e = driver->m_notifier.Start(); e != 0) {
        error = e;
        return nullptr;
    }
    error = 0;
    return driver;
}

CWin32Driver::~CWin32Driver()
{
    m_notifier.Stop();
    std::unique_lock lock(m_mutex);
    // Every handle still open: cancelled, waited for within one bound, closed.
    const ULONGLONG deadline = GetTickCount64() + kCloseBoundMs;
    for (auto& [handle, open] : m_opens) {
        open->closed = true;
        open->packets.Detach();
        if (!Settle(*open, deadline, lock))
            m_stuck.push_back(std::move(open));
        else
            Release(*open);
    }
    for (auto& open : m_stuck)
        if (open->file != INVALID_HANDLE_VALUE)
            Release(*open);
    m_opens.clear();
    // Closing the port drops the packets it still holds: nothing refers to
    // a finished transfer's OVERLAPPED after this.
    if (m_completionPort)
        m_api.closeHandle(m_completionPort);
    m_completionPort = nullptr;
    for (auto& open : m_closing)
        if (InFlight(*open))
            m_stuck.push_back(std::move(open));
    m_closing.clear();
    // What the system never gave back stays where it may still write.
    for (auto& open : m_stuck)
        (void)open.release();
}

// --- listing ------------------------------------------------------------------

std::string CWin32Driver::KeyOf(const std::string& devicePath)
{
    // Windows compares interface paths without regard to case, and a
    // notification may spell one differently from SetupAPI.
    std::string key = devicePath;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

int32_t CWin32Driver::ListInterfaces(const GUID& guid, std::vector<SFound>& found)
{
    found.clear();
    HDEVINFO set = m_api.getClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return LastError();
    // The detail buffer grows to the largest member and serves the rest.
    std::vector<uint64_t> buffer;
    DWORD listError = 0;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!m_api.enumDeviceInterfaces(set, nullptr, &guid, member, &data)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                listError = GetLastError();
            break;
        }
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
        DWORD required = 0;
        bool ok = m_api.getDeviceInterfaceDetail(set, &data, detail, size, &required, &device) != FALSE;
        if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && required > size) {
            buffer.assign((required + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
            detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            ok = m_api.getDeviceInterfaceDetail(set, &data, detail,
                                                static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &required,
                                                &device) != FALSE;
        }
        if (!ok)
            continue; // this member cannot be read; the others can
        const size_t room = buffer.size() * sizeof(uint64_t) - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        SFound f;
        f.devicePath.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
        if (f.devicePath.empty() || f.devicePath.find(kArrivalSeparator) != std::string::npos)
            continue;
        char location[256] = {};
        DWORD type = 0;
        if (m_api.getDeviceRegistryProperty(set, &device, SPDRP_LOCATION_INFORMATION, &type,
                                            reinterpret_cast<BYTE*>(location), sizeof location - 1, nullptr) &&
            type == REG_SZ)
            f.location = LocationText(location);
        f.serviceKnown = ReadService(m_api, set, device, f.service);
        found.push_back(std::move(f));
    }
    m_api.destroyDeviceInfoList(set);
    return listError != 0 ? ErrnoFromWin32(listError) : 0;
}

bool CWin32Driver::Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error)
{
    paths.clear();
    if (interfaceClass < 0 || interfaceClass >= kInterfaceClassCount) {
        error = EINVAL;
        return false;
    }
    std::vector<SFound> found;
    if (const int32_t e = ListInterfaces(Win32::kInterfaceClassGuids[interfaceClass], found); e != 0) {
        error = e;
        return false;
    }
    // Which driver serves an interface decides how it is reached; one whose
    // service cannot be read is reached by neither, and UnservedInstruments
    // reports it instead.
    std::erase_if(found, [](const SFound& f) { return !f.serviceKnown; });

    std::lock_guard lock(m_mutex);
    std::vector<std::string> listed;
    for (const SFound& f : found) {
        const std::string key = KeyOf(f.devicePath);
        auto [it, inserted] = m_interfaces.try_emplace(key);
        SInterface& iface = it->second;
        if (!inserted && (!iface.present || iface.left))
            ++iface.arrival; // it came back: a new path for the transport
        iface.devicePath = f.devicePath;
        iface.interfaceClass = interfaceClass;
        iface.present = true;
        iface.left = false;
        iface.location = f.location;
        iface.service = f.service;
        listed.push_back(key);
        paths.push_back(f.devicePath + kArrivalSeparator + std::to_string(iface.arrival));
    }
    for (auto& [key, iface] : m_interfaces)
        if (iface.interfaceClass == interfaceClass && std::find(listed.begin(), listed.end(), key) == listed.end())
            iface.present = false;
    error = 0;
    return true;
}

std::string CWin32Driver::Location(const std::string& path) const
{
    std::string devicePath;
    uint32_t arrival = 0;
    if (!ParsePath(path, devicePath, arrival))
        return {};
    std::lock_guard lock(m_mutex);
    const auto it = m_interfaces.find(KeyOf(devicePath));
    return it == m_interfaces.end() ? std::string() : it->second.location;
}

bool CWin32Driver::UnservedInstruments(std::vector<SUnserved>& out, int32_t& error)
{
    out.clear();
    // The device instance an interface path names: all of it up to the
    // interface class, without regard to case.
    auto instanceOf = [](const std::string& devicePath) { return KeyOf(devicePath.substr(0, devicePath.rfind('#'))); };
    std::vector<std::string> served; // instances an interface class lists
    std::vector<SFound> found;
    for (const GUID& guid : Win32::kInterfaceClassGuids) {
        if (const int32_t e = ListInterfaces(guid, found); e != 0) {
            error = e;
            return false;
        }
        for (const SFound& f : found) {
            // Each device once: as the interface we cannot reach, not again
            // as a plain USB device.
            served.push_back(instanceOf(f.devicePath));
            if (!f.serviceKnown)
                out.push_back({f.devicePath, std::string()});
        }
    }
    if (const int32_t e = ListInterfaces(kUsbDeviceInterfaceClass, found); e != 0) {
        error = e;
        return false;
    }
    char maker[16];
    std::snprintf(maker, sizeof maker, "vid_%04x&", static_cast<unsigned>(kMakerVendorId));
    for (const SFound& f : found) {
        const std::string instance = instanceOf(f.devicePath);
        if (instance.find(maker) == std::string::npos ||
            std::find(served.begin(), served.end(), instance) != served.end())
            continue;
        out.push_back({f.devicePath, f.serviceKnown ? f.service : std::string()});
    }
    error = 0;
    return true;
}

// --- opening and closing --------------------------------------------------------

SOpenResult CWin32Driver::Open(const std::string& path, bool forPort)
{
    std::string devicePath;
    uint32_t arrival = 0;
    if (!ParsePath(path, devicePath, arrival))
        return Refused(EOpenStatus::Failed, ENOENT);
    const std::string key = KeyOf(devicePath);
    auto open = std::make_unique<SOpen>(m_api);
    {
        // A path of an earlier arrival names a device that has left.
        std::lock_guard lock(m_mutex);
        const auto it = m_interfaces.find(key);
        if (it == m_interfaces.end() || it->second.arrival != arrival || it->second.left)
            return Refused(EOpenStatus::Failed, ENODEV);
        open->service = it->second.service;
    }
    open->key = key;
    open->arrival = arrival;
    open->forPort = forPort;
    open->winUsb = SameText(open->service, kWinUsbService);
    const SOpenResult result =
        open->winUsb ? OpenWinUsb(devicePath, forPort, *open) : OpenKernelDriver(devicePath, forPort, *open);
    if (result.status != EOpenStatus::Ok)
        return result;
    open->read.owner = open.get();
    open->read.kind = ETransfer::Read;
    open->write.owner = open.get();
    open->write.kind = ETransfer::Write;
    open->interrupt.owner = open.get();
    open->interrupt.kind = ETransfer::Read;
    open->interrupt.interrupt = true;
    std::lock_guard lock(m_mutex);
    const Handle handle = m_nextHandle++;
    m_opens.emplace(handle, std::move(open));
    SOpenResult opened;
    opened.status = EOpenStatus::Ok;
    opened.handle = handle;
    return opened;
}

SOpenResult CWin32Driver::OpenKernelDriver(const std::string& devicePath, bool forPort, SOpen& open)
{
    // Exclusive (no sharing): the driver refuses a second opener with
    // ERROR_ACCESS_DENIED, which is how another application shows.
    const DWORD access = forPort ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD flags = forPort ? FILE_FLAG_OVERLAPPED : 0;
    open.file = m_api.createFile(devicePath.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (open.file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            return Refused(EOpenStatus::HeldByOther, ErrnoFromWin32(code));
        return Refused(EOpenStatus::Failed, code == ERROR_SUCCESS ? EIO : ErrnoFromWin32(code));
    }
    SOpenResult opened;
    opened.status = EOpenStatus::Ok;
    return opened;
}

SOpenResult CWin32Driver::OpenWinUsb(const std::string& devicePath, bool forPort, SOpen& open)
{
    // WinUSB's handles are overlapped, for a query too, and WinUSB lets one
    // program at a time have the device: a second opener is refused with
    // ERROR_ACCESS_DENIED (at CreateFile or at WinUsb_Initialize), which is
    // another application holding it, not a missing permission.
    open.file = m_api.createFile(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    DWORD code = ERROR_SUCCESS;
    if (open.file == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        if (code == ERROR_SUCCESS)
            code = ERROR_GEN_FAILURE;
    } else if ((code = open.usb.Initialize(open.file, forPort)) != ERROR_SUCCESS) {
        m_api.closeHandle(open.file);
        open.file = INVALID_HANDLE_VALUE;
    }
    if (code == ERROR_SUCCESS) {
        SOpenResult opened;
        opened.status = EOpenStatus::Ok;
        return opened;
    }
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_BUSY)
        return Refused(EOpenStatus::HeldByOther, ErrnoFromWin32(code));
    return Refused(EOpenStatus::Failed, ErrnoFromWin32(code));
}

CWin32Driver::SOpen* CWin32Driver::Find(Handle handle)
{
    const auto it = m_opens.find(handle);
    return it == m_opens.end() || it->second->closed ? nullptr : it->second.get();
}

CWin32Driver::SOpen* CWin32Driver::Use(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SOpen* open = Find(handle);
    if (open)
        ++open->users; // Close waits: `open` and its handles stay valid
    return open;
}

void CWin32Driver::Done(SOpen& open)
{
    std::lock_guard lock(m_mutex);
    --open.users;
    m_unused.notify_all();
}

bool CWin32Driver::InFlight(const STransfer& transfer)
{
    // The system sets Internal from STATUS_PENDING to the outcome when it
    // is done with the request, before it queues the completion packet.
    const volatile ULONG_PTR& status = transfer.overlapped.Internal;
    return transfer.pending && status == static_cast<ULONG_PTR>(STATUS_PENDING);
}

bool CWin32Driver::InFlight(const SOpen& open)
{
    return InFlight(open.read) || InFlight(open.write) || InFlight(open.interrupt);
}

bool CWin32Driver::Settle(SOpen& open, ULONGLONG deadline, std::unique_lock<std::mutex>& lock)
{
    if (!InFlight(open))
        return true;
    // Every request of the handle, the interrupt read too.
    m_api.cancelIoEx(open.file, nullptr);
    while (InFlight(open)) {
        if (GetTickCount64() >= deadline)
            return false;
        lock.unlock();
        Sleep(2);
        lock.lock();
    }
    return true;
}

int32_t CWin32Driver::Release(SOpen& open)
{
    open.usb.Free();
    int32_t error = 0;
    if (open.file != INVALID_HANDLE_VALUE && !m_api.closeHandle(open.file))
        error = LastError();
    open.file = INVALID_HANDLE_VALUE;
    return error;
}

int32_t CWin32Driver::Close(Handle handle)
{
    std::unique_lock lock(m_mutex);
    SOpen* open = Find(handle);
    if (!open)
        return EBADF;
    // No call starts on the handle from now on; wait for those running (an
    // interrupt packet being taken on the listener thread).
    open->closed = true;
    m_unused.wait(lock, [open] { return open->users == 0; });
    open->packets.Detach();
    // Transfers still out are cancelled; until the system has finished with
    // them it may still write into their OVERLAPPEDs and buffers.
    const bool settled = Settle(*open, GetTickCount64() + kCloseBoundMs, lock);
    const int32_t error = Release(*open);
    const auto it = m_opens.find(handle);
    if (!settled) {
        m_stuck.push_back(std::move(it->second));
        m_opens.erase(it);
        return ETIMEDOUT;
    }
    // Finished, but their packets may still wait in the completion port,
    // which hands back their OVERLAPPEDs: kept until then.
    if (open->read.pending || open->write.pending || open->interrupt.pending)
        m_closing.push_back(std::move(it->second));
    m_opens.erase(it);
    return error;
}

void CWin32Driver::InterfaceLeft(const SOpen& open)
{
    const auto it = m_interfaces.find(open.key);
    if (it != m_interfaces.end() && it->second.arrival == open.arrival)
        it->second.left = true;
}

// --- identity and control transfers ----------------------------------------------

int32_t CWin32Driver::Ioctl(Handle handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD& returned)
{
    SOpen* open = nullptr;
    {
        std::lock_guard lock(m_mutex);
        open = Find(handle);
        if (!open)
            return EBADF;
        ++open->users; // Close waits: `open` and its file stay valid
    }
    returned = 0;
    // The driver answers its control codes before it returns. A port handle
    // is opened for overlapped I/O, though, and on such a handle a request
    // needs an OVERLAPPED of its own: should the driver ever pend one, the
    // call waits for it here instead of the driver writing into `out`
    // after this frame is gone. The event's low bit keeps the completion
    // off the completion port.
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    if (open->forPort) {
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!event) {
            const int32_t error = LastError();
            std::lock_guard lock(m_mutex);
            --open->users;
            m_unused.notify_all();
            return error;
        }
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    }
    BOOL ok = m_api.deviceIoControl(open->file, code, const_cast<void*>(in), inSize, out, outSize, &returned,
                                    event ? &overlapped : nullptr);
    if (!ok && event && GetLastError() == ERROR_IO_PENDING)
        ok = m_api.getOverlappedResult(open->file, &overlapped, &returned, TRUE);
    const DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
    if (event)
        CloseHandle(event);
    const int32_t error = ok ? 0 : (failure == ERROR_SUCCESS ? EIO : ErrnoFromWin32(failure));
    {
        std::lock_guard lock(m_mutex);
        if (error == ENODEV)
            InterfaceLeft(*open);
        --open->users;
        m_unused.notify_all();
    }
    return error;
}

int32_t CWin32Driver::DriverName(Handle handle, std::string& name)
{
    {
        // WinUSB has no such question: the name is the bound service's.
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open)
            return EBADF;
        if (open->winUsb) {
            name = open->service;
            return 0;
        }
    }
    char buffer[Win32::kDriverNameSize] = {};
    DWORD returned = 0;
    if (const int32_t error = Ioctl(handle, Win32::kIoctlDriverName, nullptr, 0, buffer, sizeof buffer, returned))
        return error;
    // No terminator: the name is what came back.
    name.assign(buffer, std::min<DWORD>(returned, sizeof buffer));
    return 0;
}

int32_t CWin32Driver::StringIndex(Handle handle, EStringIndex which, uint8_t& index)
{
    {
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open)
            return EBADF;
        if (open->winUsb) {
            if (which != EStringIndex::Manufacturer && which != EStringIndex::Product &&
                which != EStringIndex::Serial && which != EStringIndex::Interface)
                return EINVAL;
            index = open->usb.StringIndex(which); // from the descriptors
            return 0;
        }
    }
    DWORD code = 0;
    switch (which) {
    case EStringIndex::Manufacturer:
        code = Win32::kIoctlManufacturerIndex;
        break;
    case EStringIndex::Product:
        code = Win32::kIoctlProductIndex;
        break;
    case EStringIndex::Serial:
        code = Win32::kIoctlSerialNumberIndex;
        break;
    case EStringIndex::Interface:
        code = Win32::kIoctlInterfaceIndex;
        break;
    default:
        return EINVAL;
    }
    uint8_t value = 0;
    DWORD returned = 0;
    if (const int32_t error = Ioctl(handle, code, nullptr, 0, &value, sizeof value, returned))
        return error;
    if (returned != sizeof value)
        return EIO;
    index = value;
    return 0;
}

int32_t CWin32Driver::InterfaceNumber(Handle handle, uint16_t& number)
{
    {
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open)
            return EBADF;
        if (open->winUsb) {
            number = open->usb.InterfaceNumber();
            return 0;
        }
    }
    uint8_t value[2] = {};
    DWORD returned = 0;
    if (const int32_t error = Ioctl(handle, Win32::kIoctlInterfaceNumber, nullptr, 0, value, sizeof value, returned))
        return error;
    if (returned != sizeof value)
        return EIO;
    number = static_cast<uint16_t>(value[0] | (value[1] << 8));
    return 0;
}

int32_t CWin32Driver::Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    SOpen* open = Use(handle);
    if (!open) {
        error = EBADF;
        return -1;
    }
    if (open->winUsb) {
        ULONG n = 0;
        const DWORD code = open->usb.Control(setup, data, n);
        error = code == ERROR_SUCCESS ? 0 : ErrnoFromWin32(code);
        if (error == ENODEV) {
            std::lock_guard lock(m_mutex);
            InterfaceLeft(*open);
        }
        Done(*open);
        return error == 0 ? static_cast<int32_t>(n) : -1;
    }
    Done(*open);
    const uint8_t packet[8] = {
        setup.bmRequestType,
        setup.bRequest,
        static_cast<uint8_t>(setup.wValue & 0xFF),
        static_cast<uint8_t>(setup.wValue >> 8),
        static_cast<uint8_t>(setup.wIndex & 0xFF),
        static_cast<uint8_t>(setup.wIndex >> 8),
        static_cast<uint8_t>(setup.wLength & 0xFF),
        static_cast<uint8_t>(setup.wLength >> 8),
    };
    // Only an IN request has a data stage to receive.
    const DWORD size = (setup.bmRequestType & 0x80) != 0 ? setup.wLength : 0;
    DWORD returned = 0;
    if (const int32_t e = Ioctl(handle, Win32::kIoctlControlTransfer, packet, sizeof packet, size > 0 ? data : nullptr,
                                size, returned)) {
        error = e;
        return -1;
    }
    error = 0;
    return static_cast<int32_t>(std::min(returned, size));
}

int32_t CWin32Driver::BulkEndpoint(Handle handle, ETransfer endpoint, uint8_t& address)
{
    // The configuration descriptor: its header for the total length, then
    // the whole of it.
    uint8_t config[kLargestConfiguration] = {};
    int32_t error = 0;
    SSetupPacket setup{0x80, 6, static_cast<uint16_t>(kDescriptorConfiguration << 8), 0, 9};
    if (Control(handle, setup, config, error) < 9)
        return error != 0 ? error : EIO;
    setup.wLength = std::min<uint16_t>(static_cast<uint16_t>(config[2] | (config[3] << 8)), kLargestConfiguration);
    const int32_t n = Control(handle, setup, config, error);
    if (n < 9)
        return error != 0 ? error : EIO;
    bool inControlInterface = false;
    for (int32_t at = 0; at + 2 <= n;) {
        const int32_t length = config[at];
        if (length < 2 || length > n - at)
            break;
        const uint8_t type = config[at + 1];
        if (type == kDescriptorInterface && length >= 9)
            inControlInterface = config[at + 5] == kVendorSpecificClass;
        else if (inControlInterface && type == kDescriptorEndpoint && length >= 7 && (config[at + 3] & 0x03) == 2) {
            const bool in = (config[at + 2] & 0x80) != 0;
            if (in == (endpoint == ETransfer::Read)) {
                address = config[at + 2];
                return 0;
            }
        }
        at += length;
    }
    return ENOENT;
}

int32_t CWin32Driver::ClearHalt(Handle handle, ETransfer endpoint)
{
    SOpen* open = nullptr;
    {
        std::lock_guard lock(m_mutex);
        open = Find(handle);
        if (!open)
            return EBADF;
        if (!open->forPort)
            return EINVAL;
        if ((endpoint == ETransfer::Read ? open->read : open->write).pending)
            return EBUSY;
        if (open->winUsb)
            ++open->users;
    }
    if (open->winUsb) {
        // WinUSB resets its side of the pipe and clears the device's halt
        // (CLEAR_FEATURE(ENDPOINT_HALT)) in one.
        const uint8_t pipe = endpoint == ETransfer::Read ? open->usb.BulkIn().id : open->usb.BulkOut().id;
        const int32_t error = m_api.winUsbResetPipe(open->usb.Handle(), pipe) ? 0 : LastError();
        Done(*open);
        return error;
    }
    uint8_t address = 0;
    if (const int32_t error = BulkEndpoint(handle, endpoint, address))
        return error;
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint, through the driver,
    // which resets its side of the pipe with it.
    int32_t error = 0;
    if (Control(handle, {0x02, 1, 0, address, 0}, nullptr, error) < 0)
        return error;
    return 0;
}

// --- bulk transfers -------------------------------------------------------------

int32_t CWin32Driver::Associate(Handle handle, uint32_t key)
{
    std::lock_guard lock(m_mutex);
    SOpen* open = Find(handle);
    if (!open)
        return EBADF;
    if (!open->forPort)
        return EINVAL;
    if (open->associated)
        return open->completionKey == key ? 0 : EINVAL; // a handle joins one port once
    if (m_api.createIoCompletionPort(open->file, m_completionPort, key, 0) != m_completionPort)
        return LastError();
    open->associated = true;
    open->completionKey = key;
    // WinUSB keeps no interrupt packets: from now on its interrupt pipe is
    // read all the time, its completions coming through the port as well.
    if (open->winUsb && open->usb.InterruptIn().id != 0)
        StartInterruptRead(*open);
    return 0;
}

int32_t CWin32Driver::SubmitTransfer(Handle handle, ETransfer kind, uint8_t* buffer, uint32_t size)
{
    // Held through the call: the completion thread looks the transfer up
    // only once it is marked.
    std::lock_guard lock(m_mutex);
    SOpen* open = Find(handle);
    if (!open)
        return EBADF;
    if (!open->forPort || !open->associated)
        return EINVAL;
    STransfer& transfer = kind == ETransfer::Read ? open->read : open->write;
    if (transfer.pending)
        return EBUSY;
    transfer.overlapped = OVERLAPPED{};
    transfer.pending = true;
    // Whether it finishes at once or later, its completion comes through
    // the completion port.
    BOOL ok = FALSE;
    if (open->winUsb) {
        // The OUT pipe's policy ends a transfer that fills its last packet
        // with a zero-length packet.
        ok = kind == ETransfer::Read
                 ? m_api.winUsbReadPipe(open->usb.Handle(), open->usb.BulkIn().id, buffer, size, nullptr,
                                        &transfer.overlapped)
                 : m_api.winUsbWritePipe(open->usb.Handle(), open->usb.BulkOut().id, buffer, size, nullptr,
                                         &transfer.overlapped);
    } else {
        ok = kind == ETransfer::Read ? m_api.readFile(open->file, buffer, size, nullptr, &transfer.overlapped)
                                     : m_api.writeFile(open->file, buffer, size, nullptr, &transfer.overlapped);
    }
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        if (kind == ETransfer::Write) {
            transfer.deadline = GetTickCount64() + kWriteTimeoutMs;
            transfer.timedOut = false;
            // The completion thread may be waiting for a later deadline, or
            // for ever: it looks again.
            if (m_waitingUntil == 0 || transfer.deadline < m_waitingUntil)
                m_api.postQueuedCompletionStatus(m_completionPort, 0, kDeadlineKey, nullptr);
        }
        return 0;
    }
    const int32_t error = LastError();
    transfer.pending = false;
    if (error == ENODEV)
        InterfaceLeft(*open);
    return error;
}

int32_t CWin32Driver::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    return SubmitTransfer(handle, ETransfer::Read, buffer, size);
}

int32_t CWin32Driver::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    // WriteFile reads the buffer only.
    return SubmitTransfer(handle, ETransfer::Write, const_cast<uint8_t*>(data), size);
}

int32_t CWin32Driver::Cancel(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SOpen* open = Find(handle);
    if (!open)
        return EBADF;
    if (!open->read.pending && !open->write.pending)
        return 0;
    if (open->winUsb) {
        // The bulk transfers only: the interrupt read goes on.
        for (STransfer* t : {&open->read, &open->write})
            if (t->pending && !m_api.cancelIoEx(open->file, &t->overlapped) && GetLastError() != ERROR_NOT_FOUND)
                return LastError();
        return 0;
    }
    // Every transfer of the handle, whichever thread started it.
    if (!m_api.cancelIoEx(open->file, nullptr) && GetLastError() != ERROR_NOT_FOUND)
        return LastError();
    return 0;
}

bool CWin32Driver::WaitCompletion(SCompletion& out, int32_t& error)
{
    for (;;) {
        DWORD timeout = INFINITE;
        {
            std::lock_guard lock(m_mutex);
            m_waitingUntil = EarliestDeadline();
            if (m_waitingUntil != 0) {
                const ULONGLONG now = GetTickCount64();
                timeout = m_waitingUntil > now ? static_cast<DWORD>(m_waitingUntil - now) : 0;
            }
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = m_api.getQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped, timeout);
        const DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
        if (!overlapped && !ok && failure == WAIT_TIMEOUT && timeout != INFINITE) {
            std::lock_guard lock(m_mutex);
            CancelOverdue(GetTickCount64());
            continue;
        }
        if (!overlapped && ok && key == kDeadlineKey)
            continue; // a new deadline: wait again with it
        if (!overlapped) {
            if (!ok) {
                error = failure == ERROR_SUCCESS ? EIO : ErrnoFromWin32(failure);
                return false;
            }
            out = SCompletion{};
            out.wake = true; // WakeCompletion
            error = 0;
            return true;
        }

        std::lock_guard lock(m_mutex);
        STransfer* transfer = nullptr;
        auto match = [&](SOpen& open) {
            if (&open.read.overlapped == overlapped)
                transfer = &open.read;
            else if (&open.write.overlapped == overlapped)
                transfer = &open.write;
            else if (&open.interrupt.overlapped == overlapped)
                transfer = &open.interrupt;
        };
        for (auto& [handle, open] : m_opens)
            if (!transfer)
                match(*open);
        for (auto& open : m_closing)
            if (!transfer)
                match(*open);
        if (!transfer || !transfer->pending)
            continue; // not one of ours

        // The transfer's own outcome is in its OVERLAPPED; it is complete,
        // so this neither waits nor touches the (perhaps closed) handle.
        DWORD n = 0;
        DWORD code = ERROR_SUCCESS;
        if (!m_api.getOverlappedResult(transfer->owner->file, overlapped, &n, FALSE))
            code = GetLastError();
        else if (failure != ERROR_SUCCESS)
            code = failure;
        if (code == ERROR_IO_INCOMPLETE)
            code = ERROR_GEN_FAILURE;
        SOpen& open = *transfer->owner;
        transfer->pending = false;
        auto forget = [&] {
            if (open.closed && !open.read.pending && !open.write.pending && !open.interrupt.pending)
                std::erase_if(m_closing, [&](const std::unique_ptr<SOpen>& o) { return o.get() == &open; });
        };
        if (transfer->interrupt) {
            // Not the transport's: the packet goes to the queue, the read
            // starts again.
            if (code == ERROR_SUCCESS) {
                if (n > 0)
                    open.packets.Push({open.interruptBuffer.data(), std::min<size_t>(n, open.interruptBuffer.size())});
                if (!open.closed)
                    StartInterruptRead(open);
            } else if (!open.closed) {
                const int32_t stopped = ErrnoFromWin32(code);
                if (stopped == ENODEV)
                    InterfaceLeft(open);
                open.packets.Stop(stopped, true);
            }
            forget();
            continue;
        }
        out = SCompletion{};
        out.key = open.completionKey;
        out.transfer = transfer->kind;
        out.bytes = n;
        out.error = code == ERROR_SUCCESS ? 0 : ErrnoFromWin32(code);
        // Cancelled at its deadline: the device never took it.
        if (transfer->timedOut && out.error == ECANCELED)
            out.error = ETIMEDOUT;
        transfer->timedOut = false;
        transfer->deadline = 0;
        if (out.error == ENODEV)
            InterfaceLeft(open);
        forget();
        error = 0;
        return true;
    }
}

ULONGLONG CWin32Driver::EarliestDeadline() const
{
    ULONGLONG earliest = 0;
    for (const auto& [handle, open] : m_opens) {
        const STransfer& w = open->write;
        if (w.pending && w.deadline != 0 && !w.timedOut && (earliest == 0 || w.deadline < earliest))
            earliest = w.deadline;
    }
    return earliest;
}

void CWin32Driver::CancelOverdue(ULONGLONG now)
{
    for (auto& [handle, open] : m_opens) {
        STransfer& w = open->write;
        if (!w.pending || w.deadline == 0 || w.timedOut || w.deadline > now)
            continue;
        // Its completion (cancelled, or done after all) comes through the
        // port; a write the system no longer holds has completed already.
        w.timedOut = true;
        m_api.cancelIoEx(open->file, &w.overlapped);
    }
}

void CWin32Driver::WakeCompletion()
{
    m_api.postQueuedCompletionStatus(m_completionPort, 0, 0, nullptr);
}

// --- interrupt packets ------------------------------------------------------------

int32_t CWin32Driver::EventIoctl(Handle handle, DWORD code, CDriverEvent* event)
{
    if (!event || !event->IsValid())
        return EINVAL;
    // A 32-bit process on 64-bit Windows hands the 64-bit driver its handle
    // zero-extended to 8 bytes; a native process sends 4. Handles carry
    // only 32 significant bits either way.
    const auto value = static_cast<uint32_t>(static_cast<uintptr_t>(event->Native()));
    uint8_t in[8] = {};
    std::memcpy(in, &value, sizeof value);
    const DWORD size = m_wideRegistration ? 8 : 4;
    DWORD returned = 0;
    return Ioctl(handle, code, in, size, nullptr, 0, returned);
}

void CWin32Driver::StartInterruptRead(SOpen& open)
{
    const CWinUsbInterface::SPipe& pipe = open.usb.InterruptIn();
    open.interruptBuffer.assign(std::max<size_t>(pipe.maxPacketSize, Win32::kInterruptPacketSize), 0);
    open.interrupt.overlapped = OVERLAPPED{};
    open.interrupt.pending = true;
    if (m_api.winUsbReadPipe(open.usb.Handle(), pipe.id, open.interruptBuffer.data(),
                             static_cast<ULONG>(open.interruptBuffer.size()), nullptr, &open.interrupt.overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return; // its completion comes through the port
    const int32_t error = LastError();
    open.interrupt.pending = false;
    if (error == ENODEV)
        InterfaceLeft(open);
    open.packets.Stop(error, true);
}

int32_t CWin32Driver::RegisterEvent(Handle handle, CDriverEvent* event)
{
    {
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open)
            return EBADF;
        if (open->winUsb)
            return open->packets.Register(event);
    }
    return EventIoctl(handle, Win32::kIoctlRegisterEvent, event);
}

int32_t CWin32Driver::UnregisterEvent(Handle handle, CDriverEvent* event)
{
    {
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open)
            return EBADF;
        if (open->winUsb)
            return open->packets.Unregister(event);
    }
    return EventIoctl(handle, Win32::kIoctlUnregisterEvent, event);
}

int32_t CWin32Driver::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    {
        std::lock_guard lock(m_mutex);
        SOpen* open = Find(handle);
        if (!open) {
            error = EBADF;
            return -1;
        }
        if (open->winUsb)
            return open->packets.Read(buffer, size, error);
    }
    uint8_t packet[Win32::kInterruptPacketSize] = {};
    DWORD returned = 0;
    if (const int32_t e = Ioctl(handle, Win32::kIoctlReadInterruptPacket, nullptr, 0, packet, sizeof packet, returned)) {
        error = e;
        return -1;
    }
    const uint32_t n = std::min<uint32_t>(std::min<DWORD>(returned, sizeof packet), size);
    if (n > 0)
        std::memcpy(buffer, packet, n);
    return static_cast<int32_t>(n);
}

void CWin32Driver::SetListener(IDriverListener* listener)
{
    m_notifier.SetListener(listener);
}

} // namespace Brom::USB::Driver
