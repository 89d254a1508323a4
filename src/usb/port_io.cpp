// Port I/O of the USB manager: open and close a slot, the one outstanding
// bulk read, asynchronous and synchronous writes, interrupt packets and the
// completions of all of them.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <wx/log.h>

#include "usb/factory_callback.h"
#include "usb/stream_callback.h"
#include "usb/usb_event.h"
#include "usb/usb_man.h"
#include "usb/write_sequence.h"

namespace Brom::USB {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDrainLimit = 1024;
constexpr uint32_t kPacketSize = 16;
constexpr int kCancelPolls = 100;
constexpr int kCancelPollMs = 5;
// A completion key: the slot index in the low byte, the slot's open count above.
constexpr uint32_t kGenerationMask = 0xFFFFFF;

void Trace(const char* step, int32_t error)
{
    wxLogTrace("lumo.usb", "%s: %s", step, Driver::ErrorText(error).c_str());
}

uint32_t Detail(int32_t error) { return static_cast<uint32_t>(error); }

// Errors of a transfer whose device has left (or whose handle is closing).
bool DeviceGone(int32_t error)
{
    return Driver::IsDeviceGone(error);
}

uint32_t MakeKey(int index, uint32_t generation)
{
    return static_cast<uint32_t>(index) | ((generation & kGenerationMask) << 8);
}

} // namespace

int32_t CUSBMan::NextWriteSequence()
{
    return USB::NextWriteSequence();
}

const IStreamCallback* CUSBMan::GetCallback(int index)
{
    if (!ValidIndex(index))
        return nullptr;
    SPortSlot& slot = Slot(index);
    std::lock_guard lock(slot.guard);
    return slot.callback;
}

void CUSBMan::OpenPort(int index, IStreamCallback* callback)
{
    if (!ValidIndex(index) || Slot(index).path.empty())
        throw XUSBException(kResultOpenFailed, ENODEV);
    // A port is opened once; a second open would take the slot's reports
    // away from the stream that has it.
    if (IsOpen(index))
        throw XUSBException(kResultOpenFailed, EBUSY);
    SPortSlot& slot = Slot(index);
    {
        std::lock_guard lock(slot.guard);
        slot.callback = callback;
    }

    const Driver::SOpenResult opened = m_driver->Open(slot.path, true);
    switch (opened.status) {
    case Driver::EOpenStatus::Ok:
        break;
    case Driver::EOpenStatus::HeldByOther:
        Trace("CreateFile", opened.error);
        wxLogTrace("lumo.usb", "OpenPort: slot %d is held by %s", index,
                   opened.holder.empty() ? "another application (not visible to this user)" : opened.holder.c_str());
        SetHolder(index, opened.holder);
        SetOpenDenied(index, true);
        m_callback->DeviceError(index, {kResultDeviceBusy, Detail(opened.error)});
        AbandonOpen(index, {kResultDeviceBusy, 0});
    case Driver::EOpenStatus::KernelDriver:
        // Not another application: a system driver that could not be set
        // aside. Re-connecting brings it back, so the device is not marked
        // as denied, and the user reads why the open failed.
        Trace("CreateFile", opened.error);
        wxLogTrace("lumo.usb", "OpenPort: slot %d: the kernel driver %s is bound to the interface and could not be detached",
                   index, opened.holder.empty() ? "(unknown)" : opened.holder.c_str());
        AbandonOpen(index, {kResultOpenFailed, Detail(opened.error)});
    case Driver::EOpenStatus::NoPermission:
        Trace("CreateFile", opened.error);
        m_callback->DeviceError(index, {kResultOpenFailed, Detail(opened.error)});
        AbandonOpen(index, {kResultOpenFailed, Detail(opened.error)});
    case Driver::EOpenStatus::Failed:
        Trace("CreateFile", opened.error);
        AbandonOpen(index, {kResultOpenFailed, Detail(opened.error)});
    }
    slot.handle.store(opened.handle);
    SetHolder(index, std::string());
    slot.readRecovery.store(m_reopening ? 2 : 0);
    slot.interruptReported.store(false);

    if (slot.usesEvents) {
        // Packets queued before this open belong to nobody. A stopped
        // interrupt pipe does not keep the port from opening: the listener
        // reports it once the port is open.
        uint8_t packet[kPacketSize];
        for (int i = 0; i < kDrainLimit; ++i) {
            int32_t error = 0;
            const int32_t n = m_driver->ReadInterruptPacket(opened.handle, packet, sizeof packet, error);
            if (n == 0)
                break;
            if (n < 0) {
                Trace("OpenPort: ReadInterruptPacket", error);
                break;
            }
        }
        if (const int32_t error = m_driver->RegisterEvent(opened.handle, m_events[static_cast<size_t>(index) + 1].get());
            error != 0) {
            Trace("  RegisterEvent::DeviceIoControl", error);
            AbandonOpen(index, {kResultRegisterEventFailed, Detail(error)});
        }
    }

    // A new open generation before the slot stops counting as closing: a
    // completion of the previous open that is still on its way is then
    // recognised as late and dropped, never taken for a stray one of this
    // open.
    slot.opening.store(true);
    const uint32_t generation = slot.generation.fetch_add(1) + 1;
    slot.closing.store(false);
    slot.writePending.store(false);
    slot.readPending.store(false);
    slot.restartDue.store(false);
    slot.open.store(true);
    // A packet that arrived between the registration and now found the slot
    // not yet open; look at the queue once more.
    if (slot.usesEvents)
        m_events[static_cast<size_t>(index) + 1]->Set();

    if (const int32_t error = m_driver->Associate(opened.handle, MakeKey(index, generation)); error != 0) {
        Trace("OpenPort: CreateIoCompletionPort", error);
        AbandonOpen(index, {kResultStartFailed, Detail(error)});
    }
    try {
        ReadAsync(index);
    } catch (const XUSBException& e) {
        AbandonOpen(index, e.Result());
    }
    std::this_thread::sleep_for(milliseconds(kOpeningMs));
    slot.opening.store(false);
}

