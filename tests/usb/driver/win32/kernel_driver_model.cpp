/*
 * Answers the Win32, SetupAPI and WinUSB calls of a USB driver client from emulated devices, so
 * that tests can plug, unplug, stall and delay without hardware. The constructor puts static
 * functions into an API table; they reach the model through one global pointer and turn its error
 * codes into the thread's last error. A path from a listing or DevicePath goes to CreateFile,
 * which makes an SFile; requests on that handle become bulk, interrupt or control transfers. What
 * the device cannot answer yet waits in the file's queues until an observer callback, a cancel, a
 * close or a detach finishes it. The mutex m_mutex guards the shared tables, and window messages
 * are sent without it. A WinUSB device needs WinUsbInitialize after CreateFile before its pipes
 * can be used.
 */
#include "usb/driver/win32/kernel_driver_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "usb/driver/win32/kernel_interface.h"

namespace LumoTest {

namespace Win32 = Brom::USB::Driver::Win32;
using Lumo::Emulator::EUsbStatus;

namespace {

// What the I/O manager leaves in an OVERLAPPED, and its Windows errors.
constexpr LONG kStatusSuccess = 0;
// An OVERLAPPED holds this value while its request is out. GetOverlappedResult waits until
// Internal shows something else, so it must be stored before a request can be queued or completed.
constexpr LONG kStatusPending = 0x103;
// The failure codes have the top bit set and are negative as LONG. Readers cast Internal back to
// LONG, which drops the upper half of a 64-bit field and gives the same negative number to compare
// with.
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);

// Turns a finished request's status into the error GetOverlappedResult reports. A pending status
// would fall into the default case, so the caller has to wait it out or turn it away first.
DWORD ErrorOfStatus(LONG status)
{
    switch (status) {
    case kStatusSuccess:
        return ERROR_SUCCESS;
    case kStatusBufferOverflow:
        return ERROR_MORE_DATA;
    case kStatusDeviceNotConnected:
        return ERROR_DEVICE_NOT_CONNECTED;
    case kStatusCancelled:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE; // a stalled pipe
    }
}

constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kVendorSpecificClass = 0xFF;

// The vendor-specific interface descriptor of a configuration descriptor.
std::vector<uint8_t> ControlInterface(const std::vector<uint8_t>& config)
{
    // Walks the packed descriptors: byte 0 of each is its length, byte 1 its type. With a 9-byte
    // configuration header, the next descriptor is looked at from offset 9. The loop needs two
    // bytes left to read both fields.
    for (size_t at = 0; at + 2 <= config.size();) {
        const size_t length = config[at];
        // A length of 0 would keep the walk on the same spot for ever, and one beyond the end
        // would read outside the vector. Either ends the search as if nothing more followed.
        if (length < 2 || length > config.size() - at)
            break;
        // Byte 5 is the interface class. The minimum of 9 bytes lets callers read the interface
        // number at byte 2 and the string index at byte 8 after checking only for an empty result.
        if (config[at + 1] == kDescriptorInterface && length >= 9 && config[at + 5] == kVendorSpecificClass)
            return {config.begin() + static_cast<std::ptrdiff_t>(at),
                    config.begin() + static_cast<std::ptrdiff_t>(at + length)};
        at += length;
    }
    // Empty means no such interface. Claiming and releasing then fall back to interface 0, while
    // the requests that read the descriptor itself fail.
    return {};
}

// Lets CreateFile compare device paths without regard to case, as Windows does with names.
std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes the braced lower-case form that ends a device path. The text takes 38 characters and a
// terminator, well within the buffer.
std::string GuidText(const GUID& g)
{
    char text[64];
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The API functions have a fixed signature with no room for a context, so they find the model
// here. The constructor sets it and the destructor clears it, which allows one model at a time.
CKernelDriverModel* s_model = nullptr;

// Every USB device's own interface class.
constexpr GUID kUsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr uint8_t kDescriptorEndpoint = 5;

// The endpoint descriptors of the vendor-specific interface, in order.
std::vector<std::vector<uint8_t>> Endpoints(const std::vector<uint8_t>& config)
{
    // The result keeps descriptor order, because QueryPipe uses a position in this list as the
    // pipe index.
    std::vector<std::vector<uint8_t>> found;
    // Endpoint descriptors follow the interface they belong to, so this flag remembers the class
    // of the latest interface. After an interface of class 2 it is false and its endpoints are
    // passed over; after one of class 0xFF it is true.
    bool inInterface = false;
    for (size_t at = 0; at + 2 <= config.size();) {
        const size_t length = config[at];
        // The same guard as in ControlInterface: without it a zero length would never advance.
        // Endpoints found before a malformed descriptor are still returned.
        if (length < 2 || length > config.size() - at)
            break;
        // Each interface descriptor sets the flag anew, so a later interface of another class ends
        // the collection. Endpoints need 7 bytes, which lets callers read address, attributes,
        // packet size and interval (bytes 2 to 6) unchecked.
        if (config[at + 1] == kDescriptorInterface && length >= 9)
            inInterface = config[at + 5] == kVendorSpecificClass;
        else if (inInterface && config[at + 1] == kDescriptorEndpoint && length >= 7)
            found.emplace_back(config.begin() + static_cast<std::ptrdiff_t>(at),
                               config.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return found;
}

} // namespace

// Adds the device's index to the callbacks, so that one model can tell its devices apart. It holds
// no lock of its own, since the model's methods take m_mutex themselves.
class CKernelDriverModel::CObserver final : public Lumo::Emulator::IUsbDeviceObserver {
public:
    CObserver(CKernelDriverModel& model, int device) : m_model(model), m_device(device) {}
    void OnDetached(uint8_t oldAddress) override { m_model.OnDetached(m_device, oldAddress); }
    // The new address is not passed on: CreateFile asks the device for its address when a handle
    // is opened.
    void OnAttached(uint8_t) override { m_model.OnAttached(m_device); }
    void OnBulkInReady() override { m_model.OnBulkInReady(m_device); }
    void OnInterruptReady() override { m_model.OnInterruptReady(m_device); }

private:
    CKernelDriverModel& m_model;
    // An index into m_devices. Devices are appended and not removed while the model lives, so it
    // keeps naming the same one.
    const int m_device;
};

CKernelDriverModel::CKernelDriverModel()
{
    // The completion port's queue and the process's own functions stay the
    // system's.
    m_api = Brom::USB::Driver::SystemWin32Api();
    // These entries have to be set after the system's table was copied in, as that assignment
    // would overwrite them.
    m_api.getClassDevs = &ApiGetClassDevs;
    m_api.enumDeviceInterfaces = &ApiEnumInterfaces;
    m_api.getDeviceInterfaceDetail = &ApiInterfaceDetail;
    m_api.getDeviceRegistryProperty = &ApiRegistryProperty;
    m_api.destroyDeviceInfoList = &ApiDestroyList;
    // File handles are numbers the model makes up, so the calls that take one have to be answered
    // here; Windows would not know them.
    m_api.createFile = &ApiCreateFile;
    m_api.closeHandle = &ApiCloseHandle;
    m_api.deviceIoControl = &ApiDeviceIoControl;
    m_api.readFile = &ApiReadFile;
    m_api.writeFile = &ApiWriteFile;
    m_api.getOverlappedResult = &ApiGetOverlappedResult;
    m_api.cancelIoEx = &ApiCancelIoEx;
    m_api.createIoCompletionPort = &ApiCreateIoCompletionPort;
    m_api.isWow64Process = &ApiIsWow64Process;
    m_api.registerDeviceNotification = &ApiRegisterNotification;
    m_api.unregisterDeviceNotification = &ApiUnregisterNotification;
    m_api.winUsbInitialize = &ApiWinUsbInitialize;
    m_api.winUsbFree = &ApiWinUsbFree;
    m_api.winUsbQueryInterfaceSettings = &ApiQueryInterfaceSettings;
    m_api.winUsbQueryPipe = &ApiQueryPipe;
    m_api.winUsbSetPipePolicy = &ApiSetPipePolicy;
    m_api.winUsbReadPipe = &ApiReadPipe;
    m_api.winUsbWritePipe = &ApiWritePipe;
    m_api.winUsbControlTransfer = &ApiControlTransfer;
    m_api.winUsbResetPipe = &ApiResetPipe;
    s_model = this;
    // Started last, when the members FinishLate works on are ready.
    m_lateThread = std::thread([this] { FinishLate(); });
}

// Takes the model apart in order: first the devices stop calling in, then the thread that finishes
// late cancellations ends, and last the API functions lose their pointer.
CKernelDriverModel::~CKernelDriverModel()
{
    // The list is copied so that RemoveObserver can be called without m_mutex, which a callback
    // running on another thread may be waiting for. The shared pointers keep the devices alive
    // meanwhile, and m_devices still owns the observers.
    std::vector<std::pair<std::shared_ptr<Lumo::Emulator::IUsbDeviceModel>, CObserver*>> devices;
    {
        std::lock_guard lock(m_mutex);
        for (auto& d : m_devices)
            devices.emplace_back(d.model, d.observer.get());
    }
    for (auto& [model, observer] : devices)
        model->RemoveObserver(observer);
    {
        std::lock_guard lock(m_mutex);
        // FinishLate tests this flag under the same mutex. The notify that follows ends its wait
        // at once instead of at the next timeout.
        m_stopping = true;
    }
    m_lateChanged.notify_all();
    m_lateThread.join();
    s_model = nullptr;
}

// Returns the index by which the other methods name the device. The instance becomes part of its
// path, and the service decides whether handles follow WinUSB's rules or the other driver's. With
// kNoInterfaceClass the device sends no arrival or removal messages.
int CKernelDriverModel::AddDevice(std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> device, int interfaceClass,
                                  const std::string& instance, const std::string& service)
{
    int n = 0;
    CObserver* observer = nullptr;
    std::string path;
    {
        std::lock_guard lock(m_mutex);
        n = static_cast<int>(m_devices.size());
        SDevice d;
        d.model = device;
        d.interfaceClass = interfaceClass;
        d.instance = instance;
        d.service = service;
        d.observer = std::make_unique<CObserver>(*this, n);
        // Taken before the move below. The observer is a separate heap object, so the pointer
        // stays good when the SDevice is moved or the vector grows.
        observer = d.observer.get();
        m_devices.push_back(std::move(d));
        // PathOf reads m_devices, so the entry has to be in the vector already. A device that is
        // not plugged in keeps an empty path until OnAttached.
        if (device->IsAttached())
            path = m_devices[static_cast<size_t>(n)].path = PathOf(n);
    }
    // Called outside m_mutex, because the observer's methods lock it themselves.
    device->AddObserver(observer);
    // A device that was attached before it was added is announced here; one plugged in later is
    // announced by OnAttached.
    if (!path.empty() && interfaceClass != kNoInterfaceClass)
        SendDeviceChange(interfaceClass, path, DBT_DEVICEARRIVAL);
    return n;
}

// Changes two things together: what IsWow64Process answers and how many bytes an event
// registration must have, 8 with WOW64 and 4 without.
void CKernelDriverModel::SetWow64(bool wow64)
{
    std::lock_guard lock(m_mutex);
    m_wow64 = wow64;
}

// Arms one failure for the next call of that kind; Failing uses it up. Arming the same call again
// before then replaces the code. ReadPipe shares the ReadFile entry and WritePipe the WriteFile
// entry.
void CKernelDriverModel::FailNext(ECall call, DWORD code)
{
    std::lock_guard lock(m_mutex);
    m_failures[call] = code;
}

// Zero finishes a cancelled request at once, a positive value after that many milliseconds, a
// negative one not at all. Requests already cancelled keep the time they were given.
void CKernelDriverModel::DelayCancellation(int milliseconds)
{
    std::lock_guard lock(m_mutex);
    m_cancelDelay = milliseconds;
}

// Gives the path under the class shared by all USB devices, or an empty string for a bad index or
// an unplugged device. CreateFile matches a device's own class path, so this one opens only a
// device that has no interface class.
std::string CKernelDriverModel::UsbDevicePath(int device) const
{
    std::lock_guard lock(m_mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_devices.size() ||
        !m_devices[static_cast<size_t>(device)].model->IsAttached())
        return {};
    return PathOf(device, kUsbDeviceClass);
}

// Reports the setting of the handle on which WinUSB is initialised. False can also mean that there
// is no such handle.
bool CKernelDriverModel::ShortPacketTerminate(int device) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, file] : m_files)
        if (file.device == device && file.winUsb)
            return file.shortPacketTerminate;
    return false;
}

