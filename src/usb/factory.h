#pragma once
// The stream factory: owns the USB manager, turns its device reports into
// events for the chain of handlers in front of it, and makes device streams.

#include <memory>

#include "usb/device_info.h"
#include "usb/event_handler_ex.h"
#include "usb/factory_callback.h"

namespace Brom::USB {

class CStreamDuplex;
class CUSBMan;

class CFactory : public Brom::CEventHandlerEx, public IFactoryCallback {
public:
    static constexpr int kSlotCount = 20;

    /// Points the factory's events at `listener`, starts the USB manager with
    /// 20 slots and schedules its first device scan. Throws XUSBException
    /// when the transport cannot start. GUI thread.
    CFactory(wxEvtHandler* listener, int id);
    /// Stops the manager. Streams (and the port owning them) go first.
    ~CFactory() override;

    CUSBMan* GetManager() const { return m_manager.get(); }

    /// A stream bound to the first slot whose device matches `filter`, is not
    /// flagged open-denied and is not open yet (it opens the device at once);
    /// otherwise a stream waiting for a matching device, or null when
    /// `passive`. Events of the stream go to `sink` with `id`. GUI thread.
    std::unique_ptr<CStreamDuplex> CreateStream(const SDeviceFilter& filter, wxEvtHandler* sink, int id,
                                                bool passive);

    // IFactoryCallback: each posts one event.
    void DeviceArrived(int index) override;
    void DeviceRemoved(int index) override;
    void DeviceError(int index, const SUSBResult& result) override;
    /// Any thread: from another thread it is handed to the GUI thread first.
    void ManagerError(const SUSBResult& result) override;

private:
    std::unique_ptr<CUSBMan> m_manager;
};

} // namespace Brom::USB
