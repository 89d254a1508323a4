#pragma once
// A host's end of one emulated instrument, through the driver interface
// alone: the test thread plays the completion thread, and every step waits
// until the instrument has nothing due, so that what it answered (or did not)
// is known without sleeping.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/device/instrument.h"
#include "usb/driver/emulated/emulated_driver.h"

namespace LumoTest {

class CEmulatedLink {
public:
    /// An instrument built from `scenario` (",speed=fast" is added unless a
    /// speed is given) plugged into a fresh emulated driver.
    explicit CEmulatedLink(const std::string& scenario, Lumo::Emulator::EClock clock = Lumo::Emulator::EClock::Steady);
    /// An instrument made elsewhere plugged into a fresh emulated driver.
    explicit CEmulatedLink(std::shared_ptr<Lumo::Emulator::CInstrument> instrument);
    ~CEmulatedLink();

    Lumo::Emulator::CInstrument& Instrument() { return *m_instrument; }
    Brom::USB::Driver::CEmulatedDriver& Driver() { return *m_driver; }

    /// The instrument's current path ("" when not on the bus).
    std::string Path();
    /// Opens the current path as the port and starts the read.
    Brom::USB::Driver::EOpenStatus OpenPort();
    /// Opens the current path for querying; returns the handle or kInvalidHandle.
    Brom::USB::Driver::Handle OpenQuery();
    void ClosePort();
    Brom::USB::Driver::Handle Port() const { return m_port; }

    /// Writes one transfer; returns the frames the instrument answered with
    /// once it is idle (empty: no answer).
    std::vector<std::vector<uint8_t>> Exchange(const std::vector<uint8_t>& frame);
    /// Exchange expecting exactly one answer; nullopt otherwise.
    std::optional<std::vector<uint8_t>> Request(const std::vector<uint8_t>& frame);

    /// Waits until the instrument is idle and collects completions.
    void Settle();
    /// Manual clock: moves the instrument's time and collects completions.
    void Advance(std::chrono::microseconds span);

    /// After a reboot: closes the old port, opens the new path. False when the
    /// instrument is not back or the path did not change.
    bool Reconnect();

    /// Vendor/standard IN control transfer on a handle; nullopt on failure
    /// (errno in `error`).
    std::optional<std::vector<uint8_t>> ControlIn(Brom::USB::Driver::Handle h, uint8_t type, uint8_t request,
                                                  uint16_t value, uint16_t index, uint16_t length,
                                                  int32_t* error = nullptr);
    /// 2- or 4-byte little-endian vendor word from the device (0xC0).
    std::optional<uint32_t> VendorWord(uint8_t request, uint16_t length);

    /// Completions seen so far (reads and writes), errors included.
    const std::vector<Brom::USB::Driver::SCompletion>& Completions() const { return m_completions; }
    /// Number of read completions with ENODEV.
    int GoneReads() const;

private:
    void SubmitRead();

    std::shared_ptr<Lumo::Emulator::CInstrument> m_instrument;
    std::shared_ptr<Brom::USB::Driver::CEmulatedDriver> m_driver;
    Brom::USB::Driver::Handle m_port = Brom::USB::Driver::kInvalidHandle;
    std::string m_portPath;
    std::vector<uint8_t> m_readBuffer;
    bool m_readOut = false;
    std::vector<std::vector<uint8_t>> m_replies;
    std::vector<Brom::USB::Driver::SCompletion> m_completions;
};

} // namespace LumoTest
