#include "usb/driver/libusb/libusb_transfers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "usb/driver/interrupt_queue.h"
#include "usb/driver/libusb/libusb_error.h"
#include "usb/driver/libusb/node_holder.h"

namespace Brom::USB::Driver {

namespace {

constexpr unsigned kControlTimeoutMs = 1000;
// A bulk OUT transfer that an instrument keeps refusing (NAK) ends after
// kWriteTimeoutMs with ETIMEDOUT instead of staying pending for ever. Bulk IN
// has no bound: its read waits for the instrument's next frame, however long
// that takes.
/// Interrupt packets kept for a reader that does not drain them; the oldest
/// go first.
constexpr size_t kMaxQueuedPackets = 256;
/// How long Close waits for cancelled transfers to finish.
constexpr auto kCloseBound = std::chrono::seconds(5);

// The usbfs node of a device, where udev puts it.
std::string DeviceNode(uint8_t bus, uint8_t address)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(bus),
                  static_cast<unsigned>(address));
    return node;
}

} // namespace

/// One open handle. Transfer flags belong to m_mutex; the packet queue has
/// its own lock; the rest is fixed while the handle is open.
struct CLibusbTransfers::SOpenDevice {
    CLibusbTransfers* owner = nullptr;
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
    CInterruptQueue packets{kMaxQueuedPackets};
};

CLibusbTransfers::CLibusbTransfers(libusb_context* context) : m_context(context) {}

// --- open and close ---

SOpenResult CLibusbTransfers::Open(libusb_device_handle* usb, const SInterfaceInfo& info, bool forPort)
{
    SOpenResult result;
    auto device = std::make_shared<SOpenDevice>();
    device->owner = this;
    device->usb = usb;
    device->info = info;
    int r = 0;
    // The query claims the interface too, as the port does: a device that
    // another program (another run of this one) has claimed is not asked
    // anything while it works with it.
    if (!Claim(*device, result)) {
        const bool queryBesideKernelDriver = !forPort && result.status == EOpenStatus::KernelDriver;
        if (!queryBesideKernelDriver) {
            libusb_close(device->usb);
            return result;
        }
        // A kernel driver that cannot be set aside is no other program:
        // asking the device who it is needs no claim.
        result = SOpenResult{};
    }
    if (forPort) {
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
                                       &CLibusbTransfers::OnInterruptTransfer, device.get(), 0);
        r = libusb_submit_transfer(device->interrupt);
        if (r < 0) {
            // The port works without interrupt packets: the reader hears of
            // the stopped pipe through ReadInterruptPacket.
            {
                std::lock_guard lock(m_mutex);
                device->interruptBusy = false;
            }
            device->packets.Stop(ErrnoFromLibusb(r), true);
        }
    }
    result.status = EOpenStatus::Ok;
    result.error = 0;
    result.handle = device->id;
    return result;
}

bool CLibusbTransfers::Claim(SOpenDevice& device, SOpenResult& result)
{
    const uint8_t interfaceNumber = device.info.path.interfaceNumber;
    // A kernel driver bound to the interface (a generic one that took the
    // device at plug-in) is set aside for as long as the handle is open, and
    // given the interface back when it is released. Where libusb cannot do
    // that, the claim fails and says why.
    libusb_set_auto_detach_kernel_driver(device.usb, 1);
    const int r = libusb_claim_interface(device.usb, interfaceNumber);
    if (r == LIBUSB_SUCCESS) {
        device.claimed = true;
        return true;
    }
    result.error = ErrnoFromLibusb(r);
    result.status = r == LIBUSB_ERROR_ACCESS ? EOpenStatus::NoPermission : EOpenStatus::Failed;
    if (r != LIBUSB_ERROR_ACCESS && r != LIBUSB_ERROR_NO_DEVICE &&
        libusb_kernel_driver_active(device.usb, interfaceNumber) == 1) {
        // A kernel driver still has it: no other program to close.
        result.status = EOpenStatus::KernelDriver;
        result.holder = KernelDriverName(device.info.path, device.info.configuration);
    } else if (r == LIBUSB_ERROR_BUSY) {
        result.status = EOpenStatus::HeldByOther;
        result.holder = FindNodeHolder(DeviceNode(device.info.path.bus, device.info.path.address), getpid());
    }
    return false;
}

int32_t CLibusbTransfers::Close(Handle handle)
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

int32_t CLibusbTransfers::CloseDevice(const std::shared_ptr<SOpenDevice>& handle)
{
    SOpenDevice& device = *handle;
    const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            device.closing = true;
            device.packets.Detach();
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

std::shared_ptr<CLibusbTransfers::SOpenDevice> CLibusbTransfers::Find(Handle handle) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : it->second;
}

// --- identity and control ---

bool CLibusbTransfers::IsOpen(Handle handle) const
{
    return Find(handle) != nullptr;
}

int32_t CLibusbTransfers::StringIndex(Handle handle, EStringIndex which, uint8_t& index)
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

int32_t CLibusbTransfers::InterfaceNumber(Handle handle, uint16_t& number)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    number = device->info.path.interfaceNumber;
    return 0;
}

int32_t CLibusbTransfers::Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    const auto device = Find(handle);
    if (!device) {
        error = EBADF;
        return -1;
    }
    // libusb's synchronous call may run on this thread while the completion
    // thread handles events: it waits for its own transfer through libusb's
    // event-waiter lock, and the completion thread wakes it when that
    // transfer ends there. Whichever of the two handles the events runs the
    // callbacks of the bulk and interrupt transfers that end meanwhile.
    const int r = libusb_control_transfer(device->usb, setup.bmRequestType, setup.bRequest, setup.wValue,
                                          setup.wIndex, data, setup.wLength, kControlTimeoutMs);
    if (r < 0) {
        error = ErrnoFromLibusb(r);
        return -1;
    }
    error = 0;
    return std::min<int32_t>(r, setup.wLength);
}

