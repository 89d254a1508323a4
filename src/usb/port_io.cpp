// Port I/O of the USB manager: open and close a slot, the one outstanding
// bulk read, asynchronous and synchronous writes, interrupt packets and the
// completions of all of them.
//
// The completion and listener threads only hand over (DispatchCompletion,
// ReadInterruptEvents); each slot's state changes on the GUI thread alone,
// in the handlers below them.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <wx/log.h>

#include "usb/factory_callback.h"
#include "usb/stream_callback.h"
#include "usb/usb_event.h"
#include "usb/usb_man.h"
#include "usb/write_sequence.h"

namespace Brom::USB {

namespace {

using std::chrono::milliseconds;
using WaitClock = std::chrono::steady_clock; // bounds the GUI thread's waits for the threads

constexpr int kDrainLimit = 1024;
constexpr uint32_t kPacketSize = SPortSlot::kPacketSize;
/// Interrupt packets the listener keeps for the GUI thread; more stay in the
/// driver's queue until the GUI thread has caught up.
constexpr size_t kHeldPacketLimit = 4096;
// A completion key: the slot index in the low byte, the slot's open count above.
constexpr uint32_t kIndexMask = 0xFF;
constexpr int kGenerationShift = 8;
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
    return static_cast<uint32_t>(index) | ((generation & kGenerationMask) << kGenerationShift);
}

} // namespace

int32_t CUSBMan::NextWriteSequence()
{
    return USB::NextWriteSequence();
}

const IStreamCallback* CUSBMan::GetCallback(int index)
{
    return ValidIndex(index) ? Slot(index).owner : nullptr;
}

// --- open and close (GUI thread) -------------------------------------------------

void CUSBMan::OpenPort(int index, IStreamCallback* callback)
{
    if (!ValidIndex(index) || Slot(index).path.empty())
        throw XUSBException(kResultOpenFailed, ENODEV);
    SPortSlot& slot = Slot(index);
    // A port is opened once; a second open would take the slot's reports
    // away from the stream that has it. A port closed after failing stays
    // its stream's until the device goes, or that stream opens it again.
    if (slot.HasPort() || (slot.state == ESlotState::Failed && slot.owner != callback))
        throw XUSBException(kResultOpenFailed, EBUSY);
    slot.owner = callback;
    slot.state = ESlotState::Assigned;
    try {
        OpenHandle(index);
    } catch (const XUSBException&) {
        slot.owner = nullptr;
        throw;
    }
    slot.readRecovery = 0;
}

void CUSBMan::OpenHandle(int index)
{
    SPortSlot& slot = Slot(index);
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
        throw XUSBException(kResultDeviceBusy, 0);
    case Driver::EOpenStatus::KernelDriver:
        // Not another application: a system driver that could not be set
        // aside. Re-connecting brings it back, so the device is not marked
        // as denied, and the user reads why the open failed.
        Trace("CreateFile", opened.error);
        wxLogTrace("lumo.usb", "OpenPort: slot %d: the kernel driver %s is bound to the interface and could not be detached",
                   index, opened.holder.empty() ? "(unknown)" : opened.holder.c_str());
        throw XUSBException(kResultOpenFailed, Detail(opened.error));
    case Driver::EOpenStatus::NoPermission:
        Trace("CreateFile", opened.error);
        m_callback->DeviceError(index, {kResultOpenFailed, Detail(opened.error)});
        throw XUSBException(kResultOpenFailed, Detail(opened.error));
    case Driver::EOpenStatus::Failed:
        Trace("CreateFile", opened.error);
        throw XUSBException(kResultOpenFailed, Detail(opened.error));
    }
    slot.handle = opened.handle;
    slot.readPending = false;
    slot.writePending = false;
    slot.writeStuck = false;
    slot.interruptReported = false;
    SetHolder(index, std::string());

    // Closes what this open made and passes its failure on.
    auto abandon = [this, &slot](const SUSBResult& result) {
        slot.handOff.NewGeneration(Driver::kInvalidHandle);
        if (const int32_t error = m_driver->Close(slot.handle); error != 0)
            Trace("CloseHandle", error);
        slot.handle = Driver::kInvalidHandle;
        slot.readPending = false;
        slot.state = ESlotState::Assigned;
        throw XUSBException(result);
    };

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
            abandon({kResultRegisterEventFailed, Detail(error)});
        }
    }

    // A new open generation: a completion of the previous open that is still
    // on its way is recognised as late and dropped.
    const uint32_t generation = slot.handOff.NewGeneration(slot.usesEvents ? opened.handle : Driver::kInvalidHandle);
    slot.state = ESlotState::Open;
    slot.openedAt = m_clock->Now();
    // A packet that arrived between the registration and now found nobody
    // listening; look at the queue once more.
    if (slot.usesEvents)
        m_events[static_cast<size_t>(index) + 1]->Set();

    if (const int32_t error = m_driver->Associate(opened.handle, MakeKey(index, generation)); error != 0) {
        Trace("OpenPort: CreateIoCompletionPort", error);
        abandon({kResultStartFailed, Detail(error)});
    }
    try {
        ReadAsync(index);
    } catch (const XUSBException& e) {
        abandon(e.Result());
    }
}

