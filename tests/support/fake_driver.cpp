/*
 * Plays a USB back end from memory. Plug stores a device's tables under its path, Open issues a
 * numbered handle that refers back to that path, and the other handle calls look up the handle
 * first and then the device's current state. SubmitRead and SubmitWrite either queue a completion
 * at once or mark the handle pending until a scripting call, Cancel or Close ends the transfer.
 * Complete puts each result on one queue, which WaitCompletion drains. One mutex guards devices,
 * handles and queue; the listener is called with it released.
 */
#include "support/fake_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace LumoTest {

using Drv::EOpenStatus;
using Drv::ETransfer;
using Drv::Handle;

namespace {

// Low byte first, as USB sends its fields: 110 (0x006E) becomes 6E 00.
std::vector<uint8_t> Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

} // namespace

std::vector<uint8_t> StringDescriptor(const std::string& text)
{
    // The length byte counts the two header bytes plus two per character: "SN0042" gives 2 + 12 =
    // 14. It must fit in one byte, so the text may have at most 126 characters. The 3 is the
    // string descriptor type.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

SFakeDevice Instrument(uint16_t productId, uint16_t osVersion, uint16_t osBuild, uint32_t maxMessage,
                       const std::string& productName)
{
    SFakeDevice d;
    // These indices must agree with the low byte of the 0x03xx keys below, where the matching
    // texts are stored: Product is 2, so its text answers wValue 0x0302.
    d.stringIndex = {{Drv::EStringIndex::Manufacturer, 1},
                     {Drv::EStringIndex::Product, 2},
                     {Drv::EStringIndex::Serial, 3},
                     {Drv::EStringIndex::Interface, 4}};
    d.interfaceNumber = 0;
    // The standard 18-byte device descriptor. The product id sits at offsets 10 and 11, low byte
    // first, so 12 is stored as 0C 00; the 1, 2, 3 near the end repeat the string indices above.
    d.control[{0x80, 6, 0x0100}] = {18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, 0x5F, 0x2B,
                                    static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8),
                                    0x00, 0x01, 1,    2,    3,    1};
    d.control[{0x80, 6, 0x0301}] = StringDescriptor("Tessel Sonics");
    d.control[{0x80, 6, 0x0302}] = StringDescriptor(productName);
    d.control[{0x80, 6, 0x0303}] = StringDescriptor("SN0042");
    d.control[{0x80, 6, 0x0304}] = StringDescriptor("Control");
    d.control[{0xC1, 9, 0}] = Le16(0);
    // The zero fill ends the text, since the copy takes just its 12 characters and no terminator.
    std::vector<uint8_t> text(255, 0);
    std::memcpy(text.data(), "Lumo control", 12);
    d.control[{0xC1, 6, 0}] = text;
    // Four bytes, low byte first: 4118 (0x1016) becomes 16 10 00 00.
    d.control[{0xC0, 8, 0}] = {static_cast<uint8_t>(maxMessage), static_cast<uint8_t>(maxMessage >> 8),
                               static_cast<uint8_t>(maxMessage >> 16), static_cast<uint8_t>(maxMessage >> 24)};
    d.control[{0xC0, 4, 0}] = Le16(osVersion);
    d.control[{0xC0, 5, 0}] = Le16(osBuild);
    d.control[{0xC0, 2, 0}] = Le16(0);
    d.control[{0xC0, 3, 0}] = Le16(0);
    d.control[{0xC0, 1, 0}] = Le16(0x0102);
    d.control[{0xC0, 0, 0}] = Le16(0x0304);
    return d;
}

// --- scripting -------------------------------------------------------------------

void CFakeDriver::Plug(const std::string& path, const SFakeDevice& device, bool notify)
{
    {
        // The lock must end before DeviceChange: that call waits for the listener to return, and a
        // listener that enumerates devices on the way would wait for this mutex for ever.
        std::lock_guard lock(m_mutex);
        SState& s = m_devices[path];
        s.device = device;
        s.present = true;
        // Plugging a known path again moves it to the end of the order instead of listing it
        // twice. Its counters, logs and interrupt queue carry on from before.
        m_order.erase(std::remove(m_order.begin(), m_order.end(), path), m_order.end());
        m_order.push_back(path);
    }
    if (notify)
        DeviceChange();
}

