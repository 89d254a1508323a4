#pragma once
// One instrument opened through WinUSB: the interface handle WinUSB gives for
// an overlapped file handle, the pipes of its first interface (bulk IN, bulk
// OUT, interrupt IN, each with its wMaxPacketSize), and what the driver
// layer's identity questions need from the device's and the interface's
// descriptors. WinUSB answers no question of the instrument's own kernel
// driver: the backend answers them from here.
//
// Every call goes through the SWin32Api table. Not thread-safe on its own:
// the backend calls it with its own rules.

#include <cstdint>

#include "usb/driver/driver.h"
#include "usb/driver/win32/win32_api.h"

namespace Brom::USB::Driver {

class CWinUsbInterface {
public:
    struct SPipe {
        uint8_t id = 0; ///< endpoint address; 0 = the interface has none
        uint16_t maxPacketSize = 0;
    };

    explicit CWinUsbInterface(const SWin32Api& api) : m_api(api) {}
    /// Free().
    ~CWinUsbInterface();
    CWinUsbInterface(const CWinUsbInterface&) = delete;
    CWinUsbInterface& operator=(const CWinUsbInterface&) = delete;

    /// WinUsb_Initialize on `file` (opened for overlapped I/O), then the
    /// interface's pipes and the device descriptor's string indices.
    /// `forPort`: the bulk pair must be there, and the OUT pipe ends a
    /// transfer that fills its last packet with a zero-length packet
    /// (SHORT_PACKET_TERMINATE). Returns ERROR_SUCCESS or the Windows error.
    DWORD Initialize(HANDLE file, bool forPort);
    /// WinUsb_Free (once; nothing when not initialized).
    void Free();

    WINUSB_INTERFACE_HANDLE Handle() const { return m_handle; }
    const SPipe& BulkIn() const { return m_bulkIn; }
    const SPipe& BulkOut() const { return m_bulkOut; }
    const SPipe& InterruptIn() const { return m_interruptIn; }
    uint16_t InterfaceNumber() const { return m_interfaceNumber; }
    /// The string-descriptor index the device (or, for Interface, the
    /// interface) descriptor names.
    uint8_t StringIndex(EStringIndex which) const;

    /// A control transfer without an OVERLAPPED (WinUSB completes it before
    /// returning). An IN request receives at most wLength bytes into `data`.
    /// Returns ERROR_SUCCESS or the Windows error; `transferred` the bytes of
    /// the data stage.
    DWORD Control(const SSetupPacket& setup, uint8_t* data, ULONG& transferred);

private:
    const SWin32Api& m_api;
    WINUSB_INTERFACE_HANDLE m_handle = nullptr;
    SPipe m_bulkIn;
    SPipe m_bulkOut;
    SPipe m_interruptIn;
    uint16_t m_interfaceNumber = 0;
    uint8_t m_interfaceString = 0;
    uint8_t m_deviceStrings[3] = {}; // manufacturer, product, serial number
};

} // namespace Brom::USB::Driver