// Reads the stored path, which OnDetached clears, so an unplugged device gives an empty string
// just as a bad index does.
std::string CKernelDriverModel::DevicePath(int device) const
{
    std::lock_guard lock(m_mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_devices.size())
        return {};
    return m_devices[static_cast<size_t>(device)].path;
}

// Counts handles from CreateFile that were not closed yet. Those whose device has gone count too,
// until CloseHandle.
size_t CKernelDriverModel::OpenHandles() const
{
    std::lock_guard lock(m_mutex);
    return m_files.size();
}

size_t CKernelDriverModel::PendingReads() const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& [handle, file] : m_files)
        n += file.reads.size() + file.interruptReads.size();
    // Cancelled requests still held in m_late count as well: their OVERLAPPED has not been given
    // back, so its owner may not free it.
    return n + m_late.size();
}

// Counts writes the device would not take yet; a write it accepted or refused does not enter this
// queue.
size_t CKernelDriverModel::PendingWrites() const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& [handle, file] : m_files)
        n += file.writes.size();
    return n;
}

// The input size of the latest register or unregister request. It is recorded before the size is
// checked, so a rejected request shows here too.
DWORD CKernelDriverModel::LastRegistrationSize() const
{
    std::lock_guard lock(m_mutex);
    return m_lastRegistrationSize;
}

size_t CKernelDriverModel::NotificationRegistrations() const
{
    std::lock_guard lock(m_mutex);
    return m_notifications.size();
}

// Counts packets fetched in advance for handles of the driver that is not WinUSB. With WinUSB a
// packet stays in the device until a read is out, so it does not appear here.
size_t CKernelDriverModel::QueuedInterruptPackets() const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& [handle, file] : m_files)
        n += file.interrupts.size();
    return n;
}

// --- helpers (m_mutex held) ------------------------------------------------------

std::string CKernelDriverModel::PathOf(int device) const
{
    const SDevice& d = m_devices[static_cast<size_t>(device)];
    // kNoInterfaceClass has to be tested before the table of class GUIDs is indexed. Such a device
    // is named under the general USB class.
    return PathOf(device, d.interfaceClass == kNoInterfaceClass ? kUsbDeviceClass
                                                                : Win32::kInterfaceClassGuids[d.interfaceClass]);
}

std::string CKernelDriverModel::PathOf(int device, const GUID& guid) const
{
    // As Windows spells a USB interface: vendor and product of the device as
    // it enumerated, its instance, the interface class.
    const SDevice& d = m_devices[static_cast<size_t>(device)];
    const auto descriptor = d.model->DeviceDescriptor();
    // Bytes 8 to 11 hold vendor and product, low byte first: 34 12 gives 0x1234 and the text
    // vid_1234. A descriptor shorter than 18 bytes gives zeros for both.
    const unsigned vendor = descriptor.size() >= 18 ? (descriptor[8] | (descriptor[9] << 8)) : 0;
    const unsigned product = descriptor.size() >= 18 ? (descriptor[10] | (descriptor[11] << 8)) : 0;
    char text[96];
    // The fixed parts take 27 characters, which leaves 68 for the instance; snprintf cuts a longer
    // one.
    std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%s#", vendor, product, d.instance.c_str());
    return text + GuidText(guid);
}

// Null means the handle is not one of the model's, which CloseHandle and CreateIoCompletionPort
// take as the sign to ask Windows. The pointer may be used only while m_mutex is held, since
// another thread could close the handle.
CKernelDriverModel::SFile* CKernelDriverModel::Find(HANDLE handle)
{
    const auto it = m_files.find(handle);
    return it == m_files.end() ? nullptr : &it->second;
}

// Clears the low bit to find the file, then insists that the bit was set: 0x15 finds the file with
// handle 0x14, while 0x14 itself is refused. A file before WinUsbInitialize or after WinUsbFree is
// refused as well.
CKernelDriverModel::SFile* CKernelDriverModel::FindWinUsb(WINUSB_INTERFACE_HANDLE usb)
{
    // WinUSB's interface handle is the file handle's value, tagged.
    SFile* file = Find(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(usb) & ~uintptr_t{1}));
    return file && file->winUsb && (reinterpret_cast<uintptr_t>(usb) & 1) != 0 ? file : nullptr;
}

// Asks which driver the device has, not whether the handle was initialised; that second question
// is answered by the file's winUsb flag.
bool CKernelDriverModel::IsWinUsb(const SFile& file) const
{
    return m_devices[static_cast<size_t>(file.device)].service == kWinUsb;
}

// Ends one request as cancelled, now or later. The caller takes it out of its queue, before or
// after this call but under the same lock, so that it is not finished twice.
void CKernelDriverModel::Cancel(SFile& file, OVERLAPPED* overlapped)
{
    if (m_cancelDelay == 0) {
        Complete(file, overlapped, kStatusCancelled, 0);
        return;
    }
    // The driver is slow to let go: the request stays the system's until
    // then (never, for a negative delay).
    SLate late;
    late.overlapped = overlapped;
    // The port and key are copied because CloseHandle may erase the file before the request is
    // finished.
    late.completionPort = file.completionPort;
    late.key = file.key;
    // Zero is the mark for a request that is not to finish. Otherwise, at tick 1000 with a delay
    // of 50, the request is due at 1050.
    late.due = m_cancelDelay < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(m_cancelDelay);
    m_late.push_back(late);
    m_lateChanged.notify_all();
}