void CUSBMan::CancelPending(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    if (!slot.readPending && !slot.writePending)
        return;
    // The driver cancels the handle's read and write; each completes with
    // ECANCELED on the completion thread, which leaves it in the hand-off.
    if (const int32_t error = m_driver->Cancel(slot.handle); error != 0)
        Trace("CancelIo", error);
    SPortSlot::SHandOff& handOff = slot.handOff;
    std::unique_lock lock(handOff.lock);
    handOff.arrived.wait_until(lock, WaitClock::now() + milliseconds(kCancelWaitMs), [&] {
        return (!slot.readPending || handOff.read) && (!slot.writePending || handOff.write);
    });
    if (handOff.read) {
        handOff.read.reset();
        slot.readPending = false;
    }
    if (handOff.write) {
        handOff.write.reset();
        slot.writePending = false;
    }
}

int32_t CUSBMan::CloseHandle(int index)
{
    SPortSlot& slot = Slot(index);
    {
        // The listener reads no more packets of this handle.
        std::lock_guard lock(slot.handOff.lock);
        slot.handOff.listenHandle = Driver::kInvalidHandle;
    }
    CancelPending(index);
    int32_t unregisterError = 0;
    if (slot.usesEvents) {
        unregisterError = m_driver->UnregisterEvent(slot.handle, m_events[static_cast<size_t>(index) + 1].get());
        if (unregisterError != 0)
            Trace("UnregisterEvent::DeviceIoControl", unregisterError);
    }
    if (const int32_t error = m_driver->Close(slot.handle); error != 0)
        Trace("CloseHandle", error);
    slot.handle = Driver::kInvalidHandle;
    slot.readPending = false;
    slot.writePending = false;
    slot.writeStuck = false;
    // Whatever the threads still bring for this open is dropped.
    slot.handOff.NewGeneration(Driver::kInvalidHandle);
    return unregisterError;
}

void CUSBMan::ClosePort(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    if (slot.state == ESlotState::Failed) {
        slot.owner = nullptr;
        slot.state = ESlotState::Assigned;
        return;
    }
    if (!slot.HasPort())
        return;
    const int32_t unregisterError = CloseHandle(index);
    slot.owner = nullptr;
    slot.state = ESlotState::Assigned;
    if (unregisterError != 0) {
        ResetSlot(index);
        throw XUSBException(kResultUnregisterEventFailed, Detail(unregisterError));
    }
}

void CUSBMan::ReopenPort(int index, bool afterFailure)
{
    SPortSlot& slot = Slot(index);
    IStreamCallback* const owner = slot.owner;
    wxLogTrace("lumo.usb", "slot %d: opening the port again %s", index,
               afterFailure ? "after a failed read" : "after the system woke up");
    if (const int32_t error = CloseHandle(index); error != 0)
        wxLogTrace("lumo.usb", "ReopenPort: closing slot %d: %s", index,
                   USB::ResultText({kResultUnregisterEventFailed, Detail(error)}).c_str());
    slot.state = ESlotState::Assigned;
    try {
        OpenHandle(index);
        slot.readRecovery = afterFailure ? 2 : 0;
    } catch (const XUSBException& e) {
        // The stream that owned the port is still there (streams go away on
        // this thread, closing their port first): it hears why it is deaf,
        // and later of the device's removal.
        slot.state = ESlotState::Failed;
        const SUSBResult result = e.Result();
        if (owner && !DeviceGone(static_cast<int32_t>(result.detail)))
            owner->OnStreamError(result);
    }
}