void CFakeDriver::Unplug(const std::string& path, bool notify)
{
    {
        std::lock_guard lock(m_mutex);
        // The path stays in m_order; Enumerate leaves it out because present is false. The open
        // handles also stay in the map, marked gone, until Close erases them.
        m_devices[path].present = false;
        for (auto& [handle, h] : m_handles) {
            // A handle gone since an earlier unplug is left alone, so plugging the path in and out
            // again does not touch it a second time.
            if (h.path != path || h.gone)
                continue;
            h.gone = true;
            if (h.readPending) {
                h.readPending = false;
                Complete(h, ETransfer::Read, 0, ENODEV);
            }
            if (h.forPort)
                m_devices[path].interrupts->Signal();
        }
    }
    if (notify)
        DeviceChange();
}

void CFakeDriver::NotifyFromThread(bool power, Drv::EPowerEvent event)
{
    // The join makes the call synchronous: when it returns, the listener has handled the event,
    // yet it ran on a thread other than the caller's. The caller must not hold m_mutex here.
    std::thread backend([this, power, event] {
        if (power)
            m_listener.PowerEvent(event);
        else
            m_listener.DeviceChange();
    });
    backend.join();
}

// Suspend only fills the parameter; with power false the event is not passed on.
void CFakeDriver::DeviceChange() { NotifyFromThread(false, Drv::EPowerEvent::Suspend); }
void CFakeDriver::Power(Drv::EPowerEvent event) { NotifyFromThread(true, event); }

void CFakeDriver::SetEnumerateError(int interfaceClass, int32_t error)
{
    std::lock_guard lock(m_mutex);
    // An error of 0 makes Enumerate succeed again for this class.
    m_enumerateErrors[interfaceClass] = error;
}

void CFakeDriver::SetDevice(const std::string& path, const SFakeDevice& device)
{
    std::lock_guard lock(m_mutex);
    // Only the tables change. Handles already open see the new ones at their next call, because
    // they look the device up by path.
    m_devices[path].device = device;
}

CFakeDriver::SHandle* CFakeDriver::PortHandle(const std::string& path)
{
    // The map is ordered by handle number, so with several port handles on one path the oldest
    // wins. One marked gone still counts until it is closed.
    for (auto& [handle, h] : m_handles) {
        if (h.path == path && h.forPort)
            return &h;
    }
    return nullptr;
}

bool CFakeDriver::ReadPending(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    const SHandle* h = PortHandle(path);
    return h && h->readPending;
}

bool CFakeDriver::CompleteRead(const std::string& path, const std::vector<uint8_t>& bytes, int32_t error)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = PortHandle(path);
    if (!h || !h->readPending)
        return false;
    // Cut to what the reader asked for: 100 bytes for a 64-byte read copy 64, and the completion
    // reports 64. The reader's buffer must stay valid until then, as only its pointer was kept.
    const size_t n = std::min<size_t>(bytes.size(), h->readSize);
    if (n > 0)
        std::memcpy(h->readBuffer, bytes.data(), n);
    h->readPending = false;
    Complete(*h, ETransfer::Read, static_cast<uint32_t>(n), error);
    return true;
}

bool CFakeDriver::CompleteStray(const std::string& path, ETransfer transfer)
{
    std::lock_guard lock(m_mutex);
    const SHandle* h = PortHandle(path);
    // Key 0 is what a handle has before Associate. The pending flags are not touched, so a real
    // outstanding transfer can still complete afterwards.
    if (!h || h->key == 0)
        return false;
    Complete(*h, transfer, 0, 0);
    return true;
}

void CFakeDriver::CompleteNextReadAtOnce(const std::string& path, const std::vector<uint8_t>& bytes, int32_t error)
{
    std::lock_guard lock(m_mutex);
    // There is one slot per path: a second call before the next read replaces the first. A read
    // already outstanding does not use it.
    m_devices[path].nextRead = std::make_pair(bytes, error);
}

void CFakeDriver::SetAutoCompleteWrites(bool automatic)
{
    std::lock_guard lock(m_mutex);
    // Applies to writes submitted from now on; one already pending still has to be completed or
    // cancelled.
    m_autoWrites = automatic;
}