// Empties the three queues, oldest request first within each. With a cancellation delay the
// requests move to m_late instead of being finished, so the file can go while they are still out.
void CKernelDriverModel::CancelAll(SFile& file)
{
    for (auto* queue : {&file.reads, &file.interruptReads, &file.writes}) {
        while (!queue->empty()) {
            Cancel(file, queue->front().overlapped);
            queue->pop_front();
        }
    }
}

// Body of the late thread. It finishes delayed cancellations when they fall due and holds m_mutex
// except while it waits, so the list cannot change under its iterator.
void CKernelDriverModel::FinishLate()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const ULONGLONG now = GetTickCount64();
        for (auto it = m_late.begin(); it != m_late.end();) {
            // A request due at 0 stays in the list for good; the others stay until their tick has
            // come.
            if (it->due == 0 || it->due > now) {
                ++it;
                continue;
            }
            // Written here and not through Complete, which needs the SFile that may be closed by
            // now. The cast through ULONG keeps the upper half of a 64-bit Internal zero, where a
            // negative LONG would fill it with ones.
            it->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(kStatusCancelled));
            it->overlapped->InternalHigh = 0;
            // Posted after the result is in place, and the OVERLAPPED is not touched again:
            // whoever receives the packet may free it.
            if (it->completionPort)
                PostQueuedCompletionStatus(it->completionPort, 0, it->key, it->overlapped);
            it = m_late.erase(it);
        }
        // Wakes threads in GetOverlappedResult on every round. They test their own OVERLAPPED, so
        // a wake-up with nothing finished does no harm.
        m_completed.notify_all();
        // Gives up the mutex for up to 5 ms, so a cancellation ends at the first round after its
        // due time. An early wake-up only runs the scan sooner.
        m_lateChanged.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// Uses up a failure armed by FailNext. The error is written only when it returns true. Calls that
// take a handle look it up first, so a bad handle does not spend the armed failure.
bool CKernelDriverModel::Failing(ECall call, DWORD& error)
{
    const auto it = m_failures.find(call);
    if (it == m_failures.end())
        return false;
    error = it->second;
    m_failures.erase(it);
    return true;
}

// Hands a request back to its owner. It needs m_mutex, under which GetOverlappedResult reads the
// same fields, and the request must leave its queue under that same lock.
void CKernelDriverModel::Complete(SFile& file, OVERLAPPED* overlapped, LONG status, DWORD bytes)
{
    // As the I/O manager finishes an overlapped request: status and length
    // into the OVERLAPPED, a packet on the handle's completion port (unless
    // the event's low bit asks for none), the event set.
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
    overlapped->InternalHigh = bytes;
    // Copied out before the packet is posted, because from then on another thread may free or
    // reuse the OVERLAPPED.
    const auto event = reinterpret_cast<uintptr_t>(overlapped->hEvent);
    if (file.completionPort && (event & 1) == 0)
        PostQueuedCompletionStatus(file.completionPort, bytes, file.key, overlapped);
    // The low bit is only a flag and is masked off to get the real handle. An OVERLAPPED without
    // an event leaves zero here and nothing is set.
    if (event & ~uintptr_t{1})
        SetEvent(reinterpret_cast<HANDLE>(event & ~uintptr_t{1}));
    // One condition variable serves all requests; each waiter checks whether its own is done.
    m_completed.notify_all();
}

// Matches queued bulk reads with the frames the device has, in order, until one side runs out. It
// runs after a read is queued, when the device reports data and after a pipe reset, so no read has
// to poll.
void CKernelDriverModel::ServeReads(SFile& file)
{
    auto& model = *m_devices[static_cast<size_t>(file.device)].model;
    while (!file.reads.empty() && !file.gone) {
        // A copy, because the queue entry is removed before its fields are used.
        SRequest request = file.reads.front();
        std::vector<uint8_t> frame;
        switch (model.BulkIn(file.address, request.size, frame)) {
        // The read stays at the front, and OnBulkInReady brings it back here.
        case EUsbStatus::NothingYet:
            return;
        case EUsbStatus::Ok:
            file.reads.pop_front();
            // An empty frame still completes the read, with 0 bytes. BulkIn was given
            // request.size, and the copy relies on the frame fitting into it.
            if (!frame.empty())
                std::memcpy(request.buffer, frame.data(), frame.size());
            Complete(file, request.overlapped, kStatusSuccess, static_cast<DWORD>(frame.size()));
            // Goes on with the next read, so three waiting frames can finish three queued reads in
            // one call.
            break;
        // The read ends with no bytes, which GetOverlappedResult reports as ERROR_MORE_DATA, and
        // the next read gets its turn.
        case EUsbStatus::Overflow:
            file.reads.pop_front();
            Complete(file, request.overlapped, kStatusBufferOverflow, 0);
            break;
        case EUsbStatus::Gone:
            // Nothing sets this back to false: a handle whose device left stays dead, and a new
            // one has to be opened after the device returns.
            file.gone = true;
            while (!file.reads.empty()) {
                Complete(file, file.reads.front().overlapped, kStatusDeviceNotConnected, 0);
                file.reads.pop_front();
            }
            return;
        case EUsbStatus::Stall:
        case EUsbStatus::Busy:
        case EUsbStatus::TransactionError:
            // The pipe is halted, or the device did not answer properly: the
            // request fails (a halted frame stays in the device until the
            // host clears the halt).
            file.reads.pop_front();
            Complete(file, request.overlapped, kStatusUnsuccessful, 0);
            // Leaves the later reads queued instead of failing them too. They are tried again when
            // ResetPipe, another read or a ready signal comes back to this method.
            return;
        }
    }
}

// The counterpart of ServeReads for WinUSB's interrupt pipe. Here a failed read does not end the
// loop, so each further read is put to the device in turn until it has nothing or is gone.
void CKernelDriverModel::ServeInterruptReads(SFile& file)
{
    // WinUSB reads the interrupt pipe only while a read is out; until then
    // a packet waits in the device.
    auto& model = *m_devices[static_cast<size_t>(file.device)].model;
    while (!file.interruptReads.empty() && !file.gone) {
        const SRequest request = file.interruptReads.front();
        std::vector<uint8_t> packet;
        const EUsbStatus s = model.InterruptIn(file.address, request.size, packet);
        if (s == EUsbStatus::NothingYet)
            return;
        // Any answer other than NothingYet ends this read, so it leaves the queue before the
        // outcome is sorted out.
        file.interruptReads.pop_front();
        if (s == EUsbStatus::Ok) {
            // Held to the smaller of packet and buffer, so the copy cannot run past what the
            // caller provided.
            const DWORD n = static_cast<DWORD>(std::min<size_t>(packet.size(), request.size));
            std::memcpy(request.buffer, packet.data(), n);
            Complete(file, request.overlapped, kStatusSuccess, n);
        } else if (s == EUsbStatus::Gone) {
            file.gone = true;
            Complete(file, request.overlapped, kStatusDeviceNotConnected, 0);
        } else {
            Complete(file, request.overlapped, s == EUsbStatus::Overflow ? kStatusBufferOverflow : kStatusUnsuccessful, 0);
        }
    }
}

// Takes what the interrupt pipe has by one of two routes. WinUSB hands packets only to reads that
// are out; the other driver fetches them in advance into the file's own queue, where a later
// DeviceIoControl picks them up. It runs when a handle is opened and whenever the device reports a
// packet.
void CKernelDriverModel::PullInterrupts(SFile& file)
{
    if (file.winUsb) {
        ServeInterruptReads(file);
        return;
    }
    // The driver keeps the interrupt pipe of a claimed interface polled.
    if (!file.port || file.gone)
        return;
    auto& model = *m_devices[static_cast<size_t>(file.device)].model;
    bool queued = false;
    // Drains the device completely; any answer other than Ok ends the loop, and NothingYet is the
    // usual one.
    for (;;) {
        std::vector<uint8_t> packet;
        const EUsbStatus s = model.InterruptIn(file.address, Win32::kInterruptPacketSize, packet);
        if (s != EUsbStatus::Ok) {
            if (s == EUsbStatus::Gone)
                file.gone = true;
            break;
        }
        // Pads a short packet with zeros or cuts a long one. The request that reads the queue
        // copies kInterruptPacketSize bytes and relies on this size.
        packet.resize(Win32::kInterruptPacketSize);
        file.interrupts.push_back(std::move(packet));
        queued = true;
    }
    // Set once for the whole batch, so whoever waits on the event has to read packets until a
    // request returns 0 bytes.
    if (queued && file.event)
        SetEvent(file.event);
}

// --- SetupAPI ---------------------------------------------------------------------