void CUSBMan::FailPort(int index)
{
    wxLogTrace("lumo.usb", "ReadAsync: slot %d: the read fails again after reopening; closing the port", index);
    if (const int32_t error = CloseHandle(index); error != 0)
        wxLogTrace("lumo.usb", "ClosePort: slot %d: %s", index,
                   USB::ResultText({kResultUnregisterEventFailed, Detail(error)}).c_str());
    Slot(index).state = ESlotState::Failed;
}

void CUSBMan::ReopenWaitingPorts()
{
    for (int i = 0; i < SlotCount(); ++i) {
        if (Slot(i).state == ESlotState::ReopenDue)
            ReopenPort(i, true);
    }
}

// --- the read cycle (GUI thread) -----------------------------------------------------

bool CUSBMan::ReadAsync(int index)
{
    if (!ValidIndex(index) || !Slot(index).HasPort())
        throw XUSBException(kResultReadFailed, ENODEV);
    SPortSlot& slot = Slot(index);
    if (slot.readPending)
        throw XUSBException(kResultReadPending, 0);
    slot.readPending = true;
    if (const int32_t error = m_driver->SubmitRead(slot.handle, slot.readBuffer.get(), kBufferSize); error != 0) {
        slot.readPending = false;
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
        if (IStreamCallback* owner = Slot(index).owner)
            owner->OnStreamError(result);
    }
}

void CUSBMan::HandleReadCompletion(int index, const Driver::SCompletion& completion, IClock::TimePoint arrivedAt)
{
    SPortSlot& slot = Slot(index);
    if (!slot.readPending)
        return ReportStray(index);
    slot.readPending = false;
    if (completion.error != 0)
        Trace("GetOverlappedResult: ReadAsync", completion.error);
    // A suspended port neither reports nor restarts; a port waiting to be
    // opened again, or closed, has nothing to hear.
    if (slot.state != ESlotState::Open)
        return;
    const uint32_t bytes = std::min(completion.bytes, kBufferSize);
    const bool opening = arrivedAt - slot.openedAt < milliseconds(kOpeningMs);

    // The device halted its IN endpoint: nothing is lost yet. The halt is
    // cleared and the read started again; a halt right after that counts as
    // a failure.
    if (completion.error == EPIPE && bytes == 0 && slot.readRecovery == 0) {
        slot.readRecovery = 1;
        wxLogTrace("lumo.usb", "ReadAsync: slot %d: bulk IN endpoint stalled, clearing the halt", index);
        if (const int32_t error = m_driver->ClearHalt(slot.handle, Driver::ETransfer::Read); error != 0) {
            Trace("ReadAsync: ClearHalt", error);
            if (DeviceGone(error))
                return; // the scan reports the removal
            return ReadFailed(index, {false, 0, Driver::ETransfer::Read, 0, EPIPE}, 0);
        }
        return StartReadOrReport(index);
    }
    if (bytes > 0 && completion.error == 0)
        slot.readRecovery = 0;
    // A read that fails right after opening is taken as a success (a stall
    // excepted); one of a device that went away ends the cycle, and the scan
    // reports the removal.
    if (completion.error != 0 && !DeviceGone(completion.error) && (!opening || completion.error == EPIPE))
        return ReadFailed(index, completion, bytes);

    const SUSBResult result{completion.error == 0 || opening ? kResultSuccess : kResultReadFailed,
                            Detail(completion.error)};
    if (bytes > 0 && slot.owner)
        slot.owner->OnReadData(result, slot.readBuffer.get(), static_cast<int32_t>(bytes));
    // The stream has copied the bytes: the buffer is free for the next read,
    // which is outstanding before the port acts on this one.
    if (result.code == kResultSuccess && slot.state == ESlotState::Open)
        StartReadOrReport(index);
}

