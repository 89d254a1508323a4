#pragma once
// The libusb backend's view of the bus: which of the maker's devices are
// present, what their vendor-specific interface offers, and when that
// changes (libusb's hotplug callbacks, or a thread that compares the device
// list once a second where libusb has no hotplug). Private to the backend.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "usb/driver/driver.h"
#include "usb/driver/libusb/device_path.h"
#include "usb/driver/listener_slot.h"

namespace Brom::USB::Driver {

/// What one listed interface offers: its path (which names the interface)
/// and its endpoints and strings.
struct SInterfaceInfo {
    SDevicePath path;
    uint8_t stringIndex[4] = {}; // by EStringIndex
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint16_t bulkOutPacket = 0; // packet size of bulk OUT (wMaxPacketSize's low 11 bits)
    uint8_t configuration = 1;
    uint8_t interruptIn = 0;
    uint16_t interruptSize = 0; // packet size of interrupt IN (low 11 bits)
};

class CLibusbDeviceList {
public:
    /// Watches `context`'s bus for devices with `vendorId`, telling
    /// `listener` of every change: through libusb's hotplug callbacks (run
    /// by whichever thread handles the context's events: the completion
    /// thread, or the GUI thread inside a control transfer or a close), or,
    /// with `poll` or without hotplug support, from a thread of its own.
    CLibusbDeviceList(libusb_context* context, uint16_t vendorId, bool poll, CListenerSlot& listener);
    /// Stops the polling thread or the hotplug callbacks; no change is
    /// reported once it returns.
    ~CLibusbDeviceList();
    CLibusbDeviceList(const CLibusbDeviceList&) = delete;
    CLibusbDeviceList& operator=(const CLibusbDeviceList&) = delete;

    bool UsesHotplug() const { return m_hotplugHandle != 0; }

    /// The paths of the present devices' vendor-specific interfaces, one
    /// per interface, in a stable order (bus, port path, interface, address). Empty with `error` (errno) set when libusb cannot
    /// list. Any thread.
    std::vector<std::string> Paths(int32_t& error) const;

    /// Opens the device at `path` (same bus, ports, interface and address:
    /// a device that left or came back elsewhere is not it) and describes
    /// it. Returns a libusb code: LIBUSB_ERROR_NO_DEVICE when absent. Any
    /// thread.
    int Open(const SDevicePath& path, libusb_device_handle*& handle, SInterfaceInfo& info) const;

private:
    /// Every vendor-specific interface of a device with our vendor id, in
    /// descriptor order; none for any other device.
    std::vector<SInterfaceInfo> Describe(libusb_device* device) const;
    void PollLoop();
    static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                                     libusb_hotplug_event event, void* user);

    libusb_context* const m_context;
    const uint16_t m_vendorId;
    CListenerSlot& m_listener;
    libusb_hotplug_callback_handle m_hotplugHandle = 0;

    std::mutex m_pollMutex;
    std::condition_variable m_pollWake;
    bool m_pollStop = false;
    std::thread m_pollThread;
};

} // namespace Brom::USB::Driver