HDEVINFO CKernelDriverModel::GetClassDevs(const GUID* guid, DWORD flags, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    if (Failing(ECall::GetClassDevs, error))
        return INVALID_HANDLE_VALUE;
    // Both flags have to be there: DIGCF_PRESENT alone leaves the masked value different and is
    // refused, as is a missing class GUID.
    if (!guid || (flags & (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        error = ERROR_INVALID_FLAGS;
        return INVALID_HANDLE_VALUE;
    }
    // The listing is a snapshot. Devices plugged in or removed later do not change it, so indexes
    // into it stay valid until DestroyList.
    SListing listing;
    listing.guid = *guid;
    const bool usbDevices = IsEqualGUID(*guid, kUsbDeviceClass) != 0;
    for (size_t n = 0; n < m_devices.size(); ++n) {
        const SDevice& d = m_devices[n];
        if (!d.model->IsAttached())
            continue;
        // Every device is a USB device; its driver's interface only in
        // the class the driver registered.
        if (!usbDevices && (d.interfaceClass == kNoInterfaceClass ||
                            !IsEqualGUID(Win32::kInterfaceClassGuids[d.interfaceClass], *guid)))
            continue;
        // Paths, services and locations grow together, so one index names the same device in all
        // three. InterfaceDetail and RegistryProperty depend on that.
        listing.paths.push_back(PathOf(static_cast<int>(n), *guid));
        listing.services.push_back(d.service);
        char location[64];
        // The port is the device's position plus one: the first device on bus 2 reads
        // Port_#0001.Hub_#0002.
        std::snprintf(location, sizeof location, "Port_#%04u.Hub_#%04u", static_cast<unsigned>(n + 1),
                      static_cast<unsigned>(d.model->BusNumber()));
        listing.locations.push_back(location);
    }
    // Listings, files and notifications draw from this one counter in steps of 4, so their handle
    // values differ from each other and leave the low bits free.
    const auto set = reinterpret_cast<HDEVINFO>(m_nextObject += 4);
    m_listings.emplace(set, std::move(listing));
    return set;
}

// Gives one entry per call. The caller raises the index from 0 until ERROR_NO_MORE_ITEMS ends the
// loop.
BOOL CKernelDriverModel::EnumInterfaces(HDEVINFO set, const GUID* guid, DWORD index, SP_DEVICE_INTERFACE_DATA* data,
                                        DWORD& error)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_listings.find(set);
    if (it == m_listings.end()) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The caller has to fill in cbSize beforehand, as with the real SetupAPI; a structure that was
    // only zeroed is refused.
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !guid) {
        error = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    // Asking for a class other than the one listed is no error of its own; it looks like a list
    // without entries.
    if (!IsEqualGUID(*guid, it->second.guid) || index >= it->second.paths.size()) {
        error = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    // Carries the position to InterfaceDetail. It is stored plus one, so that 0 marks a structure
    // EnumInterfaces did not fill.
    data->Reserved = index + 1;
    return TRUE;
}

// Meant to be called twice: first without a buffer, which fails but tells the size, then with one
// of that size. The optional device structure is filled only on the second call.
BOOL CKernelDriverModel::InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                         SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* required,
                                         SP_DEVINFO_DATA* device, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_listings.find(set);
    if (it == m_listings.end()) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!data || data->Reserved == 0 || data->Reserved > it->second.paths.size()) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const size_t index = data->Reserved - 1;
    const std::string& path = it->second.paths[index];
    // Counts from the start of DevicePath and not from the structure's size, which may include
    // padding. With the path at offset 4, a path of 60 characters needs 4 + 60 + 1 = 65 bytes.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer is looked at, because the first call learns the size from a
    // failure.
    if (required)
        *required = need;
    // cbSize is the fixed size of the structure, not that of the caller's buffer, which comes in
    // the size argument.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        error = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    if (!detail || size < need) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    if (device) {
        if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
            error = ERROR_INVALID_USER_BUFFER;
            return FALSE;
        }
        device->DevInst = static_cast<DWORD>(index + 1);
        // RegistryProperty finds the device by this number, again plus one so that 0 means not
        // filled.
        device->Reserved = index + 1;
    }
    return TRUE;
}

BOOL CKernelDriverModel::RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* type,
                                          BYTE* buffer, DWORD size, DWORD* required, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_listings.find(set);
    // Checking against the locations is enough for the services too, as both lists have one entry
    // per device.
    if (it == m_listings.end() || !device || device->Reserved == 0 || device->Reserved > it->second.locations.size()) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (property != SPDRP_LOCATION_INFORMATION && property != SPDRP_SERVICE) {
        error = ERROR_INVALID_DATA;
        return FALSE;
    }
    const std::string& text = property == SPDRP_SERVICE ? it->second.services[device->Reserved - 1]
                                                         : it->second.locations[device->Reserved - 1];
    if (text.empty()) {
        error = ERROR_INVALID_DATA; // no driver: no service to name
        return FALSE;
    }
    // Includes the terminating zero. As in InterfaceDetail, the size is reported even when the
    // buffer is missing or too small.
    const DWORD need = static_cast<DWORD>(text.size() + 1);
    if (required)
        *required = need;
    if (!buffer || size < need) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), need);
    if (type)
        *type = REG_SZ;
    return TRUE;
}