bool CFakeDriver::WritePending(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    const SHandle* h = PortHandle(path);
    return h && h->writePending;
}

bool CFakeDriver::CompleteWrite(const std::string& path, int32_t error)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = PortHandle(path);
    if (!h || !h->writePending)
        return false;
    h->writePending = false;
    // A failed write reports 0 bytes, a successful one its full size.
    Complete(*h, ETransfer::Write, error == 0 ? h->writeSize : 0, error);
    return true;
}

std::vector<std::vector<uint8_t>> CFakeDriver::Written(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].written;
}

void CFakeDriver::QueueInterrupts(const std::string& path, size_t count, uint8_t first, uint32_t length)
{
    std::lock_guard lock(m_mutex);
    SState& s = m_devices[path];
    // Packet i is filled with the value first + i, so a test can tell the packets apart. The value
    // wraps at one byte: first 254 with count 3 gives 254, 255, 0.
    for (size_t i = 0; i < count; ++i)
        s.interrupts->Push(std::vector<uint8_t>(length, static_cast<uint8_t>(first + i)));
}

void CFakeDriver::SetInterruptError(const std::string& path, int32_t error)
{
    std::lock_guard lock(m_mutex);
    m_devices[path].interrupts->Stop(error, true);
}

size_t CFakeDriver::QueuedInterrupts(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].interrupts->Size();
}

std::vector<Drv::SSetupPacket> CFakeDriver::ControlLog(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].controls;
}

int CFakeDriver::EnumerateCalls()
{
    std::lock_guard lock(m_mutex);
    return m_enumerateCalls;
}

int CFakeDriver::Opens(const std::string& path, bool forPort)
{
    std::lock_guard lock(m_mutex);
    const SState& s = m_devices[path];
    return forPort ? s.portOpens : s.queryOpens;
}

int CFakeDriver::Closes(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].closes;
}

int CFakeDriver::Cancels(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].cancels;
}

int CFakeDriver::ReadHaltsCleared(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].readHaltsCleared;
}

int CFakeDriver::WriteHaltsCleared(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].writeHaltsCleared;
}

int CFakeDriver::OpenHandles(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // Counts query and port handles alike, including those marked gone but not yet closed.
    return static_cast<int>(std::count_if(m_handles.begin(), m_handles.end(),
                                          [&](const auto& entry) { return entry.second.path == path; }));
}

bool CFakeDriver::EventRegistered(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    const SHandle* h = PortHandle(path);
    return h && m_devices[path].interrupts->Registered();
}

int CFakeDriver::InterruptReads(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    return m_devices[path].interruptReads;
}

bool CFakeDriver::CompletionsTaken()
{
    std::lock_guard lock(m_mutex);
    // The completion thread comes back to WaitCompletion only once it has
    // handed over the completion it took last.
    return m_completions.empty() && m_completionWaiters > 0;
}

// --- IDriver -----------------------------------------------------------------------

CFakeDriver::SHandle* CFakeDriver::Find(Handle handle)
{
    // Null for a handle never issued or already closed, which the callers answer with EBADF.
    const auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : &it->second;
}

void CFakeDriver::Complete(const SHandle& h, ETransfer transfer, uint32_t bytes, int32_t error)
{
    // The key is copied into the completion, so the completion stays usable after Close has erased
    // the handle.
    Drv::SCompletion c;
    c.key = h.key;
    c.transfer = transfer;
    c.bytes = bytes;
    c.error = error;
    m_completions.push_back(c);
    m_ready.notify_all();
}

bool CFakeDriver::Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error)
{
    std::lock_guard lock(m_mutex);
    ++m_enumerateCalls;
    paths.clear();
    // An error stored as 0 counts as none. On failure paths is already empty, and the call has
    // been counted.
    if (const auto it = m_enumerateErrors.find(interfaceClass); it != m_enumerateErrors.end() && it->second) {
        error = it->second;
        return false;
    }
    // Walks m_order rather than the map, which would give the paths sorted by name instead of in
    // plug order.
    for (const std::string& path : m_order) {
        const SState& s = m_devices[path];
        if (s.present && s.device.interfaceClass == interfaceClass)
            paths.push_back(path);
    }
    return true;
}

