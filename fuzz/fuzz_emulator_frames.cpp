// Arbitrary bulk OUT transfers into the emulated instrument, in OS mode and in
// update mode, mixed with bulk IN reads and control transfers. A fresh
// instrument per input, on the manual clock with no delays and without a
// thread of its own: after every step the harness runs what is due, so
// replies and reboots land at the same point on every run of an input (and
// no thread is started and joined per input, which took half the time).
//
// Input layout:
//   byte 0  bit 0: start in update mode (else the OS)
//   then steps, each an opcode byte and its operands:
//     op & 3 == 0  bulk OUT of the next N bytes as they are (N: 2 bytes,
//                  big-endian, cut to what is left)
//     op & 3 == 1  the same, but the harness writes the frame length and the
//                  CRC into the transfer first (when it holds 18 bytes), so
//                  the input reaches the message handlers
//     op & 3 == 2  bulk IN with the host buffer size of the next 2 bytes
//     op & 3 == 3  control transfer with the next 8 bytes as setup packet
//                  (little-endian words)
//   After the steps every queued reply is read back.
//
// Checked: a transfer to the instrument's address is taken while it is on
// the bus; the log holds each transfer as sent; the frame checks of the log
// agree with the frame parser; every frame the instrument sends is a valid
// frame within the host's buffer; control answers fit wLength. The logs are
// checked and forgotten after every step, so a step costs the same however
// many came before it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/codec/crc16.h"
#include "emulator/codec/frame.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/scenario/scenario.h"

namespace {

namespace Emu = Lumo::Emulator;

Emu::SScenario ScenarioFor(bool updateMode)
{
    Emu::SScenario scenario;
    std::string error;
    if (!Emu::ParseScenario(updateMode ? "update-mode,speed=fast" : "normal,speed=fast", scenario, error))
        __builtin_trap();
    return scenario;
}

// What the frame checks alone make of a transfer.
Emu::EFrameVerdict CheckVerdict(std::span<const uint8_t> bytes, uint32_t maxMessage)
{
    if (bytes.size() > maxMessage)
        return Emu::EFrameVerdict::TooLarge;
    Emu::SFrame frame;
    switch (Emu::ParseFrame(bytes, frame)) {
    case Emu::EFrameCheck::Ok:
        return Emu::EFrameVerdict::Handled;
    case Emu::EFrameCheck::TooShort:
        return Emu::EFrameVerdict::TooShort;
    case Emu::EFrameCheck::LengthMismatch:
        return Emu::EFrameVerdict::LengthMismatch;
    case Emu::EFrameCheck::BadCrc:
        return Emu::EFrameVerdict::BadCrc;
    case Emu::EFrameCheck::BadProtocol:
        return Emu::EFrameVerdict::BadProtocol;
    }
    return Emu::EFrameVerdict::Unknown;
}

void CheckSentFrame(const std::vector<uint8_t>& frame, size_t maxLength)
{
    Emu::SFrame parsed;
    if (frame.size() > maxLength || Emu::ParseFrame(frame, parsed) != Emu::EFrameCheck::Ok)
        __builtin_trap();
}

class CHarness {
public:
    explicit CHarness(bool updateMode) : m_instrument(ScenarioFor(updateMode), Emu::EClock::ManualInline)
    {
        Settle();
    }