// Erasing the listing makes the positions taken from it useless: later queries with this set fail.
BOOL CKernelDriverModel::DestroyList(HDEVINFO set, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    if (m_listings.erase(set) == 0) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

// --- the driver's handles ---------------------------------------------------------

HANDLE CKernelDriverModel::CreateFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                                      DWORD& error)
{
    std::lock_guard lock(m_mutex);
    if (Failing(ECall::CreateFile, error))
        return INVALID_HANDLE_VALUE;
    // A device can only be opened, not created, so any other disposition is refused.
    if (!path || disposition != OPEN_EXISTING) {
        error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    int device = -1;
    // Compares with the path each attached device has now, so the path of an unplugged one is not
    // found. If two devices share a path, the later one is taken.
    for (size_t n = 0; n < m_devices.size(); ++n)
        if (m_devices[n].model->IsAttached() && Lower(PathOf(static_cast<int>(n))) == Lower(path))
            device = static_cast<int>(n);
    if (device < 0) {
        error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    SDevice& d = m_devices[static_cast<size_t>(device)];
    // The address stands for this one attachment. Requests on the handle go to it, and OnDetached
    // uses it to find the handles that lose their device.
    const uint8_t address = d.model->Address();
    // An exclusive device: one opener at a time, whatever the share mode
    // asks for.
    (void)share;
    // A handle whose device has gone does not block the path, so a device that was plugged in
    // again can be opened while the old handle is still waiting to be closed.
    for (const auto& [handle, file] : m_files) {
        if (file.device == device && file.address == address && !file.gone) {
            error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
    }
    // WinUSB claims the interface at WinUsb_Initialize.
    const bool port = (access & GENERIC_WRITE) != 0 && d.service != kWinUsb;
    // A handle opened without write access claims nothing. It can still ask for names and numbers,
    // but ReadFile and WriteFile refuse it and no interrupt packets are gathered for it.
    if (port) {
        const auto config = d.model->ConfigurationDescriptor();
        const auto iface = ControlInterface(config);
        // Byte 2 is the interface number, or 0 is used without a vendor-specific interface.
        // CloseHandle works the number out in the same way, so the two have to stay alike for the
        // claim to be given back.
        switch (d.model->ClaimInterface(address, iface.empty() ? 0 : iface[2])) {
        case EUsbStatus::Ok:
            break;
        case EUsbStatus::Busy: // another program has it
            error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        case EUsbStatus::Gone:
            error = ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        default:
            error = ERROR_GEN_FAILURE;
            return INVALID_HANDLE_VALUE;
        }
    }
    // The file is made only after the claim succeeded, so a failed open leaves nothing to close.
    const auto handle = reinterpret_cast<HANDLE>(m_nextObject += 4);
    SFile& file = m_files[handle];
    file.device = device;
    file.address = address;
    file.port = port;
    file.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    // Fetches packets that came in before the open, whose ready signal found no handle to serve.
    PullInterrupts(file);
    return handle;
}

// Closes the model's own handles here and passes others to Windows. Cancelling and releasing come
// before the erase, since both still use the file.
BOOL CKernelDriverModel::CloseHandle(HANDLE handle, DWORD& error)
{
    {
        std::lock_guard lock(m_mutex);
        if (SFile* file = Find(handle)) {
            // The handle's last close cancels what it still has out.
            CancelAll(*file);
            // The port flag is also set on a handle initialised for WinUSB, so one closed without
            // WinUsbFree gives its claim back here. With the device gone there is nothing left to
            // release.
            if (file->port && !file->gone) {
                auto& model = *m_devices[static_cast<size_t>(file->device)].model;
                const auto iface = ControlInterface(model.ConfigurationDescriptor());
                model.ReleaseInterface(file->address, iface.empty() ? 0 : iface[2]);
            }
            m_files.erase(handle);
            return TRUE;
        }
    }
    // The completion port and anything else of the system's own.
    if (::CloseHandle(handle))
        return TRUE;
    // Read directly after the failed call, before anything else can change it.
    error = GetLastError();
    return FALSE;
}

// Checks the handle and the way it was opened, then lets Ioctl answer on the spot. These requests
// do not wait in a queue, so none of them ends as pending.
BOOL CKernelDriverModel::DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out,
                                         DWORD outSize, DWORD* returned, OVERLAPPED* overlapped, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = Find(handle);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // Comes after the handle lookup, so the armed failure waits for a request on a known handle.
    if (Failing(ECall::DeviceIoControl, error))
        return FALSE;
    if (IsWinUsb(*file)) {
        error = ERROR_INVALID_FUNCTION; // WinUSB knows none of the driver's codes
        return FALSE;
    }
    // On a handle opened for overlapped I/O every request needs an
    // OVERLAPPED; without one the caller could not learn when it ends.
    if (file->overlapped != (overlapped != nullptr)) {
        // It works the other way round as well: a handle opened without FILE_FLAG_OVERLAPPED
        // refuses a request that brings an OVERLAPPED.
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Stays 0 when Ioctl fails or has nothing to give, so the caller's count is then 0 as well.
    DWORD n = 0;
    const BOOL ok = Ioctl(*file, code, static_cast<const uint8_t*>(in), inSize, static_cast<uint8_t*>(out), outSize,
                          &n, error);
    if (returned)
        *returned = n;
    // Answered at once: a failure is returned as it is; a success also
    // finishes the OVERLAPPED as any completed request does.
    if (ok && overlapped)
        Complete(*file, overlapped, kStatusSuccess, n);
    return ok;
}

// Answers one control code. Event registration and removal, queued interrupt packets and the
// driver name come first because part of them still works after the device has gone; the codes
// further down need it present. The caller holds m_mutex and has checked the handle.
BOOL CKernelDriverModel::Ioctl(SFile& file, DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
                               DWORD* returned, DWORD& error)
{
    auto& model = *m_devices[static_cast<size_t>(file.device)].model;
    // Copies without a check of its own, so each branch has to compare the output size before it
    // calls this. A branch that returns TRUE without it reports 0 bytes.
    auto give = [&](const void* data, DWORD n) {
        std::memcpy(out, data, n);
        if (returned)
            *returned = n;
        return TRUE;
    };
    auto fail = [&](DWORD code) {
        error = code;
        return FALSE;
    };
    if (code == Win32::kIoctlRegisterEvent || code == Win32::kIoctlUnregisterEvent) {
        // A 64-bit driver: 4 bytes from a native process, 8 (the handle
        // zero-extended) from a 32-bit one under WOW64.
        m_lastRegistrationSize = inSize;
        const DWORD expected = m_wow64 ? 8 : 4;
        if (!in || inSize != expected)
            return fail(ERROR_INVALID_PARAMETER);
        // The bytes are copied because the input has no promised alignment. Eight bytes 24 01 00
        // 00 00 00 00 00 give low 0x124 and high 0, thus event handle 0x124; with 4 bytes the high
        // half stays 0.
        uint32_t low = 0;
        uint32_t high = 0;
        std::memcpy(&low, in, 4);
        if (inSize == 8)
            std::memcpy(&high, in + 4, 4);
        // A value in the upper half means that the handle was not zero-extended, so it is refused
        // rather than cut short.
        if (high != 0)
            return fail(ERROR_INVALID_PARAMETER);
        const auto event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(low));
        if (code == Win32::kIoctlUnregisterEvent) {
            // Only the event now registered can be taken off. This branch lies before the test for
            // a missing device, so an event can still be unregistered after a removal.
            if (file.event != event)
                return fail(ERROR_INVALID_PARAMETER);
            file.event = nullptr;
            return TRUE;
        }
        if (file.gone)
            return fail(ERROR_DEVICE_NOT_CONNECTED);
        // The driver takes a reference to the caller's event: it must be one.
        if (WaitForSingleObject(event, 0) == WAIT_FAILED)
            return fail(ERROR_INVALID_HANDLE);
        // Only the handle value is stored, so the caller has to keep the event open until it is
        // unregistered or the file is closed.
        file.event = event;
        // Packets that arrived before there was an event would otherwise wait without a signal.
        if (!file.interrupts.empty())
            SetEvent(event);
        return TRUE;
    }
    if (code == Win32::kIoctlReadInterruptPacket) {
        if (!out || outSize < Win32::kInterruptPacketSize)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // The queue is looked at before the device, so packets received before a removal can still
        // be read; only then does the request report the device as gone.
        if (file.interrupts.empty()) {
            if (file.gone)
                return fail(ERROR_DEVICE_NOT_CONNECTED);
            return TRUE; // 0 bytes: the queue is empty
        }
        // Moved out first, because pop_front destroys the element.
        const std::vector<uint8_t> packet = std::move(file.interrupts.front());
        file.interrupts.pop_front();
        return give(packet.data(), Win32::kInterruptPacketSize);
    }
    if (code == Win32::kIoctlDriverName) {
        if (!out || outSize == 0)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // Copies the name without a terminator and cuts it to the buffer. The caller takes the
        // length from the returned count.
        return give(kDriverName, std::min<DWORD>(outSize, static_cast<DWORD>(std::strlen(kDriverName))));
    }
    if (file.gone)
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    // The index codes lie together, and this range test is what makes the subtraction further down
    // valid.
    if (code >= Win32::kIoctlManufacturerIndex && code <= Win32::kIoctlInterfaceIndex) {
        if (!out || outSize < 1)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        uint8_t index = 0;
        if (code == Win32::kIoctlInterfaceIndex) {
            const auto iface = ControlInterface(model.ConfigurationDescriptor());
            if (iface.empty())
                return fail(ERROR_GEN_FAILURE);
            // Byte 8 of the interface descriptor is its string index; ControlInterface guarantees
            // that it is there.
            index = iface[8];
        } else {
            const auto descriptor = model.DeviceDescriptor();
            if (descriptor.size() < 18)
                return fail(ERROR_GEN_FAILURE);
            // Control codes of neighbouring functions are 4 apart. The first code of the range
            // gives byte 14, the next (+4) byte 15 and the one after (+8) byte 16: the
            // manufacturer, product and serial number strings.
            index = descriptor[14 + (code - Win32::kIoctlManufacturerIndex) / 4];
        }
        return give(&index, 1);
    }
    if (code == Win32::kIoctlInterfaceNumber) {
        if (!out || outSize < 2)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        const auto iface = ControlInterface(model.ConfigurationDescriptor());
        if (iface.empty())
            return fail(ERROR_GEN_FAILURE);
        // The number goes out as 16 bits, low byte first, so the second byte is 0.
        const uint8_t number[2] = {iface[2], 0};
        return give(number, 2);
    }
    if (code == Win32::kIoctlControlTransfer) {
        // The input is exactly one USB setup packet, low byte first in its 16-bit fields: 80 06 00
        // 01 00 00 12 00 has request 6, value 0x0100 and length 18.
        if (!in || inSize != 8)
            return fail(ERROR_INVALID_PARAMETER);
        const Lumo::Emulator::SSetup setup{in[0], in[1], static_cast<uint16_t>(in[2] | (in[3] << 8)),
                                           static_cast<uint16_t>(in[4] | (in[5] << 8)),
                                           static_cast<uint16_t>(in[6] | (in[7] << 8))};
        const bool deviceToHost = (setup.bmRequestType & 0x80) != 0;
        // A request without a data stage, or one going to the device, needs no output buffer.
        if (deviceToHost && setup.wLength > 0 && (!out || outSize == 0))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> data;
        switch (model.Control(file.address, setup, {}, data)) {
        case EUsbStatus::Ok: {
            if (!deviceToHost)
                return TRUE;
            // The smallest of what came, what was asked for and what fits: 18 bytes received with
            // wLength 64 and a buffer of 9 give 9.
            const DWORD n = static_cast<DWORD>(std::min<size_t>({data.size(), setup.wLength, outSize}));
            return n > 0 ? give(data.data(), n) : TRUE;
        }
        case EUsbStatus::Gone:
            // Remembered, so later requests on this handle fail without asking the device again.
            file.gone = true;
            return fail(ERROR_DEVICE_NOT_CONNECTED);
        default:
            return fail(ERROR_GEN_FAILURE); // stalled
        }
    }
    return fail(ERROR_INVALID_FUNCTION);
}

// Queues the read and serves the queue straight away. TRUE means that data was there; otherwise
// the caller gets ERROR_IO_PENDING and the outcome through the OVERLAPPED. Refusals made before
// queuing leave the OVERLAPPED alone and post no packet.
BOOL CKernelDriverModel::ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped,
                                  DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = Find(handle);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Failing(ECall::ReadFile, error))
        return FALSE;
    if (IsWinUsb(*file)) {
        error = ERROR_INVALID_FUNCTION;
        return FALSE;
    }
    if (!file->overlapped || !overlapped || !file->port) {
        error = ERROR_INVALID_PARAMETER; // the bulk pipes are the port's, overlapped
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    // Set before the read is queued, since ServeReads may store the final status before it
    // returns.
    overlapped->Internal = static_cast<ULONG_PTR>(kStatusPending);
    overlapped->InternalHigh = 0;
    file->reads.push_back({overlapped, static_cast<uint8_t*>(buffer), size});
    ServeReads(*file);
    // Finished at once: TRUE, and the packet is queued all the same.
    if (static_cast<LONG>(overlapped->Internal) == kStatusSuccess) {
        if (done)
            *done = static_cast<DWORD>(overlapped->InternalHigh);
        return TRUE;
    }
    // A read that failed inside ServeReads comes here too. It is reported as pending, and the
    // caller finds the failure in the packet or through GetOverlappedResult.
    error = ERROR_IO_PENDING;
    return FALSE;
}

// Offers the data to the device once, during the call. A write that is not taken then is held, and
// it ends when it is cancelled, when the handle is closed or when the device is detached.
BOOL CKernelDriverModel::WriteFile(HANDLE handle, const void* data, DWORD size, DWORD* done, OVERLAPPED* overlapped,
                                   DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = Find(handle);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Failing(ECall::WriteFile, error))
        return FALSE;
    if (IsWinUsb(*file)) {
        error = ERROR_INVALID_FUNCTION;
        return FALSE;
    }
    if (!file->overlapped || !overlapped || !file->port) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    overlapped->Internal = static_cast<ULONG_PTR>(kStatusPending);
    // The driver ends a transfer that fills its last packet with a
    // zero-length one, so that the device sees where it ends.
    const bool zeroPacket = size > 0 && size % Lumo::Emulator::kBulkPacketSize == 0;
    auto& model = *m_devices[static_cast<size_t>(file->device)].model;
    // The flag zeroPacket is true for exactly two full packets and false for two packets and a
    // byte, whose short end already marks the end. A write of size 0 gets no extra packet.
    switch (model.BulkOut(file->address, {static_cast<const uint8_t*>(data), size}, zeroPacket)) {
    case EUsbStatus::Ok:
        Complete(*file, overlapped, kStatusSuccess, size);
        if (done)
            *done = size;
        return TRUE;
    // The entry is queued with a null buffer: it only keeps the OVERLAPPED to be finished later,
    // and its data is not needed again.
    case EUsbStatus::NothingYet:
        // The device NAKs: the driver holds the request, with no timeout of
        // its own, until it is cancelled or the device leaves.
        file->writes.push_back({overlapped, nullptr, size});
        error = ERROR_IO_PENDING;
        return FALSE;
    // Refused directly, without Complete, so no packet follows and the caller must not wait for
    // one.
    case EUsbStatus::Gone:
        file->gone = true;
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    // The failure travels by the OVERLAPPED and its packet, already posted here, while the call
    // itself reports the request as pending.
    default:
        Complete(*file, overlapped, kStatusUnsuccessful, 0);
        error = ERROR_IO_PENDING;
        return FALSE;
    }
}