Drv::SOpenResult CFakeDriver::Open(const std::string& path, bool forPort)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_devices.find(path);
    if (it == m_devices.end() || !it->second.present)
        return {EOpenStatus::Failed, ENODEV, Drv::kInvalidHandle, {}};
    // Refused opens are counted too, but an open of an absent device has already returned above
    // without being counted.
    SState& s = it->second;
    (forPort ? s.portOpens : s.queryOpens)++;
    const EOpenStatus status = forPort ? s.device.portOpen : s.device.queryOpen;
    if (status != EOpenStatus::Ok)
        return {status, s.device.openError, Drv::kInvalidHandle, s.device.holder};
    // Numbers are not reused after Close, so a stale handle gets EBADF instead of reaching a newer
    // one.
    const Handle handle = m_next++;
    SHandle& h = m_handles[handle];
    h.path = path;
    h.forPort = forPort;
    return {EOpenStatus::Ok, 0, handle, {}};
}

int32_t CFakeDriver::Close(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // Pending transfers are completed before the handle is erased, since Complete reads its key.
    // Without this, a waiter would never hear of a transfer it had submitted.
    if (h->readPending)
        Complete(*h, ETransfer::Read, 0, ECANCELED);
    if (h->writePending)
        Complete(*h, ETransfer::Write, 0, ECANCELED);
    m_devices[h->path].closes++;
    if (h->forPort)
        m_devices[h->path].interrupts->Detach();
    m_handles.erase(handle);
    return 0;
}

int32_t CFakeDriver::DriverName(Handle handle, std::string& name)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    const SFakeDevice& d = m_devices[h->path].device;
    if (d.driverNameError)
        return d.driverNameError;
    name = d.driverName;
    return 0;
}

int32_t CFakeDriver::StringIndex(Handle handle, Drv::EStringIndex which, uint8_t& index)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    const SFakeDevice& d = m_devices[h->path].device;
    const auto it = d.stringIndex.find(which);
    if (it == d.stringIndex.end())
        return EIO;
    index = it->second;
    return 0;
}

int32_t CFakeDriver::InterfaceNumber(Handle handle, uint16_t& number)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    const SFakeDevice& d = m_devices[h->path].device;
    if (!d.interfaceNumber)
        return EIO;
    number = *d.interfaceNumber;
    return 0;
}

int32_t CFakeDriver::Control(Handle handle, const Drv::SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h) {
        error = EBADF;
        return -1;
    }
    SState& s = m_devices[h->path];
    // Logged before the lookup, so requests that stall appear in ControlLog as well.
    s.controls.push_back(setup);
    const auto it = s.device.control.find({setup.bmRequestType, setup.bRequest, setup.wValue});
    if (it == s.device.control.end()) {
        error = EPIPE;
        return -1;
    }
    // Cut to wLength: a 255-byte answer to a request for 64 copies and returns 64.
    const size_t n = std::min<size_t>(it->second.size(), setup.wLength);
    if (n > 0)
        std::memcpy(data, it->second.data(), n);
    return static_cast<int32_t>(n);
}

int32_t CFakeDriver::Associate(Handle handle, uint32_t key)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // On a scripted error the key stays as it was, so a handle never associated remains at key 0.
    if (const int32_t e = m_devices[h->path].device.associateError)
        return e;
    h->key = key;
    h->associated = true;
    return 0;
}

int32_t CFakeDriver::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (h->gone)
        return ENODEV;
    // Tested before the one-shot answer, which therefore stays stored for a later read that is
    // accepted.
    if (const int32_t e = m_devices[h->path].device.submitReadError)
        return e;
    if (h->readPending)
        return EBUSY;
    SState& s = m_devices[h->path];
    if (s.nextRead) {
        // Copies the pair, because the reset on the next line destroys the stored one.
        const auto [bytes, error] = *s.nextRead;
        s.nextRead.reset();
        const size_t n = std::min<size_t>(bytes.size(), size);
        if (n > 0)
            std::memcpy(buffer, bytes.data(), n);
        // Even an immediate result travels through the queue: the call returns 0, the bytes are
        // reported by WaitCompletion, and the handle never becomes pending.
        Complete(*h, ETransfer::Read, static_cast<uint32_t>(n), error);
        return 0;
    }
    h->readPending = true;
    h->readBuffer = buffer;
    h->readSize = size;
    return 0;
}

