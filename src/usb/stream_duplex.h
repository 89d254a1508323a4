#pragma once
// A device stream: joins one device slot of the USB manager to one port.
// It receives the slot's completions (IStreamCallback, on the GUI thread)
// and posts each as an event to the port.

#include <atomic>
#include <cstdint>
#include <string>

#include "usb/device_info.h"
#include "usb/event_handler_ex.h"
#include "usb/stream_callback.h"
#include "usb/usb_event.h"

namespace Brom::USB {

class CFactory;
class CUSBMan;

class CStreamDuplex : public Brom::CEventHandlerEx, public IStreamCallback {
public:
    /// A stream for a known slot: opens the device at once and posts
    /// EVT_USB_STREAM_OPENED, or EVT_USB_STREAM_RESULT when the open fails
    /// (the stream then keeps the slot index). Once that device has gone, the
    /// stream takes the next arrival of its product and firmware kind,
    /// narrowed to `filter`'s serial number and USB port when it names them.
    /// A stream that opened the device its serial number chose keeps to that
    /// device's USB port from then on instead (see Follow). GUI thread.
    CStreamDuplex(CFactory* factory, uint8_t slot, const SDeviceFilter& filter, wxEvtHandler* port, int id);
    /// A stream waiting for the first arriving device that matches `filter`.
    /// GUI thread.
    CStreamDuplex(CFactory* factory, const SDeviceFilter& filter, wxEvtHandler* port, int id);
    /// Leaves the factory's chain and closes the port it opened. GUI thread.
    ~CStreamDuplex() override;

    /// A disabled stream drops OnStreamError results and ignores arrivals.
    /// Any thread (the completion and listener threads read it).
    void SetEnabled(bool enabled) { m_enabled.store(enabled); }
    bool IsEnabled() const { return m_enabled.load(); }
    /// The bound slot; 255 when unbound. Any thread; on another than the GUI
    /// thread the answer may be out of date at once.
    uint8_t GetDeviceIndex() const { return m_slot.load(); }
    /// Bound and the manager reports the slot open. GUI thread.
    bool IsOpen() const;
    /// The bound slot's device record; null when unbound. GUI thread (the
    /// record belongs to the manager's slot table).
    const CUSBDeviceInfo* GetDeviceInfo() const;
    /// Set at construction; narrowed to a USB port when the device a serial
    /// number chose has been opened. GUI thread.
    const SDeviceFilter& GetFilter() const { return m_filter; }

    /// The manager's writes on the bound slot. An unbound stream writes
    /// nothing and throws {kResultWriteFailed, ENODEV}. GUI thread.
    int32_t WriteSync(const uint8_t* data, uint32_t length);
    int32_t WriteAsync(const uint8_t* data, uint32_t length, uintptr_t tag);

    static std::string ResultText(const SUSBResult& result);

    /// The factory's EVT_USB_DEVICE_ARRIVAL: an unbound, enabled stream binds
    /// a matching device and opens it; other arrivals go on down the chain.
    void OnDeviceArrival(CEvent& event);

    // IStreamCallback: each posts one event to the port.
    void OnInterruptData(const SUSBResult& result, const uint8_t* data, int32_t length) override;
    void OnReadData(const SUSBResult& result, const uint8_t* data, int32_t length) override;
    void OnWriteDone(const SUSBResult& result, int32_t length, uintptr_t tag, int32_t sequence) override;
    void OnStreamError(const SUSBResult& result) override;
    void OnDeviceRemoved() override;

private:
    /// After an open: when the filter chose the device by its serial number,
    /// keep to the USB port it is plugged into from now on, so that the
    /// stream follows it through its reboots even where its boot software
    /// reports no serial number, or another one.
    void Follow(const CUSBDeviceInfo& info);
    void PostIO(wxEventType type, const SUSBResult& result, const uint8_t* data, int32_t length,
                uintptr_t tag, int32_t sequence);
    void PostOpened();
    void PostResult(const SUSBResult& result);

    CFactory* m_factory;
    std::atomic<uint8_t> m_slot;
    CUSBMan* m_manager;
    SDeviceFilter m_filter;
    std::string m_chosenSerial; ///< the serial number that chose the device it follows
    std::atomic<bool> m_enabled{true};
};

} // namespace Brom::USB
