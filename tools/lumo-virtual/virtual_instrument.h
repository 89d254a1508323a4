#pragma once
// The emulated instrument plugged into a umockdev testbed: a process started
// after it, with this process's environment, finds it on the virtual USB
// bus through libusb. Its ioctls are answered on umockdev's worker thread,
// its timing runs on the instrument's own thread.
//
// Threads: construct, PowerOff and destroy on one thread; this process must
// run under umockdev's preload (CPreload).

#include <memory>
#include <optional>

#include "emulator/device/instrument.h"
#include "emulator/umockdev/umockdev_device.h"

namespace Lumo::Virtual {

class CVirtualInstrument {
public:
    /// Powers up the scenario's instrument, factory-fresh or with `kept`,
    /// and plugs it in. Sets UMOCKDEV_DIR to the testbed for the processes
    /// started from now on. Throws std::invalid_argument when `kept` does not
    /// fit the instrument, std::runtime_error when the testbed fails.
    CVirtualInstrument(const Emulator::SScenario& scenario, const std::optional<Emulator::SInstrumentState>& kept);
    ~CVirtualInstrument();
    CVirtualInstrument(const CVirtualInstrument&) = delete;
    CVirtualInstrument& operator=(const CVirtualInstrument&) = delete;

    /// Ends the session: lets the instrument finish what it was doing (at
    /// most `limit`; a reboot comes back on the bus) unless `cutNow`, then
    /// cuts its power. Returns what it keeps. `settled` false: it was still
    /// busy after `limit` (or cut at once) and lost the work under way.
    Emulator::SInstrumentState PowerOff(bool cutNow, Emulator::STimeModel::Duration limit, bool& settled);

    const Emulator::CInstrument& Instrument() const { return *m_instrument; }

private:
    std::unique_ptr<Emulator::CInstrument> m_instrument;
    std::unique_ptr<Emulator::CUmockdevDevice> m_bus;
};

} // namespace Lumo::Virtual