void CUSBMan::ReadFailed(int index, const Driver::SCompletion& completion, uint32_t bytes)
{
    SPortSlot& slot = Slot(index);
    // When even opening the port again did not help, it is closed: what is
    // sent later fails at once instead of waiting for a reply that cannot come.
    if (slot.readRecovery >= 2)
        return FailPort(index);
    // Reported once (with what arrived, if anything). Then the port is made
    // to hear again by opening it anew, which also resets the device's side
    // of the pipes; but only after a scan: an instrument that leaves ends its
    // transfers with errors like this one before its removal shows.
    const SUSBResult failure{kResultReadFailed, Detail(completion.error)};
    if (slot.owner) {
        if (bytes > 0)
            slot.owner->OnReadData(failure, slot.readBuffer.get(), static_cast<int32_t>(bytes));
        else
            slot.owner->OnStreamError(failure);
    }
    wxLogTrace("lumo.usb", "ReadAsync: slot %d: the read failed; the port is opened again after a scan", index);
    slot.state = ESlotState::ReopenDue;
    ScheduleDeviceScan();
}

// --- writes (GUI thread) ---------------------------------------------------------------

bool CUSBMan::WaitWriteDone(int index, IClock::TimePoint deadline)
{
    SPortSlot& slot = Slot(index);
    SPortSlot::SHandOff& handOff = slot.handOff;
    while (slot.writePending) {
        std::optional<Driver::SCompletion> completion;
        {
            std::unique_lock lock(handOff.lock);
            if (!handOff.arrived.wait_until(lock, deadline, [&] { return handOff.write.has_value(); }))
                return false;
            completion.swap(handOff.write);
        }
        HandleWriteCompletion(index, *completion);
    }
    return true;
}

void CUSBMan::SubmitWrite(int index, const char* step)
{
    SPortSlot& slot = Slot(index);
    slot.writePending = true;
    slot.writeRecovery = 0;
    if (const int32_t error = m_driver->SubmitWrite(slot.handle, slot.writeBuffer.get(), slot.writeLength);
        error != 0) {
        slot.writePending = false;
        Trace(step, error);
        throw XUSBException(kResultWriteFailed, Detail(error));
    }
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
    // GUI thread: the wait gives up after a few seconds, and while that
    // write stays pending later ones fail at once.
    if (slot.writePending) {
        if (slot.writeStuck || !WaitWriteDone(index, WaitClock::now() + milliseconds(kWriteWaitMs))) {
            slot.writeStuck = true;
            Trace("WriteAsync: WriteFile already pending", ETIMEDOUT);
            throw XUSBException(kResultWriteFailed, ETIMEDOUT);
        }
        if (!IsOpen(index)) {
            Trace("WriteAsync: WriteFile", ENODEV);
            throw XUSBException(kResultWriteFailed, ENODEV);
        }
    }
    const int32_t sequence = NextWriteSequence();
    slot.writeTag = tag;
    slot.writeSequence = sequence;
    slot.writeLength = length;
    if (length > 0)
        std::memcpy(slot.writeBuffer.get(), data, length);
    SubmitWrite(index, "WriteAsync: WriteFile");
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
    if (slot.writePending &&
        (slot.writeStuck || !WaitWriteDone(index, WaitClock::now() + milliseconds(kSyncWriteWaitMs)))) {
        Trace("WriteAsync: WriteFile already pending", ETIMEDOUT);
        throw XUSBException(kResultWriteFailed, ETIMEDOUT);
    }
    if (!IsOpen(index)) {
        Trace("WriteSync: WriteFile", ENODEV);
        throw XUSBException(kResultWriteFailed, ENODEV);
    }
    // The frame goes out of the slot's own buffer and the slot counts as
    // writing until it completes, so a write that outlasts the wait below
    // never reads the caller's memory and no later write overwrites it.
    slot.writeTag = 0;
    slot.writeLength = length;
    if (length > 0)
        std::memcpy(slot.writeBuffer.get(), data, length);
    SubmitWrite(index, "WriteSync: WriteFile");
    if (WaitWriteDone(index, WaitClock::now() + milliseconds(kSyncWriteMs))) {
        if (slot.writeError != 0) {
            Trace("WriteSync: GetOverlappedResult", slot.writeError);
            throw XUSBException(kResultWriteFailed, Detail(slot.writeError));
        }
        return static_cast<int32_t>(slot.writeBytes);
    }
    // Not cancelled: its completion is reported later, with tag 0. Until
    // then later writes fail at once.
    slot.writeStuck = true;
    Trace("WriteSync: WriteFile Timeout", ETIMEDOUT);
    throw XUSBException(kResultWriteFailed, ETIMEDOUT);
}