void CUSBMan::AbandonOpen(int index, const SUSBResult& result)
{
    SPortSlot& slot = Slot(index);
    {
        std::lock_guard lock(slot.guard);
        slot.closing.store(true);
        slot.callback = nullptr;
    }
    const Driver::Handle handle = slot.handle.exchange(Driver::kInvalidHandle);
    if (handle != Driver::kInvalidHandle) {
        if (const int32_t error = m_driver->Close(handle); error != 0)
            Trace("CloseHandle", error);
    }
    slot.open.store(false);
    slot.opening.store(false);
    slot.readPending.store(false);
    slot.writePending.store(false);
    throw XUSBException(result);
}

bool CUSBMan::ReadAsync(int index)
{
    if (!ValidIndex(index))
        throw XUSBException(kResultReadFailed, ENODEV);
    SPortSlot& slot = Slot(index);
    if (slot.readPending.load())
        throw XUSBException(kResultReadPending, 0);
    slot.readPending.store(true);
    if (const int32_t error = m_driver->SubmitRead(slot.handle.load(), slot.readBuffer.get(), kBufferSize);
        error != 0) {
        slot.readPending.store(false);
        Trace("ReadAsync: ReadFile", error);
        throw XUSBException(kResultReadFailed, Detail(error));
    }
    return true;
}

void CUSBMan::StartReadOrReport(int index)
{
    try {
        ReadAsync(index);
    } catch (const XUSBException& e) {
        const SUSBResult result = e.Result();
        // Still reading, or the device is going: the scan reports its removal.
        if (result.code == kResultReadPending || DeviceGone(static_cast<int32_t>(result.detail)))
            return;
        SPortSlot& slot = Slot(index);
        std::lock_guard lock(slot.guard);
        if (slot.callback && !slot.closing.load())
            slot.callback->OnStreamError(result);
    }
}

void CUSBMan::RestartRead(int index, uint32_t generation)
{
    SPortSlot& slot = Slot(index);
    // Meant for an earlier open of this slot: that read cycle is over.
    if (slot.generation.load() != generation)
        return;
    // Started early already (ResumeRead).
    if (!slot.restartDue.exchange(false))
        return;
    if (slot.closing.load() || !IsOpen(index))
        return;
    StartReadOrReport(index);
}

void CUSBMan::ResumeRead(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    if (!slot.restartDue.exchange(false))
        return;
    if (slot.closing.load() || !IsOpen(index))
        return;
    StartReadOrReport(index);
}