// --- bulk transfers ---

int32_t CLibusbTransfers::Associate(Handle handle, uint32_t key)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    std::lock_guard lock(m_mutex);
    device->key = key;
    return 0;
}

int32_t CLibusbTransfers::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    return SubmitBulk(handle, ETransfer::Read, buffer, size);
}

int32_t CLibusbTransfers::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    // libusb takes a mutable buffer for both directions; it only reads an OUT one.
    return SubmitBulk(handle, ETransfer::Write, const_cast<uint8_t*>(data), size);
}

int32_t CLibusbTransfers::SubmitBulk(Handle handle, ETransfer which, uint8_t* buffer, uint32_t size)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    const bool read = which == ETransfer::Read;
    libusb_transfer* const transfer = read ? device->read : device->write;
    const uint8_t endpoint = read ? device->info.bulkIn : device->info.bulkOut;
    if (!transfer || endpoint == 0)
        return EBADF; // a query handle has no pipes
    if (size > INT32_MAX)
        return EINVAL;
    bool& busy = read ? device->readBusy : device->writeBusy;
    {
        std::lock_guard lock(m_mutex);
        if (busy)
            return EBUSY;
        busy = true;
    }
    libusb_fill_bulk_transfer(transfer, device->usb, endpoint, buffer, static_cast<int>(size),
                              &CLibusbTransfers::OnBulkTransfer, device.get(), read ? 0 : kWriteTimeoutMs);
    // The device sees the end of a transfer at its first short packet; one
    // that fills its last packet gets a zero-length packet after it, or the
    // device would take the next transfer for more of this one.
    const uint16_t packet = device->info.bulkOutPacket;
    transfer->flags =
        !read && size > 0 && packet > 0 && size % packet == 0 ? LIBUSB_TRANSFER_ADD_ZERO_PACKET : 0;
    const int r = libusb_submit_transfer(transfer);
    if (r < 0) {
        std::lock_guard lock(m_mutex);
        busy = false;
        return ErrnoFromLibusb(r);
    }
    return 0;
}

int32_t CLibusbTransfers::Cancel(Handle handle)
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

int32_t CLibusbTransfers::ClearHalt(Handle handle, ETransfer endpoint)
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

void LIBUSB_CALL CLibusbTransfers::OnBulkTransfer(libusb_transfer* transfer)
{
    auto* device = static_cast<SOpenDevice*>(transfer->user_data);
    device->owner->BulkDone(*device, transfer);
}

void CLibusbTransfers::BulkDone(SOpenDevice& device, libusb_transfer* transfer)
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

bool CLibusbTransfers::WaitCompletion(SCompletion& out, int32_t& error)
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

void CLibusbTransfers::WakeCompletion()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    libusb_interrupt_event_handler(m_context);
}

void CLibusbTransfers::PumpEvents(int timeoutMs)
{
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
}

// --- interrupt packets ---

void LIBUSB_CALL CLibusbTransfers::OnInterruptTransfer(libusb_transfer* transfer)
{
    auto* device = static_cast<SOpenDevice*>(transfer->user_data);
    device->owner->InterruptDone(*device, transfer);
}

void CLibusbTransfers::InterruptDone(SOpenDevice& device, libusb_transfer* transfer)
{
    {
        std::lock_guard lock(m_mutex);
        const int32_t error = ErrnoFromTransferStatus(transfer->status);
        bool resubmit = false;
        if (error == 0) {
            if (transfer->actual_length > 0)
                device.packets.Push({transfer->buffer, static_cast<size_t>(transfer->actual_length)});
            resubmit = !device.closing;
        } else if (error != ECANCELED) {
            // The pipe stopped. A device that is gone tells through its
            // removal; any other failure is the reader's to report.
            device.packets.Stop(error, error != ENODEV);
        }
        if (!resubmit) {
            device.interruptBusy = false;
            return;
        }
    }
    const int r = libusb_submit_transfer(transfer);
    if (r < 0) {
        std::lock_guard lock(m_mutex);
        device.packets.Stop(ErrnoFromLibusb(r), r != LIBUSB_ERROR_NO_DEVICE);
        device.interruptBusy = false;
    }
}

int32_t CLibusbTransfers::RegisterEvent(Handle handle, CDriverEvent* event)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    if (!event || !device->read)
        return EINVAL;
    // Without an interrupt IN endpoint the event is kept and never set.
    return device->packets.Register(event);
}

int32_t CLibusbTransfers::UnregisterEvent(Handle handle, CDriverEvent* event)
{
    const auto device = Find(handle);
    if (!device)
        return EBADF;
    return device->packets.Unregister(event);
}

int32_t CLibusbTransfers::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    const auto device = Find(handle);
    if (!device) {
        error = EBADF;
        return -1;
    }
    return device->packets.Read(buffer, size, error);
}

bool CLibusbTransfers::CloseAll()
{
    std::map<Handle, std::shared_ptr<SOpenDevice>> open;
    {
        std::lock_guard lock(m_mutex);
        open.swap(m_handles);
    }
    for (auto& [id, device] : open)
        CloseDevice(device);
    std::lock_guard lock(m_mutex);
    return m_stuck.empty();
}

} // namespace Brom::USB::Driver