// Needs only the OVERLAPPED, where Complete and FinishLate leave status and length.
BOOL CKernelDriverModel::GetOverlappedResult(OVERLAPPED* overlapped, DWORD* done, BOOL wait, DWORD& error)
{
    std::unique_lock lock(m_mutex);
    if (static_cast<LONG>(overlapped->Internal) == kStatusPending) {
        if (!wait) {
            error = ERROR_IO_INCOMPLETE;
            return FALSE;
        }
        // The wait gives up m_mutex, without which no other thread could finish the request. The
        // test is repeated at each wake-up, because the condition is shared by all requests.
        m_completed.wait(lock, [overlapped] { return static_cast<LONG>(overlapped->Internal) != kStatusPending; });
    }
    // The length is handed over for a failed request as well, where the completions in this model
    // store 0.
    if (done)
        *done = static_cast<DWORD>(overlapped->InternalHigh);
    error = ErrorOfStatus(static_cast<LONG>(overlapped->Internal));
    return error == ERROR_SUCCESS;
}

// With no OVERLAPPED it cancels all that the handle has out, otherwise the one request that
// matches. Success means that the cancellation was accepted; with a delay set, the request itself
// ends later.
BOOL CKernelDriverModel::CancelIoEx(HANDLE handle, OVERLAPPED* overlapped, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = Find(handle);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!overlapped) {
        if (file->reads.empty() && file->interruptReads.empty() && file->writes.empty()) {
            error = ERROR_NOT_FOUND;
            return FALSE;
        }
        CancelAll(*file);
        return TRUE;
    }
    // That one request only.
    for (auto* queue : {&file->reads, &file->interruptReads, &file->writes}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (it->overlapped == overlapped) {
                // Taken out before Cancel, so nothing else can finish it as well. The erase
                // invalidates the iterator, which is why the parameter is used afterwards and the
                // search ends here.
                queue->erase(it);
                Cancel(*file, overlapped);
                return TRUE;
            }
        }
    }
    // The usual answer when the request finished just before. One that was already cancelled and
    // waits in m_late is no longer in a queue and gives the same.
    error = ERROR_NOT_FOUND;
    return FALSE;
}

HANDLE CKernelDriverModel::CreateIoCompletionPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD threads,
                                                  DWORD& error)
{
    {
        std::lock_guard lock(m_mutex);
        // For a handle of the model, joining a port only means remembering the port and key for
        // Complete.
        if (SFile* file = Find(handle)) {
            if (Failing(ECall::Associate, error))
                return nullptr;
            // A handle joins one port, once.
            if (!port || file->completionPort || !file->overlapped) {
                error = ERROR_INVALID_PARAMETER;
                return nullptr;
            }
            file->completionPort = port;
            file->key = key;
            return port;
        }
    }
    // New ports and foreign handles go to Windows. The port is therefore a real one, and
    // PostQueuedCompletionStatus can post the model's packets to it.
    HANDLE made = ::CreateIoCompletionPort(handle, port, key, threads);
    if (!made)
        error = GetLastError();
    return made;
}

HDEVNOTIFY CKernelDriverModel::RegisterNotification(HANDLE window, const void* filter, DWORD flags, DWORD& error)
{
    const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    // Only windows that ask for device interfaces are accepted. The size is checked before the
    // class GUID is read from the filter.
    if (!window || !f || flags != DEVICE_NOTIFY_WINDOW_HANDLE || f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        f->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    const auto n = reinterpret_cast<HDEVNOTIFY>(m_nextObject += 4);
    // The window and class are copied, so the filter may go as soon as the call returns.
    m_notifications.emplace(n, std::make_pair(static_cast<HWND>(window), f->dbcc_classguid));
    return n;
}

// Later messages skip the window. A SendDeviceChange already under way has its own copy of the
// list and may still reach it.
BOOL CKernelDriverModel::UnregisterNotification(HDEVNOTIFY notification, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    if (m_notifications.erase(notification) == 0) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

// --- WinUSB -------------------------------------------------------------------------

BOOL CKernelDriverModel::WinUsbInitialize(HANDLE handle, WINUSB_INTERFACE_HANDLE* usb, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = Find(handle);
    if (!file || !usb) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Failing(ECall::WinUsbInitialize, error))
        return FALSE;
    // The driver is checked before the state of the handle, so a handle of the other driver gets
    // ERROR_INVALID_FUNCTION however it was opened.
    if (!IsWinUsb(*file)) {
        error = ERROR_INVALID_FUNCTION; // another driver: WinUSB's requests are unknown to it
        return FALSE;
    }
    // WinUSB needs a handle opened for overlapped I/O, and a second initialisation before
    // WinUsbFree is refused.
    if (!file->overlapped || file->winUsb) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    auto& model = *m_devices[static_cast<size_t>(file->device)].model;
    const auto iface = ControlInterface(model.ConfigurationDescriptor());
    // Here the claim is made for WinUSB devices; CreateFile left it out. A claim that fails leaves
    // the file as it was, so the caller may try again on the same handle.
    switch (model.ClaimInterface(file->address, iface.empty() ? 0 : iface[2])) {
    case EUsbStatus::Ok:
        break;
    case EUsbStatus::Busy: // another program has it
        error = ERROR_ACCESS_DENIED;
        return FALSE;
    case EUsbStatus::Gone:
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    default:
        error = ERROR_GEN_FAILURE;
        return FALSE;
    }
    // Set only once the claim is held. The first flag makes FindWinUsb accept the handle; the
    // second tells CloseHandle that there is a claim to give back.
    file->winUsb = true;
    file->port = true;
    *usb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(reinterpret_cast<uintptr_t>(handle) | 1);
    return TRUE;
}

// Gives back the claim but leaves the file handle open, so it has to be closed separately and may
// be initialised again.
BOOL CKernelDriverModel::WinUsbFree(WINUSB_INTERFACE_HANDLE usb, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!file->gone) {
        auto& model = *m_devices[static_cast<size_t>(file->device)].model;
        const auto iface = ControlInterface(model.ConfigurationDescriptor());
        model.ReleaseInterface(file->address, iface.empty() ? 0 : iface[2]);
    }
    // With both flags cleared, CloseHandle does not release the interface a second time.
    file->winUsb = false;
    file->port = false;
    return TRUE;
}