int32_t CUSBMan::WriteAsync(int index, const uint8_t* data, uint32_t length, uintptr_t tag)
{
    if (!IsOpen(index)) {
        Trace("WriteAsync: WriteFile", ENODEV);
        throw XUSBException(kResultWriteFailed, ENODEV);
    }
    if (length > kBufferSize) {
        Trace("WriteAsync: WriteFile", EMSGSIZE);
        throw XUSBException(kResultWriteFailed, EMSGSIZE);
    }
    SPortSlot& slot = Slot(index);
    // One write at a time. A write that never completes must not hang the
    // GUI thread: give up after a few seconds. The completion thread wakes
    // the wait as soon as the earlier write is over.
    if (!slot.WaitWriteDone(Clock::now() + milliseconds(kWriteWaitMs))) {
        Trace("WriteAsync: WriteFile already pending", ETIMEDOUT);
        throw XUSBException(kResultWriteFailed, ETIMEDOUT);
    }
    const int32_t sequence = NextWriteSequence();
    slot.writeTag.store(tag);
    slot.writeSequence.store(sequence);
    slot.writePending.store(true);
    if (length > 0)
        std::memcpy(slot.writeBuffer.get(), data, length);
    if (const int32_t error = m_driver->SubmitWrite(slot.handle.load(), slot.writeBuffer.get(), length);
        error != 0) {
        slot.writePending.store(false);
        Trace("WriteAsync: WriteFile", error);
        throw XUSBException(kResultWriteFailed, Detail(error));
    }
    return sequence;
}

int32_t CUSBMan::WriteSync(int index, const uint8_t* data, uint32_t length)
{
    if (!IsOpen(index)) {
        Trace("WriteSync: WriteFile", ENODEV);
        throw XUSBException(kResultWriteFailed, ENODEV);
    }
    if (length > kBufferSize) {
        Trace("WriteSync: WriteFile", EMSGSIZE);
        throw XUSBException(kResultWriteFailed, EMSGSIZE);
    }
    SPortSlot& slot = Slot(index);
    if (!slot.WaitWriteDone(Clock::now() + milliseconds(kSyncWriteWaitMs))) {
        Trace("WriteAsync: WriteFile already pending", ETIMEDOUT);
        throw XUSBException(kResultWriteFailed, ETIMEDOUT);
    }
    // The frame goes out of the slot's own buffer and the slot counts as
    // writing until it completes, so a write that outlasts the wait below
    // never reads the caller's memory and no later write overwrites it.
    slot.writeTag.store(0);
    slot.writePending.store(true);
    if (length > 0)
        std::memcpy(slot.writeBuffer.get(), data, length);
    if (const int32_t error = m_driver->SubmitWrite(slot.handle.load(), slot.writeBuffer.get(), length);
        error != 0) {
        slot.writePending.store(false);
        Trace("WriteSync: WriteFile", error);
        throw XUSBException(kResultWriteFailed, Detail(error));
    }
    if (slot.WaitWriteDone(Clock::now() + milliseconds(kSyncWriteMs))) {
        if (const int32_t error = slot.writeError.load(); error != 0) {
            Trace("WriteSync: GetOverlappedResult", error);
            throw XUSBException(kResultWriteFailed, Detail(error));
        }
        return static_cast<int32_t>(slot.writeBytes.load());
    }
    // Not cancelled: its completion is reported later, with tag 0.
    Trace("WriteSync: WriteFile Timeout", ETIMEDOUT);
    throw XUSBException(kResultWriteFailed, ETIMEDOUT);
}

void CUSBMan::CancelPending(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    if (!slot.readPending.load() && !slot.writePending.load())
        return;
    // The driver cancels the handle's read and write; each completes with
    // ECANCELED on the completion thread, which clears its flag.
    if (const int32_t error = m_driver->Cancel(slot.handle.load()); error != 0)
        Trace("CancelIo", error);
    for (int i = 0; i < kCancelPolls && (slot.readPending.load() || slot.writePending.load()); ++i)
        std::this_thread::sleep_for(milliseconds(kCancelPollMs));
}

void CUSBMan::ClosePort(int index)
{
    if (!IsOpen(index))
        return;
    SPortSlot& slot = Slot(index);
    {
        // Waits for a report in progress; none starts after this.
        std::lock_guard lock(slot.guard);
        slot.closing.store(true);
    }
    CancelPending(index);

    const Driver::Handle handle = slot.handle.load();
    int32_t unregisterError = 0;
    if (slot.usesEvents) {
        unregisterError = m_driver->UnregisterEvent(handle, m_events[static_cast<size_t>(index) + 1].get());
        if (unregisterError != 0)
            Trace("UnregisterEvent::DeviceIoControl", unregisterError);
    }
    if (const int32_t error = m_driver->Close(handle); error != 0)
        Trace("CloseHandle", error);
    {
        std::lock_guard lock(slot.guard);
        slot.callback = nullptr;
    }
    slot.handle.store(Driver::kInvalidHandle);
    slot.open.store(false);
    slot.opening.store(false);
    slot.readPending.store(false);
    slot.writePending.store(false);
    slot.suspended.store(false);
    if (unregisterError != 0) {
        ResetSlot(index);
        throw XUSBException(kResultUnregisterEventFailed, Detail(unregisterError));
    }
}

