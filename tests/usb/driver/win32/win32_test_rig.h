#pragma once
// The Windows backend over the model of the kernel driver, with emulated
// instruments plugged in: what the backend's tests share.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/device/instrument.h"
#include "usb/driver/win32/kernel_driver_model.h"
#include "usb/driver/win32/win32_driver.h"

namespace LumoTest {

/// Records the backend's notifications (called on its notifier thread).
class CRecordingListener final : public Brom::USB::Driver::IDriverListener {
public:
    void OnDeviceChange() override;
    void OnPowerEvent(Brom::USB::Driver::EPowerEvent event) override;

    int DeviceChanges() const;
    std::vector<Brom::USB::Driver::EPowerEvent> PowerEvents() const;
    /// Waits (hang guard only) until `count` device changes were heard.
    bool WaitDeviceChanges(int count) const;
    bool WaitPowerEvents(size_t count) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_deviceChanges = 0;
    std::vector<Brom::USB::Driver::EPowerEvent> m_power;
};

/// Emulated instrument for `scenario` (NAME[,key=value...], fast timing).
std::shared_ptr<Lumo::Emulator::CInstrument> MakeInstrument(const std::string& scenario);

/// WaitCompletion with a hang guard: a wake-up is posted when nothing has
/// arrived after `guard`; false then.
bool WaitCompletion(Brom::USB::Driver::CWin32Driver& driver, Brom::USB::Driver::SCompletion& out,
                    std::chrono::seconds guard = std::chrono::seconds(10));

/// A Ctrl version query (protocol 7, version 0, message 0), as sent on the
/// bulk OUT pipe.
std::vector<uint8_t> VersionQueryFrame();

} // namespace LumoTest
