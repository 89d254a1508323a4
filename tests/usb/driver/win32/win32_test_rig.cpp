/*
 * Records driver notifications and puts a time limit on waiting for them or for a completion. The
 * listener's callbacks change its state under one mutex and then notify; getters and waits take
 * the same mutex.
 */
#include "usb/driver/win32/win32_test_rig.h"

#include <stdexcept>
#include <thread>

#include "emulator/codec/frame.h"
#include "emulator/scenario/scenario.h"

namespace LumoTest {

using Brom::USB::Driver::EPowerEvent;

void CRecordingListener::OnDeviceChange()
{
    std::lock_guard lock(m_mutex);
    ++m_deviceChanges;
    m_changed.notify_all();
}

void CRecordingListener::OnPowerEvent(EPowerEvent event)
{
    std::lock_guard lock(m_mutex);
    m_power.push_back(event);
    m_changed.notify_all();
}

int CRecordingListener::DeviceChanges() const
{
    std::lock_guard lock(m_mutex);
    return m_deviceChanges;
}

std::vector<EPowerEvent> CRecordingListener::PowerEvents() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so a caller can walk it while later events are appended.
    return m_power;
}

bool CRecordingListener::WaitDeviceChanges(int count) const
{
    std::unique_lock lock(m_mutex);
    // The count is a total since construction: with 2 already heard, waiting for 2 returns at
    // once.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_deviceChanges >= count; });
}

bool CRecordingListener::WaitPowerEvents(size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_power.size() >= count; });
}

std::shared_ptr<Lumo::Emulator::CInstrument> MakeInstrument(const std::string& scenario)
{
    Lumo::Emulator::SScenario parsed;
    std::string error;
    // "normal" is parsed as "normal,speed=fast".
    if (!Lumo::Emulator::ParseScenario(scenario + ",speed=fast", parsed, error))
        throw std::invalid_argument(error);
    return std::make_shared<Lumo::Emulator::CInstrument>(parsed);
}

bool WaitCompletion(Brom::USB::Driver::CWin32Driver& driver, Brom::USB::Driver::SCompletion& out,
                    std::chrono::seconds guard)
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // False means the guard ran out with finished still unset; only then is the blocked wait
        // below woken.
        if (!done.wait_for(lock, guard, [&] { return finished; }))
            driver.WakeCompletion();
    });
    int32_t error = 0;
    const bool ok = driver.WaitCompletion(out, error);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    // The watchdog holds references to these locals, so it must end before they do.
    watchdog.join();
    return ok && !out.wake;
}

std::vector<uint8_t> VersionQueryFrame()
{
    return Lumo::Emulator::EncodeFrame(7, 0, 0, {});
}

} // namespace LumoTest