// --- completion thread ---------------------------------------------------------

void CUSBMan::DispatchCompletion(const Driver::SCompletion& completion)
{
    const int index = static_cast<int>(completion.key & 0xFF);
    if (!ValidIndex(index)) {
        wxLogTrace("lumo.usb", "IOCompletionThread: completion for unknown slot %d", index);
        return;
    }
    SPortSlot& slot = Slot(index);
    const uint32_t generation = (completion.key >> 8) & kGenerationMask;
    if (generation != (slot.generation.load() & kGenerationMask)) {
        wxLogTrace("lumo.usb", "IOCompletionThread: late completion of slot %d dropped", index);
        return;
    }
    switch (completion.transfer) {
    case Driver::ETransfer::Read:
        if (!slot.readPending.load())
            return ReportStray(index, generation);
        return OnReadCompleted(index, completion);
    case Driver::ETransfer::Write:
        if (!slot.writePending.load())
            return ReportStray(index, generation);
        return OnWriteCompleted(index, completion);
    }
    ReportStray(index, generation);
}

void CUSBMan::ReportStray(int index, uint32_t generation)
{
    BeforeStrayReport(index);
    SPortSlot& slot = Slot(index);
    std::lock_guard lock(slot.guard);
    // Looked at again under the guard: the port may have been closed and
    // opened again since the check above. OpenPort moves to its new
    // generation before it clears `closing`, so a slot that is not closing
    // shows the generation of its current open.
    if (slot.callback && !slot.closing.load() &&
        (slot.generation.load() & kGenerationMask) == generation)
        slot.callback->OnStreamError({kResultNoMatchingTransfer, 0});
}

void CUSBMan::OnReadCompleted(int index, const Driver::SCompletion& completion)
{
    SPortSlot& slot = Slot(index);
    const uint32_t bytes = std::min(completion.bytes, kBufferSize);
    SUSBResult result{kResultSuccess, 0};
    if (completion.error != 0) {
        Trace("GetOverlappedResult: ReadAsync", completion.error);
        // A read that fails right after opening is taken as a success.
        result = {slot.opening.load() ? 0 : 7, Detail(completion.error)};
    }
    // The device halted its IN endpoint: nothing is lost yet. The halt is
    // cleared and the read started again on the GUI thread. A halt right
    // after that counts as a failure.
    const bool stalled = completion.error == EPIPE && bytes == 0 && slot.readRecovery.load() == 0;
    const bool failed = completion.error != 0 && !DeviceGone(completion.error) &&
                        (!slot.opening.load() || completion.error == EPIPE);

    std::lock_guard lock(slot.guard);
    if (slot.closing.load() || slot.suspended.load()) {
        slot.readPending.store(false);
        return;
    }
    const uint32_t generation = slot.generation.load();
    if (stalled) {
        slot.readRecovery.store(1);
        slot.readPending.store(false);
        CallAfter([this, index, generation] { ClearHaltAndRead(index, generation); });
        return;
    }
    if (bytes > 0 && completion.error == 0)
        slot.readRecovery.store(0);
    if (failed) {
        // Reported once (with what arrived, if anything); then the port is
        // made to hear again by opening it anew, which also resets the
        // device's side of the pipes. When even that does not help, the
        // port is closed: what is sent later fails at once instead of
        // waiting for a reply that cannot come.
        const bool reopened = slot.readRecovery.load() >= 2;
        const SUSBResult failure{kResultReadFailed, Detail(completion.error)};
        if (!reopened && slot.callback) {
            if (bytes > 0)
                slot.callback->OnReadData(failure, slot.readBuffer.get(), static_cast<int32_t>(bytes));
            else
                slot.callback->OnStreamError(failure);
        }
        slot.readPending.store(false);
        CallAfter([this, index, generation, reopened] {
            if (reopened)
                ClosePortAfterFailure(index, generation);
            else
                ReopenPort(index, generation);
        });
        return;
    }
    // What is left: data, a failure right after opening (taken as a
    // success), or a device that went away, which the scan reports.
    if (bytes > 0 && slot.callback)
        slot.callback->OnReadData(result, slot.readBuffer.get(), static_cast<int32_t>(bytes));
    // The buffer is free again only now that its bytes have been copied.
    slot.readPending.store(false);
    if (result.code == kResultSuccess) {
        slot.restartDue.store(true);
        QueueEvent(new CReadRestartEvent(static_cast<uint8_t>(index), generation));
    }
}