BOOL CKernelDriverModel::QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate,
                                                USB_INTERFACE_DESCRIPTOR* out, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file || !out) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const auto iface = ControlInterface(m_devices[static_cast<size_t>(file->device)].model->ConfigurationDescriptor());
    // Only alternate setting 0 exists here. The size test keeps the copy within the descriptor
    // when no interface was found.
    if (alternate != 0 || iface.size() < sizeof *out) {
        error = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    std::memcpy(out, iface.data(), sizeof *out);
    return TRUE;
}

// The caller counts the index up until ERROR_NO_MORE_ITEMS. The pipe id it gets is what ReadPipe
// and WritePipe expect.
BOOL CKernelDriverModel::QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, UCHAR index,
                                   WINUSB_PIPE_INFORMATION* out, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file || !out) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const auto endpoints = Endpoints(m_devices[static_cast<size_t>(file->device)].model->ConfigurationDescriptor());
    if (alternate != 0 || index >= endpoints.size()) {
        error = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    const auto& e = endpoints[index];
    // The low two bits hold the transfer type, 2 for bulk and 3 for interrupt. The id keeps the
    // direction in bit 7, so 0x81 is IN endpoint 1, and packet size bytes 00 02 give 512.
    out->PipeType = static_cast<USBD_PIPE_TYPE>(e[3] & 0x03);
    out->PipeId = e[2];
    out->MaximumPacketSize = static_cast<USHORT>(e[4] | (e[5] << 8));
    out->Interval = e[6];
    return TRUE;
}

BOOL CKernelDriverModel::SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG size,
                                       const void* value, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file || !value || size == 0) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // This is the one policy with an effect; others are accepted and have no influence on the
    // transfers.
    if (policy == SHORT_PACKET_TERMINATE) {
        // An OUT pipe's policy, one byte.
        if ((pipe & 0x80) != 0 || size != 1) {
            error = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        // Kept once per file and not per pipe; WritePipe reads it at each write.
        file->shortPacketTerminate = *static_cast<const UCHAR*>(value) != 0;
    }
    return TRUE;
}

// Does for WinUSB what ReadFile does for the other driver, with the pipe's type choosing between
// the bulk and the interrupt queue.
BOOL CKernelDriverModel::ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, uint8_t* buffer, ULONG size,
                                  OVERLAPPED* overlapped, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Failing(ECall::ReadFile, error))
        return FALSE;
    if (!overlapped) {
        error = ERROR_INVALID_PARAMETER; // this model serves overlapped reads only
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    const auto endpoints = Endpoints(m_devices[static_cast<size_t>(file->device)].model->ConfigurationDescriptor());
    // Byte 2 is the endpoint address with its direction bit, so the pipe has to be named exactly
    // as QueryPipe reports it. Bit 7 must be set, as only IN pipes can be read.
    const auto e = std::find_if(endpoints.begin(), endpoints.end(), [pipe](const auto& d) { return d[2] == pipe; });
    if (e == endpoints.end() || (pipe & 0x80) == 0) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    overlapped->Internal = static_cast<ULONG_PTR>(kStatusPending);
    overlapped->InternalHigh = 0;
    // Interrupt reads have a queue of their own, so one waiting for a packet does not hold up the
    // bulk reads.
    const bool interrupt = ((*e)[3] & 0x03) == 3;
    (interrupt ? file->interruptReads : file->reads).push_back({overlapped, buffer, size});
    if (interrupt)
        ServeInterruptReads(*file);
    else
        ServeReads(*file);
    if (static_cast<LONG>(overlapped->Internal) == kStatusSuccess)
        return TRUE;
    // As in ReadFile, this also covers a read that has already failed; its status is in the
    // OVERLAPPED.
    error = ERROR_IO_PENDING;
    return FALSE;
}

// The WinUSB counterpart of WriteFile, with the same outcomes; it differs in when a zero-length
// packet is added.
BOOL CKernelDriverModel::WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, const uint8_t* data, ULONG size,
                                   OVERLAPPED* overlapped, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (Failing(ECall::WriteFile, error))
        return FALSE;
    // Bit 7 set means an IN pipe, which cannot be written.
    if (!overlapped || (pipe & 0x80) != 0) {
        error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    overlapped->Internal = static_cast<ULONG_PTR>(kStatusPending);
    // WinUSB adds the zero-length packet only under SHORT_PACKET_TERMINATE.
    const bool zeroPacket = file->shortPacketTerminate && size > 0 && size % Lumo::Emulator::kBulkPacketSize == 0;
    auto& model = *m_devices[static_cast<size_t>(file->device)].model;
    switch (model.BulkOut(file->address, {data, size}, zeroPacket)) {
    case EUsbStatus::Ok:
        Complete(*file, overlapped, kStatusSuccess, size);
        return TRUE;
    // Only the OVERLAPPED matters in the queue entry, so its buffer is null, as in WriteFile.
    case EUsbStatus::NothingYet:
        // The device NAKs: WinUSB retries until the pipe's transfer timeout,
        // which is infinite unless set, or a cancel.
        file->writes.push_back({overlapped, nullptr, size});
        error = ERROR_IO_PENDING;
        return FALSE;
    case EUsbStatus::Gone:
        file->gone = true;
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    default:
        Complete(*file, overlapped, kStatusUnsuccessful, 0);
        error = ERROR_IO_PENDING;
        return FALSE;
    }
}

// Runs the request to its end within the call, so there is no pending state and no packet to wait
// for.
BOOL CKernelDriverModel::ControlTransfer(WINUSB_INTERFACE_HANDLE usb, const WINUSB_SETUP_PACKET& setup, uint8_t* buffer,
                                         ULONG size, ULONG* done, OVERLAPPED* overlapped, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (overlapped) {
        error = ERROR_INVALID_PARAMETER; // served without one only
        return FALSE;
    }
    // Cleared early, so the failures below report 0 bytes and so does a request that sends nothing
    // back.
    if (done)
        *done = 0;
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    const bool deviceToHost = (setup.RequestType & 0x80) != 0;
    if (deviceToHost && setup.Length > 0 && (!buffer || size == 0)) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    const Lumo::Emulator::SSetup s{setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length};
    std::vector<uint8_t> data;
    switch (m_devices[static_cast<size_t>(file->device)].model->Control(file->address, s, {}, data)) {
    case EUsbStatus::Ok: {
        if (!deviceToHost)
            return TRUE;
        // The copy is bounded by the data received, the length in the setup packet and the
        // caller's buffer, whichever is smallest.
        const ULONG n = static_cast<ULONG>(std::min<size_t>({data.size(), setup.Length, size}));
        if (n > 0)
            std::memcpy(buffer, data.data(), n);
        if (done)
            *done = n;
        return TRUE;
    }
    case EUsbStatus::Gone:
        file->gone = true;
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    default:
        error = ERROR_GEN_FAILURE; // stalled
        return FALSE;
    }
}

BOOL CKernelDriverModel::ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, DWORD& error)
{
    std::lock_guard lock(m_mutex);
    SFile* file = FindWinUsb(usb);
    if (!file) {
        error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (file->gone) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    }
    // The host's side of the pipe reset, and CLEAR_FEATURE(ENDPOINT_HALT)
    // sent to the endpoint.
    std::vector<uint8_t> none;
    // For pipe 0x81 this is the setup packet 02 01 00 00 81 00 00 00: a standard request to an
    // endpoint, with the endpoint's address as the index.
    const Lumo::Emulator::SSetup clear{0x02, 1, 0, pipe, 0};
    if (m_devices[static_cast<size_t>(file->device)].model->Control(file->address, clear, {}, none) != EUsbStatus::Ok) {
        error = ERROR_GEN_FAILURE;
        return FALSE;
    }
    // Reads left in the queue when the pipe halted are tried again now; without this they would
    // wait for the next read or ready signal.
    ServeReads(*file);
    return TRUE;
}

// --- the devices' side ------------------------------------------------------------

void CKernelDriverModel::OnDetached(int device, uint8_t oldAddress)
{
    std::string path;
    int interfaceClass = 0;
    {
        std::lock_guard lock(m_mutex);
        SDevice& d = m_devices[static_cast<size_t>(device)];
        // Copied before it is cleared, because the removal message sent further down has to name
        // the interface that went away.
        path = d.path;
        interfaceClass = d.interfaceClass;
        d.path.clear();
        // Surprise removal: what the handles have out fails, the standing
        // interrupt transfer too (its event is set so that the queue is
        // looked at and found dead).
        for (auto& [handle, file] : m_files) {
            // The old address picks out the handles of the attachment that ended. Handles already
            // marked as gone are passed over.
            if (file.device != device || file.address != oldAddress || file.gone)
                continue;
            file.gone = true;
            for (auto* queue : {&file.reads, &file.interruptReads, &file.writes}) {
                while (!queue->empty()) {
                    Complete(file, queue->front().overlapped, kStatusDeviceNotConnected, 0);
                    queue->pop_front();
                }
            }
            // A client that waits on the event would otherwise sleep on. Once awake, it reads the
            // remaining packets and then gets ERROR_DEVICE_NOT_CONNECTED.
            if (file.event)
                SetEvent(file.event);
        }
    }
    // Sent after the lock is released, because a window procedure may call back into the API,
    // which takes m_mutex. By then the handles are marked and their queued requests have ended.
    if (!path.empty() && interfaceClass != kNoInterfaceClass)
        SendDeviceChange(interfaceClass, path, DBT_DEVICEREMOVECOMPLETE);
}