void CUSBMan::HandleWriteCompletion(int index, const Driver::SCompletion& completion)
{
    SPortSlot& slot = Slot(index);
    if (!slot.writePending)
        return ReportStray(index);
    if (!slot.HasPort()) {
        slot.writePending = false;
        return;
    }
    // The device halted its OUT endpoint: the frame did not go. The halt is
    // cleared and the frame sent once more; a halt right after that counts
    // as the write's failure.
    if (completion.error == EPIPE && slot.writeRecovery == 0) {
        slot.writeRecovery = 1;
        wxLogTrace("lumo.usb", "WriteAsync: slot %d: bulk OUT endpoint stalled, clearing the halt", index);
        if (const int32_t error = m_driver->ClearHalt(slot.handle, Driver::ETransfer::Write); error != 0) {
            Trace("WriteAsync: ClearHalt", error);
        } else if (const int32_t again = m_driver->SubmitWrite(slot.handle, slot.writeBuffer.get(), slot.writeLength);
                   again != 0) {
            Trace("WriteAsync: WriteFile", again);
        } else {
            return; // still writing
        }
    }
    slot.writePending = false;
    slot.writeStuck = false;
    slot.writeError = completion.error;
    slot.writeBytes = completion.bytes;
    SUSBResult result{kResultSuccess, 0};
    if (completion.error != 0) {
        Trace("GetOverlappedResult: WriteAsync", completion.error);
        result = {kResultWriteFailed, Detail(completion.error)};
    }
    if (slot.owner)
        slot.owner->OnWriteDone(result, static_cast<int32_t>(completion.bytes), slot.writeTag, slot.writeSequence);
}

// --- hand-off: GUI thread side ---------------------------------------------------------

void CUSBMan::OnSlotEvent(CSlotEvent& event)
{
    const int index = event.GetIndex();
    if (!ValidIndex(index))
        return;
    SPortSlot& slot = Slot(index);
    // Only this thread moves the generation on: no lock needed to read it.
    if ((slot.handOff.generation & kGenerationMask) != event.GetGeneration())
        return; // for an earlier open of the slot
    switch (event.GetKind()) {
    case CSlotEvent::EKind::Read:
    case CSlotEvent::EKind::Write: {
        const Driver::ETransfer transfer =
            event.GetKind() == CSlotEvent::EKind::Read ? Driver::ETransfer::Read : Driver::ETransfer::Write;
        HandleStrays(index);
        // Taken already by a wait of this thread when empty.
        IClock::TimePoint arrivedAt{};
        if (const std::optional<Driver::SCompletion> completion = TakeCompletion(index, transfer, &arrivedAt)) {
            if (transfer == Driver::ETransfer::Read)
                HandleReadCompletion(index, *completion, arrivedAt);
            else
                HandleWriteCompletion(index, *completion);
        }
        return;
    }
    case CSlotEvent::EKind::Interrupt:
        return HandleInterrupts(index);
    }
}

std::optional<Driver::SCompletion> CUSBMan::TakeCompletion(int index, Driver::ETransfer transfer,
                                                            IClock::TimePoint* arrivedAt)
{
    SPortSlot::SHandOff& handOff = Slot(index).handOff;
    std::lock_guard lock(handOff.lock);
    std::optional<Driver::SCompletion> taken;
    taken.swap(transfer == Driver::ETransfer::Read ? handOff.read : handOff.write);
    if (arrivedAt)
        *arrivedAt = handOff.readAt;
    return taken;
}

void CUSBMan::HandleStrays(int index)
{
    SPortSlot& slot = Slot(index);
    uint32_t strays = 0;
    {
        std::lock_guard lock(slot.handOff.lock);
        std::swap(strays, slot.handOff.strays);
    }
    for (; strays > 0; --strays)
        ReportStray(index);
}

