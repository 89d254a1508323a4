/*
 * Lets tests and tools act on a CInstrument from outside the USB interface and look at its private
 * state, which both classes here reach as friends. The controls change state under m_mutex and
 * tell the observers after releasing it, while the clock calls go straight to the scheduler
 * without that lock. The inspection calls lock the same mutex and return values of their own, so a
 * result stays as it was while the instrument runs on. Two calls in a row may therefore see
 * different moments.
 */
#include "emulator/device/instrument_inspection.h"

namespace Lumo::Emulator {

// --- hands-on controls ---

void CInstrumentHands::Unplug()
{
    uint8_t oldAddress = 0;
    {
        std::lock_guard lock(m_instrument.m_mutex);
        if (!m_instrument.m_attached) {
            ++m_instrument.m_epoch; // a reboot under way does not come back by itself
            return;
        }
        oldAddress = m_instrument.m_address;
        m_instrument.Detach();
    }
    // Called with the mutex released: it is not recursive, so an observer that calls back into a
    // method taking it would deadlock. The address was saved beforehand because the instrument may
    // come back under another one.
    m_instrument.NotifyDetached(oldAddress);
}

void CInstrumentHands::Plug()
{
    uint8_t address = 0;
    {
        std::lock_guard lock(m_instrument.m_mutex);
        if (m_instrument.m_attached)
            return;
        // Outdates a return still scheduled by a reboot, which would otherwise attach the
        // instrument a second time.
        ++m_instrument.m_epoch;
        m_instrument.AttachAfterBoot(std::nullopt);
        address = m_instrument.m_address;
    }
    m_instrument.NotifyAttached(address);
}

void CInstrumentHands::SendInterruptPacket(std::span<const uint8_t> packet)
{
    {
        std::lock_guard lock(m_instrument.m_mutex);
        if (!m_instrument.m_attached)
            return;
        std::vector<uint8_t> bytes(packet.begin(), packet.end());
        // Brings the packet to the fixed size: a shorter one is padded with zeros, a longer one
        // loses its tail, and an empty one becomes all zeros.
        bytes.resize(kInterruptPacketSize, 0);
        m_instrument.m_interruptIn.push_back(std::move(bytes));
    }
    m_instrument.NotifyInterrupt();
}

// With the ManualInline clock, replies, reboots and observer calls that fall due run inside this
// call, on the caller's thread. Taking m_mutex here would block that work.
void CInstrumentHands::AdvanceTime(STimeModel::Duration span)
{
    m_instrument.m_scheduler.Advance(span);
}

void CInstrumentHands::WaitIdle()
{
    m_instrument.m_scheduler.WaitIdle();
}

bool CInstrumentHands::WaitSettled(STimeModel::Duration limit)
{
    return m_instrument.m_scheduler.WaitEmpty(limit);
}


// --- inspection ---

SInstrumentState CInstrumentInspection::State() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    const CFlashMemory& flash = m_instrument.m_it.Flash();
    SInstrumentState state;
    state.flashAddress = flash.BaseAddress();
    state.flashBlockSize = flash.BlockSize();
    state.flashBlocks = flash.BlockCount();
    state.flash = flash.HeldContents();
    state.writable = flash.HeldWritable();
    state.imageCommitted = m_instrument.m_it.ImageCommitted();
    state.updatePending = m_instrument.m_updatePending;
    state.bootVersion = m_instrument.m_bootVersion;
    state.serialNumber = m_instrument.m_serialNumber;
    return state;
}

EMode CInstrumentInspection::Mode() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_mode;
}

SSoftwareVersion CInstrumentInspection::ReportedVersion() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_running;
}

// Tells what the boot loader would start, which can differ from ReportedVersion until the next
// boot. An image that is written but not yet committed gives nullopt, whatever the flash holds.
std::optional<SSoftwareVersion> CInstrumentInspection::FlashOsVersion() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    if (!m_instrument.m_it.ImageCommitted())
        return std::nullopt;
    return m_instrument.BootImageIn(m_instrument.m_it.Flash());
}

std::vector<uint8_t> CInstrumentInspection::FlashContents() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    const auto bytes = m_instrument.m_it.Flash().Contents();
    // The copy is made while the lock is held, since later writes change the flash itself.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint32_t CInstrumentInspection::FlashAddress() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_it.Flash().BaseAddress();
}

uint32_t CInstrumentInspection::FlashBlockSize() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_it.Flash().BlockSize();
}

bool CInstrumentInspection::ImageCommitted() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_it.ImageCommitted();
}

std::vector<SReceivedFrame> CInstrumentInspection::ReceivedFrames() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_received;
}

std::vector<std::vector<uint8_t>> CInstrumentInspection::SentFrames() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_sent;
}

std::vector<SDisplay> CInstrumentInspection::Displays() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_ui.Displays();
}

std::string CInstrumentInspection::DisplayText(size_t display, size_t line) const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_ui.Text(display, line);
}

std::optional<uint8_t> CInstrumentInspection::DisplayProgress(size_t display) const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_ui.Progress(display);
}

std::vector<SDisplayEvent> CInstrumentInspection::DisplayHistory() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_ui.History();
}

uint32_t CInstrumentInspection::AttachCount() const
{
    std::lock_guard lock(m_instrument.m_mutex);
    return m_instrument.m_attachCount;
}

void CInstrumentHands::ForgetLogs()
{
    std::lock_guard lock(m_instrument.m_mutex);
    m_instrument.m_received.clear();
    // clear() alone keeps the capacity, so this asks for the memory back after a long run. Replies
    // still queued for the host and the attach and bulk OUT counters are left alone.
    m_instrument.m_received.shrink_to_fit();
    m_instrument.m_sent.clear();
    m_instrument.m_sent.shrink_to_fit();
    m_instrument.m_ui.ForgetHistory();
}

} // namespace Lumo::Emulator