void CKernelDriverModel::OnAttached(int device)
{
    std::string path;
    int interfaceClass = 0;
    {
        std::lock_guard lock(m_mutex);
        SDevice& d = m_devices[static_cast<size_t>(device)];
        // Built anew each time, since a device may come back with another vendor or product
        // number. Handles from before stay gone.
        path = d.path = PathOf(device);
        interfaceClass = d.interfaceClass;
    }
    if (interfaceClass != kNoInterfaceClass)
        SendDeviceChange(interfaceClass, path, DBT_DEVICEARRIVAL);
}

// Gives new frames to the reads that wait for them. A file without queued reads is left at once,
// and the frame stays in the device.
void CKernelDriverModel::OnBulkInReady(int device)
{
    std::lock_guard lock(m_mutex);
    for (auto& [handle, file] : m_files)
        if (file.device == device && !file.gone)
            ServeReads(file);
}

void CKernelDriverModel::OnInterruptReady(int device)
{
    std::lock_guard lock(m_mutex);
    // Files whose device has gone are not filtered out here; PullInterrupts and
    // ServeInterruptReads test for that themselves.
    for (auto& [handle, file] : m_files)
        if (file.device == device)
            PullInterrupts(file);
}

// Must be called without m_mutex, which it takes itself, and not with kNoInterfaceClass, as the
// class is used as an index; the callers see to both.
void CKernelDriverModel::SendDeviceChange(int interfaceClass, const std::string& path, WPARAM kind)
{
    // The windows are gathered under the lock and messaged after it, so a handler can register or
    // unregister without a deadlock.
    std::vector<HWND> windows;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [n, registration] : m_notifications)
            if (IsEqualGUID(registration.second, Win32::kInterfaceClassGuids[interfaceClass]))
                windows.push_back(registration.first);
    }
    // As the system does: sent, with the interface's name, to every window
    // registered for the class.
    std::vector<uint8_t> message(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1, 0);
    auto* iface = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(message.data());
    // The size covers the header, the path and its terminator, as the name at the end of the
    // structure has variable length.
    iface->dbcc_size = static_cast<DWORD>(message.size());
    iface->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    iface->dbcc_classguid = Win32::kInterfaceClassGuids[interfaceClass];
    std::memcpy(iface->dbcc_name, path.c_str(), path.size() + 1);
    for (HWND window : windows) {
        DWORD_PTR result = 0;
        // The call returns when the window has handled the message, so the buffer can be a local
        // one. A window that does not answer costs at most 5 seconds, and one known to hang is
        // given up early.
        SendMessageTimeoutA(window, WM_DEVICECHANGE, kind, reinterpret_cast<LPARAM>(message.data()),
                            SMTO_ABORTIFHUNG, 5000, &result);
    }
}

// --- trampolines --------------------------------------------------------------------

namespace {

// Sets the thread's last error as the final step, when the model's method has returned and
// released its lock, so that nothing in between can change it. With ERROR_SUCCESS the last error
// is left as it was.
template <typename T>
T Answer(T result, DWORD error)
{
    if (error != ERROR_SUCCESS)
        SetLastError(error);
    return result;
}

} // namespace

// The pattern for the functions below: start with error 0, let the live model do the work, and
// pass result and error through Answer. The model has to exist for as long as the table is used.
// Parameters without a name have no effect.
HDEVINFO WINAPI CKernelDriverModel::ApiGetClassDevs(const GUID* guid, PCSTR, HWND, DWORD flags)
{
    DWORD e = 0;
    const auto r = s_model->GetClassDevs(guid, flags, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiEnumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                                     PSP_DEVICE_INTERFACE_DATA data)
{
    DWORD e = 0;
    const auto r = s_model->EnumInterfaces(set, guid, index, data, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                      PDWORD required, PSP_DEVINFO_DATA device)
{
    DWORD e = 0;
    const auto r = s_model->InterfaceDetail(set, data, detail, size, required, device, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                                       PDWORD type, PBYTE buffer, DWORD size, PDWORD required)
{
    DWORD e = 0;
    const auto r = s_model->RegistryProperty(set, device, property, type, buffer, size, required, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiDestroyList(HDEVINFO set)
{
    DWORD e = 0;
    const auto r = s_model->DestroyList(set, e);
    return Answer(r, e);
}

// Security attributes and the template handle play no part in opening a device here and are
// dropped.
HANDLE WINAPI CKernelDriverModel::ApiCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                                DWORD disposition, DWORD flags, HANDLE)
{
    DWORD e = 0;
    const auto r = s_model->CreateFile(path, access, share, disposition, flags, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiCloseHandle(HANDLE handle)
{
    DWORD e = 0;
    const auto r = s_model->CloseHandle(handle, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                                      DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->DeviceIoControl(handle, code, in, inSize, out, outSize, returned, overlapped, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD done,
                                               LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->ReadFile(handle, buffer, size, done, overlapped, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiWriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD done,
                                                LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->WriteFile(handle, data, size, done, overlapped, e);
    return Answer(r, e);
}

// The handle is not used, so a result can still be fetched after the file was closed.
WINBOOL WINAPI CKernelDriverModel::ApiGetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD done, WINBOOL wait)
{
    DWORD e = 0;
    const auto r = s_model->GetOverlappedResult(overlapped, done, wait, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiCancelIoEx(HANDLE handle, LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->CancelIoEx(handle, overlapped, e);
    return Answer(r, e);
}

HANDLE WINAPI CKernelDriverModel::ApiCreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads)
{
    DWORD e = 0;
    const auto r = s_model->CreateIoCompletionPort(file, port, key, threads, e);
    return Answer(r, e);
}

// Gives the same answer for any process handle. The lock is the one SetWow64 writes under.
WINBOOL WINAPI CKernelDriverModel::ApiIsWow64Process(HANDLE, PBOOL wow64)
{
    std::lock_guard lock(s_model->m_mutex);
    *wow64 = s_model->m_wow64 ? TRUE : FALSE;
    return TRUE;
}

HDEVNOTIFY WINAPI CKernelDriverModel::ApiRegisterNotification(HANDLE window, LPVOID filter, DWORD flags)
{
    DWORD e = 0;
    const auto r = s_model->RegisterNotification(window, filter, flags, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiUnregisterNotification(HDEVNOTIFY notification)
{
    DWORD e = 0;
    const auto r = s_model->UnregisterNotification(notification, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiWinUsbInitialize(HANDLE handle, PWINUSB_INTERFACE_HANDLE usb)
{
    DWORD e = 0;
    const auto r = s_model->WinUsbInitialize(handle, usb, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiWinUsbFree(WINUSB_INTERFACE_HANDLE usb)
{
    DWORD e = 0;
    const auto r = s_model->WinUsbFree(usb, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiQueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate,
                                                             PUSB_INTERFACE_DESCRIPTOR out)
{
    DWORD e = 0;
    const auto r = s_model->QueryInterfaceSettings(usb, alternate, out, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiQueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, UCHAR index,
                                                PWINUSB_PIPE_INFORMATION out)
{
    DWORD e = 0;
    const auto r = s_model->QueryPipe(usb, alternate, index, out, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiSetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG size,
                                                    PVOID value)
{
    DWORD e = 0;
    const auto r = s_model->SetPipePolicy(usb, pipe, policy, size, value, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR buffer, ULONG size,
                                               PULONG done, LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->ReadPipe(usb, pipe, buffer, size, overlapped, e);
    // ReadPipe has no count parameter. On success Complete has already put the length into the
    // OVERLAPPED, so it is taken from there; a pending read leaves the count alone.
    if (r && done && overlapped)
        *done = static_cast<ULONG>(overlapped->InternalHigh);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiWritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR data, ULONG size,
                                                PULONG done, LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->WritePipe(usb, pipe, data, size, overlapped, e);
    // A successful write is complete, as the model finishes it with its full size, so the count is
    // simply that size.
    if (r && done)
        *done = size;
    return Answer(r, e);
}

// The setup packet comes by value, as WinUSB declares it, and is handed on by reference for the
// length of the call.
WINBOOL WINAPI CKernelDriverModel::ApiControlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup,
                                                      PUCHAR buffer, ULONG size, PULONG done, LPOVERLAPPED overlapped)
{
    DWORD e = 0;
    const auto r = s_model->ControlTransfer(usb, setup, buffer, size, done, overlapped, e);
    return Answer(r, e);
}

WINBOOL WINAPI CKernelDriverModel::ApiResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe)
{
    DWORD e = 0;
    const auto r = s_model->ResetPipe(usb, pipe, e);
    return Answer(r, e);
}

} // namespace LumoTest
