/*
 * Owns the emulated instrument and the virtual bus device built on it, from power-up to power cut.
 * The constructor publishes the testbed's folder in this process's environment, which a command
 * inherits only if it is spawned afterwards. PowerOff optionally waits, unplugs, syncs the bus and
 * then reads the state that is kept.
 */
#include "emulator/device/instrument_inspection.h"
#include "lumo-virtual/virtual_instrument.h"

#include <cstdlib>
#include <stdexcept>

namespace Lumo::Virtual {

CVirtualInstrument::CVirtualInstrument(const Emulator::SScenario& scenario,
                                       const std::optional<Emulator::SInstrumentState>& kept)
{
    m_instrument = kept ? std::make_unique<Emulator::CInstrument>(scenario, *kept)
                        : std::make_unique<Emulator::CInstrument>(scenario);
    m_bus = std::make_unique<Emulator::CUmockdevDevice>(*m_instrument);
    if (::setenv("UMOCKDEV_DIR", m_bus->RootDir().c_str(), 1) != 0)
        throw std::runtime_error("cannot name the testbed to the command");
}

CVirtualInstrument::~CVirtualInstrument()
{
    m_bus.reset(); // before the instrument it observes
}

Emulator::SInstrumentState CVirtualInstrument::PowerOff(bool cutNow, Emulator::STimeModel::Duration limit,
                                                        bool& settled)
{
    // With cutNow the && skips the wait entirely and settled is false, which main tells apart from
    // a timeout by looking at its own option.
    settled = !cutNow && HandsOn(*m_instrument).WaitSettled(limit);
    // Pulling the plug forgets a reboot under way, as a real power cut does.
    HandsOn(*m_instrument).Unplug();
    m_bus->Sync();
    return Inspect(*m_instrument).State();
}

} // namespace Lumo::Virtual