    void BulkOut(std::span<const uint8_t> bytes)
    {
        if (!m_instrument.IsAttached())
            __builtin_trap(); // every reboot of this scenario comes back by itself
        // Each transfer ends with a short or zero-length packet: one frame.
        if (m_instrument.BulkOut(m_instrument.Address(), bytes, true) != Emu::EUsbStatus::Ok)
            __builtin_trap();
        const std::vector<Emu::SReceivedFrame> log = Inspect(m_instrument).ReceivedFrames();
        if (log.size() != 1)
            __builtin_trap();
        const Emu::SReceivedFrame& entry = log.back();
        if (entry.bytes.size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), entry.bytes.begin()))
            __builtin_trap();
        // Settled before the transfer, so the frame checks decide alone
        // unless the frame passed them.
        const Emu::EFrameVerdict checked = CheckVerdict(bytes, m_instrument.MaxMessageSize());
        if (checked != Emu::EFrameVerdict::Handled ? entry.verdict != checked
                                                    : entry.verdict == Emu::EFrameVerdict::TooShort ||
                                                          entry.verdict == Emu::EFrameVerdict::LengthMismatch ||
                                                          entry.verdict == Emu::EFrameVerdict::BadCrc ||
                                                          entry.verdict == Emu::EFrameVerdict::BadProtocol ||
                                                          entry.verdict == Emu::EFrameVerdict::TooLarge)
            __builtin_trap();
        Settle();
    }

    void BulkIn(size_t maxLength)
    {
        std::vector<uint8_t> frame;
        const Emu::EUsbStatus status = m_instrument.BulkIn(m_instrument.Address(), maxLength, frame);
        if (status == Emu::EUsbStatus::Ok)
            CheckSentFrame(frame, maxLength);
        else if (status != Emu::EUsbStatus::NothingYet && status != Emu::EUsbStatus::Overflow)
            __builtin_trap();
        Settle();
    }

    void Control(const uint8_t* p)
    {
        Emu::SSetup setup;
        setup.bmRequestType = p[0];
        setup.bRequest = p[1];
        setup.wValue = static_cast<uint16_t>(p[2] | (p[3] << 8));
        setup.wIndex = static_cast<uint16_t>(p[4] | (p[5] << 8));
        setup.wLength = static_cast<uint16_t>(p[6] | (p[7] << 8));
        std::vector<uint8_t> in(3, 0xAA); // stale bytes the answer must replace
        const Emu::EUsbStatus status = m_instrument.Control(m_instrument.Address(), setup, {}, in);
        if (status == Emu::EUsbStatus::Ok ? in.size() > setup.wLength : status != Emu::EUsbStatus::Stall)
            __builtin_trap();
        Settle();
    }

    // Reads back what is still queued; every frame sent must have been valid.
    void Drain()
    {
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> frame;
            if (m_instrument.BulkIn(m_instrument.Address(), 1 << 20, frame) != Emu::EUsbStatus::Ok)
                break;
            CheckSentFrame(frame, 1 << 20);
        }
        CheckSentAndForget();
    }

private:
    // Runs what is due, then checks what was sent meanwhile.
    void Settle()
    {
        HandsOn(m_instrument).WaitIdle();
        CheckSentAndForget();
    }

    void CheckSentAndForget()
    {
        for (const std::vector<uint8_t>& frame : Inspect(m_instrument).SentFrames())
            CheckSentFrame(frame, m_instrument.MaxMessageSize());
        HandsOn(m_instrument).ForgetLogs();
    }

    Emu::CInstrument m_instrument;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    CHarness harness((data[0] & 1) != 0);
    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op & 3) {
        case 0:
        case 1: {
            if (size - at < 2) {
                at = size;
                break;
            }
            size_t n = (size_t{data[at]} << 8) | data[at + 1];
            at += 2;
            n = std::min(n, size - at);
            // Exactly the transfer's bytes, so ASan sees any read past them.
            std::vector<uint8_t> transfer(data + at, data + at + n);
            at += n;
            if ((op & 3) == 1 && transfer.size() >= Emu::kFrameOverhead) {
                const uint32_t length = static_cast<uint32_t>(transfer.size());
                for (int i = 0; i < 4; ++i)
                    transfer[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
                const size_t crcAt = transfer.size() - Emu::kFrameTrailerSize;
                const uint16_t crc = Emu::Crc16(std::span<const uint8_t>(transfer).first(crcAt));
                transfer[crcAt] = static_cast<uint8_t>(crc >> 8);
                transfer[crcAt + 1] = static_cast<uint8_t>(crc);
            }
            harness.BulkOut(transfer);
            break;
        }
        case 2:
            if (size - at < 2) {
                at = size;
                break;
            }
            harness.BulkIn((size_t{data[at]} << 8) | data[at + 1]);
            at += 2;
            break;
        case 3:
            if (size - at < 8) {
                at = size;
                break;
            }
            harness.Control(data + at);
            at += 8;
            break;
        }
    }
    harness.Drain();
    return 0;
}