void CUSBMan::ReportStray(int index)
{
    SPortSlot& slot = Slot(index);
    wxLogTrace("lumo.usb", "IOCompletionThread: slot %d: a completion of no outstanding transfer", index);
    if (slot.owner && slot.HasPort())
        slot.owner->OnStreamError({kResultNoMatchingTransfer, 0});
}

void CUSBMan::HandleInterrupts(int index)
{
    SPortSlot& slot = Slot(index);
    std::optional<int32_t> error;
    slot.takenPackets.clear();
    {
        std::lock_guard lock(slot.handOff.lock);
        slot.takenPackets.swap(slot.handOff.packets);
        error.swap(slot.handOff.interruptError);
    }
    if (!slot.owner || !slot.HasPort())
        return;
    // A packet is always reported whole, 16 bytes.
    for (const SPortSlot::SHandOff::Packet& packet : slot.takenPackets)
        slot.owner->OnInterruptData({kResultSuccess, 0}, packet.data(), kPacketSize);
    // Once per open: the pipe stays stopped, and the port goes on without
    // interrupt packets.
    if (error && !slot.interruptReported) {
        slot.interruptReported = true;
        Trace("ReadInterruptPacket", *error);
        slot.owner->OnInterruptData({kResultInterruptFailed, Detail(*error)}, nullptr, 0);
    }
}

// --- hand-off: completion thread -----------------------------------------------------

void CUSBMan::DispatchCompletion(const Driver::SCompletion& completion)
{
    const int index = static_cast<int>(completion.key & kIndexMask);
    if (!ValidIndex(index)) {
        wxLogTrace("lumo.usb", "IOCompletionThread: completion for unknown slot %d", index);
        return;
    }
    SPortSlot::SHandOff& handOff = Slot(index).handOff;
    const uint32_t generation = (completion.key >> kGenerationShift) & kGenerationMask;
    {
        std::lock_guard lock(handOff.lock);
        if ((handOff.generation & kGenerationMask) != generation) {
            wxLogTrace("lumo.usb", "IOCompletionThread: late completion of slot %d dropped", index);
            return;
        }
        std::optional<Driver::SCompletion>& place =
            completion.transfer == Driver::ETransfer::Read ? handOff.read : handOff.write;
        if (place) {
            ++handOff.strays;
        } else {
            place = completion;
            if (completion.transfer == Driver::ETransfer::Read)
                handOff.readAt = m_clock->Now();
        }
    }
    handOff.arrived.notify_all();
    QueueEvent(new CSlotEvent(static_cast<uint8_t>(index), generation,
                              completion.transfer == Driver::ETransfer::Read ? CSlotEvent::EKind::Read
                                                                            : CSlotEvent::EKind::Write));
}

// --- hand-off: listener thread -------------------------------------------------------

void CUSBMan::ReadInterruptEvents(int index)
{
    if (!ValidIndex(index))
        return;
    SPortSlot::SHandOff& handOff = Slot(index).handOff;
    uint32_t generation = 0;
    {
        std::lock_guard lock(handOff.lock);
        if (handOff.listenHandle == Driver::kInvalidHandle)
            return;
        const bool waiting = !handOff.packets.empty() || handOff.interruptError.has_value();
        while (handOff.packets.size() < kHeldPacketLimit) {
            SPortSlot::SHandOff::Packet packet{};
            int32_t error = 0;
            const int32_t n =
                m_driver->ReadInterruptPacket(handOff.listenHandle, packet.data(), kPacketSize, error);
            if (n == 0)
                break;
            if (n < 0) {
                if (!handOff.interruptError)
                    handOff.interruptError = error;
                break;
            }
            handOff.packets.push_back(packet);
        }
        // One event for what waits; an event already queued takes all of it.
        if (waiting || (handOff.packets.empty() && !handOff.interruptError))
            return;
        generation = handOff.generation & kGenerationMask;
    }
    QueueEvent(new CSlotEvent(static_cast<uint8_t>(index), generation, CSlotEvent::EKind::Interrupt));
}

} // namespace Brom::USB
