#pragma once
// What the emulated instrument offers tests, tools, benchmarks and fuzz
// targets besides being a USB device: a look inside (CInstrumentInspection)
// and hands on its cable and its clock (CInstrumentHands). A library of its
// own, lumo_emulator_inspect, which the updating program does not link: code
// that reaches for these without it does not compile, for the instrument
// itself has none of them.
//
// Both are views of one instrument, which must outlive them; they are cheap
// to make where they are used: Inspect(instrument).FlashContents(),
// HandsOn(instrument).Unplug().
//
// Threads: as the instrument, everything is thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/device/instrument.h"

namespace Lumo::Emulator {

/// A look inside one instrument: every answer is a copy.
class CInstrumentInspection {
public:
    explicit CInstrumentInspection(const CInstrument& instrument) : m_instrument(instrument) {}

    /// What it would keep if the power failed now.
    SInstrumentState State() const;

    EMode Mode() const;
    /// Version and build the instrument reports now (running software).
    SSoftwareVersion ReportedVersion() const;
    /// Version of the bootable OS in flash, if there is one.
    std::optional<SSoftwareVersion> FlashOsVersion() const;
    std::vector<uint8_t> FlashContents() const;
    uint32_t FlashAddress() const;
    uint32_t FlashBlockSize() const;
    bool ImageCommitted() const;
    /// Every frame received on bulk OUT (the bytes up to a short or
    /// zero-length packet), in order, with what became of it.
    std::vector<SReceivedFrame> ReceivedFrames() const;
    /// Every frame the instrument sent (as sent, corruption included).
    std::vector<std::vector<uint8_t>> SentFrames() const;
    std::vector<SDisplay> Displays() const;
    std::string DisplayText(size_t display, size_t line) const;
    std::optional<uint8_t> DisplayProgress(size_t display) const;
    std::vector<SDisplayEvent> DisplayHistory() const;
    /// Number of times the instrument came onto the bus (1 after construction).
    uint32_t AttachCount() const;

private:
    const CInstrument& m_instrument;
};

/// Hands on one instrument: its cable, its interrupt pipe, its clock, its logs.
class CInstrumentHands {
public:
    explicit CInstrumentHands(CInstrument& instrument) : m_instrument(instrument) {}

    /// Pulls the cable: leaves the bus now; a pending reboot is forgotten.
    void Unplug();
    /// Plugs it in: powers up (update mode if an update is pending or the
    /// flash does not boot, else the OS) at a new address. No effect while
    /// attached.
    void Plug();
    /// Sends one interrupt IN packet (padded / cut to 16 bytes).
    void SendInterruptPacket(std::span<const uint8_t> packet);
    /// Manual clock: moves time forward; returns once all that became due ran.
    void AdvanceTime(STimeModel::Duration span);
    /// Returns once nothing is due now (replies and bus changes delivered).
    void WaitIdle();
    /// Steady clock: returns true once the instrument has nothing left to do
    /// (replies sent, a reboot back on the bus), false if it still has after
    /// `limit`.
    bool WaitSettled(STimeModel::Duration limit);
    /// Drops the logs (received and sent frames, display history), for a
    /// long run that inspects only what follows. Counts that scenarios
    /// depend on are kept.
    void ForgetLogs();

private:
    CInstrument& m_instrument;
};

inline CInstrumentInspection Inspect(const CInstrument& instrument)
{
    return CInstrumentInspection(instrument);
}

inline CInstrumentHands HandsOn(CInstrument& instrument)
{
    return CInstrumentHands(instrument);
}

} // namespace Lumo::Emulator