void CUSBMan::ClearHaltAndRead(int index, uint32_t generation)
{
    SPortSlot& slot = Slot(index);
    if (slot.generation.load() != generation || slot.closing.load() || !IsOpen(index))
        return;
    wxLogTrace("lumo.usb", "ReadAsync: slot %d: bulk IN endpoint stalled, clearing the halt", index);
    if (const int32_t error = m_driver->ClearHalt(slot.handle.load(), Driver::ETransfer::Read); error != 0) {
        Trace("ReadAsync: ClearHalt", error);
        if (DeviceGone(error))
            return; // the scan reports the removal
        {
            std::lock_guard lock(slot.guard);
            if (slot.callback && !slot.closing.load())
                slot.callback->OnStreamError({kResultReadFailed, Detail(EPIPE)});
        }
        ReopenPort(index, generation);
        return;
    }
    StartReadOrReport(index);
}

void CUSBMan::ReopenPort(int index, uint32_t generation)
{
    SPortSlot& slot = Slot(index);
    if (slot.generation.load() != generation || slot.closing.load() || !IsOpen(index))
        return;
    IStreamCallback* callback = nullptr;
    {
        std::lock_guard lock(slot.guard);
        callback = slot.callback;
    }
    wxLogTrace("lumo.usb", "ReadAsync: slot %d: reopening the port after a failed read", index);
    try {
        ClosePort(index);
    } catch (const XUSBException& e) {
        wxLogTrace("lumo.usb", "ReopenPort: closing slot %d: %s", index, USB::ResultText(e.Result()).c_str());
    }
    if (!callback || Slot(index).path.empty())
        return;
    m_reopening = true;
    try {
        OpenPort(index, callback);
        m_reopening = false;
    } catch (const XUSBException& e) {
        m_reopening = false;
        // The stream that owned the port is still there (streams go away on
        // this thread, closing their port first): it hears why it is deaf.
        const SUSBResult result = e.Result();
        if (!DeviceGone(static_cast<int32_t>(result.detail)))
            callback->OnStreamError(result);
    }
}

void CUSBMan::ClosePortAfterFailure(int index, uint32_t generation)
{
    SPortSlot& slot = Slot(index);
    if (slot.generation.load() != generation || slot.closing.load() || !IsOpen(index))
        return;
    wxLogTrace("lumo.usb", "ReadAsync: slot %d: the read fails again after reopening; closing the port", index);
    try {
        ClosePort(index);
    } catch (const XUSBException& e) {
        wxLogTrace("lumo.usb", "ClosePort: slot %d: %s", index, USB::ResultText(e.Result()).c_str());
    }
}

void CUSBMan::OnWriteCompleted(int index, const Driver::SCompletion& completion)
{
    SPortSlot& slot = Slot(index);
    SUSBResult result{kResultSuccess, 0};
    if (completion.error != 0) {
        Trace("GetOverlappedResult: WriteAsync", completion.error);
        result = {kResultWriteFailed, Detail(completion.error)};
    }
    {
        std::lock_guard lock(slot.guard);
        if (slot.callback && !slot.closing.load())
            slot.callback->OnWriteDone(result, static_cast<int32_t>(completion.bytes), slot.writeTag.load(),
                                       slot.writeSequence.load());
    }
    slot.writeError.store(completion.error);
    slot.writeBytes.store(completion.bytes);
    slot.FinishWrite();
}

// --- listener thread -----------------------------------------------------------

void CUSBMan::ReadInterruptEvents(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    for (;;) {
        std::lock_guard lock(slot.guard);
        if (slot.closing.load() || !slot.open.load() || !slot.callback)
            return;
        uint8_t packet[kPacketSize] = {};
        int32_t error = 0;
        const int32_t n = m_driver->ReadInterruptPacket(slot.handle.load(), packet, sizeof packet, error);
        if (n == 0)
            return;
        if (n < 0) {
            // Once per open: the pipe stays stopped, and the port goes on
            // without interrupt packets.
            if (!slot.interruptReported.exchange(true)) {
                Trace("ReadInterruptPacket", error);
                slot.callback->OnInterruptData({kResultInterruptFailed, Detail(error)}, nullptr, 0);
            }
            return;
        }
        // A packet is always reported whole, 16 bytes.
        slot.callback->OnInterruptData({kResultSuccess, 0}, packet, kPacketSize);
    }
}

} // namespace Brom::USB