int32_t CFakeDriver::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (h->gone)
        return ENODEV;
    SState& s = m_devices[h->path];
    if (const int32_t e = s.device.submitWriteError)
        return e;
    if (h->writePending)
        return EBUSY;
    // Recorded only once the write is accepted, so refused writes do not show in Written, while
    // writes that fail later do. The bytes are copied, so the log does not depend on the caller's
    // buffer.
    s.written.emplace_back(data, data + size);
    if (m_autoWrites) {
        Complete(*h, ETransfer::Write, size, 0);
    } else {
        h->writePending = true;
        h->writeSize = size;
    }
    return 0;
}

int32_t CFakeDriver::Cancel(Handle handle)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // Counts calls, not transfers: a Cancel with nothing pending adds one and still returns 0.
    m_devices[h->path].cancels++;
    if (h->readPending) {
        // Clearing the flag first matters for Close, which would otherwise complete the same
        // transfer a second time.
        h->readPending = false;
        Complete(*h, ETransfer::Read, 0, ECANCELED);
    }
    if (h->writePending) {
        h->writePending = false;
        Complete(*h, ETransfer::Write, 0, ECANCELED);
    }
    return 0;
}

bool CFakeDriver::WaitCompletion(Drv::SCompletion& out, int32_t& error)
{
    std::unique_lock lock(m_mutex);
    // The counter drops under the same lock hold that takes the completion. With a single waiting
    // thread, CompletionsTaken therefore cannot see an empty queue while that thread is still
    // delivering what it took.
    ++m_completionWaiters;
    m_ready.wait(lock, [this] { return m_wakes > 0 || !m_completions.empty(); });
    --m_completionWaiters;
    // Wakes go ahead of queued completions: with one wake and two completions waiting, the first
    // call returns the wake and the next two the completions in order.
    if (m_wakes > 0) {
        --m_wakes;
        out = Drv::SCompletion{};
        out.wake = true;
    } else {
        out = m_completions.front();
        m_completions.pop_front();
    }
    error = 0;
    return true;
}

void CFakeDriver::WakeCompletion()
{
    std::lock_guard lock(m_mutex);
    // Counted rather than flagged, so a wake made before anyone waits is kept, and two wakes end
    // two waits.
    ++m_wakes;
    m_ready.notify_all();
}

int32_t CFakeDriver::RegisterEvent(Handle handle, Drv::CDriverEvent* event)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (const int32_t e = m_devices[h->path].device.registerError)
        return e;
    return m_devices[h->path].interrupts->Register(event);
}

int32_t CFakeDriver::UnregisterEvent(Handle handle, Drv::CDriverEvent* event)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    // A scripted error returns before the queue is reached, so the event stays registered.
    if (const int32_t e = m_devices[h->path].device.unregisterError)
        return e;
    return m_devices[h->path].interrupts->Unregister(event);
}

int32_t CFakeDriver::ClearHalt(Handle handle, ETransfer endpoint)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h)
        return EBADF;
    if (h->gone)
        return ENODEV;
    // Only a transfer pending in the same direction blocks the clear; a pending write does not
    // stop a read halt from being cleared. No halt state is kept, just the count.
    if (endpoint == ETransfer::Read) {
        if (h->readPending)
            return EBUSY;
        m_devices[h->path].readHaltsCleared++;
    } else {
        if (h->writePending)
            return EBUSY;
        m_devices[h->path].writeHaltsCleared++;
    }
    return 0;
}

int32_t CFakeDriver::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    std::lock_guard lock(m_mutex);
    SHandle* h = Find(handle);
    if (!h) {
        error = EBADF;
        return -1;
    }
    SState& s = m_devices[h->path];
    // Counted before the read, so attempts that find no packet count too.
    ++s.interruptReads;
    return s.interrupts->Read(buffer, size, error);
}

void CFakeDriver::SetListener(Drv::IDriverListener* listener)
{
    // Touches only m_listener, which NotifyFromThread also uses without m_mutex.
    m_listener.Set(listener);
}

} // namespace LumoTest
