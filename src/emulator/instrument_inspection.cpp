// What the emulated instrument offers tests and tools besides being a USB
// device: hands on its cable and its clock, and a look inside. A library of
// its own (lumo_emulator_inspect) that the updating program does not link.

#include "emulator/instrument.h"

namespace Lumo::Emulator {

// --- hands-on controls ---

void CInstrument::Unplug()
{
    uint8_t oldAddress = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_attached) {
            ++m_epoch; // a reboot under way does not come back by itself
            return;
        }
        // Copied while the lock is held, as the notification below runs after its release, when
        // the member may already have changed.
        oldAddress = m_address;
        Detach();
    }
    // Called with the lock released, so that a listener which calls back into the instrument does
    // not meet a mutex its own caller holds.
    NotifyDetached(oldAddress);
}

void CInstrument::Plug()
{
    uint8_t address = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_attached)
            return;
        // Outdates a reboot still under way, as Unplug does, so that it does not bring the
        // instrument onto the bus a second time.
        ++m_epoch;
        AttachAfterBoot(std::nullopt);
        address = m_address;
    }
    NotifyAttached(address);
}

void CInstrument::SendInterruptPacket(std::span<const uint8_t> packet)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_attached)
            return;
        std::vector<uint8_t> bytes(packet.begin(), packet.end());
        // Pads and cuts in one step: with 16 bytes, a packet of 5 gains 11 zeros and one of 20
        // loses its last 4.
        bytes.resize(kInterruptPacketSize, 0);
        m_interruptIn.push_back(std::move(bytes));
    }
    NotifyInterrupt();
}

void CInstrument::AdvanceTime(STimeModel::Duration span)
{
    // Runs without m_mutex, as do the two waits below: work that falls due and needs the lock
    // could not finish while this thread held it.
    m_scheduler.Advance(span);
}

void CInstrument::WaitIdle()
{
    m_scheduler.WaitIdle();
}

bool CInstrument::WaitSettled(STimeModel::Duration limit)
{
    return m_scheduler.WaitEmpty(limit);
}


// --- inspection ---

SInstrumentState CInstrument::State() const
{
    // One lock covers all fields, so flash, flags and modes belong to the same moment. Reading
    // them through separate calls could mix two states.
    std::lock_guard lock(m_mutex);
    const CFlashMemory& flash = m_it.Flash();
    SInstrumentState state;
    state.flashAddress = flash.BaseAddress();
    state.flashBlockSize = flash.BlockSize();
    state.flashBlocks = flash.BlockCount();
    state.flash = flash.HeldContents();
    state.writable = flash.HeldWritable();
    state.imageCommitted = m_it.ImageCommitted();
    state.updatePending = m_updatePending;
    state.bootVersion = m_bootVersion;
    state.serialNumber = m_serialNumber;
    return state;
}

EMode CInstrument::Mode() const
{
    std::lock_guard lock(m_mutex);
    return m_mode;
}

SSoftwareVersion CInstrument::ReportedVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::optional<SSoftwareVersion> CInstrument::FlashOsVersion() const
{
    std::lock_guard lock(m_mutex);
    // Checked before looking at the bytes, so a partly transferred image is not reported as an OS.
    if (!m_it.ImageCommitted())
        return std::nullopt;
    return BootImageIn(m_it.Flash());
}

std::vector<uint8_t> CInstrument::FlashContents() const
{
    std::lock_guard lock(m_mutex);
    // This is only a view of the flash's own bytes; the copy has to be made before the lock is
    // released.
    const auto bytes = m_it.Flash().Contents();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint32_t CInstrument::FlashAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_it.Flash().BaseAddress();
}

uint32_t CInstrument::FlashBlockSize() const
{
    std::lock_guard lock(m_mutex);
    return m_it.Flash().BlockSize();
}

bool CInstrument::ImageCommitted() const
{
    std::lock_guard lock(m_mutex);
    return m_it.ImageCommitted();
}

std::vector<SReceivedFrame> CInstrument::ReceivedFrames() const
{
    std::lock_guard lock(m_mutex);
    // The returned copy is made before the guard releases the lock; returning a reference instead
    // would expose the log to changes by other threads.
    return m_received;
}

std::vector<std::vector<uint8_t>> CInstrument::SentFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

std::vector<SDisplay> CInstrument::Displays() const
{
    std::lock_guard lock(m_mutex);
    return m_ui.Displays();
}

std::string CInstrument::DisplayText(size_t display, size_t line) const
{
    std::lock_guard lock(m_mutex);
    return m_ui.Text(display, line);
}

std::optional<uint8_t> CInstrument::DisplayProgress(size_t display) const
{
    std::lock_guard lock(m_mutex);
    return m_ui.Progress(display);
}

std::vector<SDisplayEvent> CInstrument::DisplayHistory() const
{
    std::lock_guard lock(m_mutex);
    return m_ui.History();
}

uint32_t CInstrument::AttachCount() const
{
    std::lock_guard lock(m_mutex);
    return m_attachCount;
}

void CInstrument::ForgetLogs()
{
    std::lock_guard lock(m_mutex);
    m_received.clear();
    // Clearing alone keeps the capacity; this asks for the memory back, which matters after a long
    // run.
    m_received.shrink_to_fit();
    m_sent.clear();
    m_sent.shrink_to_fit();
    m_ui.ForgetHistory();
}

} // namespace Lumo::Emulator
