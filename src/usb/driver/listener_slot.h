#pragma once
// Where a driver backend keeps its IDriverListener, and how it calls it: the
// one lock around the slot is held while the listener runs, so once
// Set(nullptr) has returned no call is running or will start.

#include <mutex>

#include "usb/driver/driver.h"

namespace Brom::USB::Driver {

class CListenerSlot {
public:
    CListenerSlot() = default;
    CListenerSlot(const CListenerSlot&) = delete;
    CListenerSlot& operator=(const CListenerSlot&) = delete;

    /// Sets (or clears, with null) the listener. Any thread; blocks while a
    /// call to the previous listener is running, so it must not be called
    /// from inside the listener.
    void Set(IDriverListener* listener);

    /// Calls the listener's OnDeviceChange / OnPowerEvent, if one is set,
    /// on the calling thread (a backend thread), under the slot's lock.
    void DeviceChange();
    void PowerEvent(EPowerEvent event);

private:
    std::mutex m_mutex; // held while the listener is called
    IDriverListener* m_listener = nullptr;
};

} // namespace Brom::USB::Driver
