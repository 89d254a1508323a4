/*
 * Opens a WinUSB handle on a file and gathers what the driver layer asks about the interface.
 * Initialize records the interface number, pipes and string indices, using Control for the device
 * descriptor, and frees the handle again on each failure after WinUSB has given one. The accessors
 * then answer from the stored values without touching the device, while Control needs the live
 * handle.
 */
#include "usb/driver/win32/winusb_interface.h"

namespace Brom::USB::Driver {

namespace {
// Bit 7 gives the direction both in an endpoint address and in bmRequestType: 0x81 is IN, 0x02 is
// OUT.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint16_t kDeviceDescriptorSize = 18;
} // namespace

CWinUsbInterface::~CWinUsbInterface()
{
    Free();
}

DWORD CWinUsbInterface::Initialize(HANDLE file, bool forPort)
{
    if (!m_api.winUsbInitialize(file, &m_handle)) {
        const DWORD code = GetLastError();
        m_handle = nullptr;
        // A failed call that left no error code must not be returned as ERROR_SUCCESS.
        return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
    }
    // The error is read before Free, whose WinUSB call could overwrite the thread's last error.
    auto failed = [this] {
        const DWORD code = GetLastError();
        Free();
        return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
    };

    USB_INTERFACE_DESCRIPTOR iface{};
    if (!m_api.winUsbQueryInterfaceSettings(m_handle, 0, &iface))
        return failed();
    m_interfaceNumber = iface.bInterfaceNumber;
    m_interfaceString = iface.iInterface;
    for (UCHAR index = 0; index < iface.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!m_api.winUsbQueryPipe(m_handle, 0, index, &pipe))
            return failed();
        const bool in = (pipe.PipeId & kDirectionIn) != 0;
        const SPipe found{pipe.PipeId, pipe.MaximumPacketSize};
        // The first pipe of each kind wins. An id of 0 can mark an empty place because endpoint 0
        // is the control pipe and is not listed here.
        if (pipe.PipeType == UsbdPipeTypeBulk && in && m_bulkIn.id == 0)
            m_bulkIn = found;
        else if (pipe.PipeType == UsbdPipeTypeBulk && !in && m_bulkOut.id == 0)
            m_bulkOut = found;
        else if (pipe.PipeType == UsbdPipeTypeInterrupt && in && m_interruptIn.id == 0)
            m_interruptIn = found;
    }

    // The device descriptor's string indices (bytes 14..16).
    uint8_t device[kDeviceDescriptorSize] = {};
    ULONG n = 0;
    // Standard GET_DESCRIPTOR request (6); the high byte of 0x0100 selects the device descriptor,
    // the low byte index 0.
    const DWORD code = Control({kDirectionIn, 6, 0x0100, 0, kDeviceDescriptorSize}, device, n);
    if (code != ERROR_SUCCESS) {
        Free();
        return code;
    }
    // A shorter answer is no error: the indices stay 0, which in USB means no string.
    if (n == kDeviceDescriptorSize) {
        m_deviceStrings[0] = device[14];
        m_deviceStrings[1] = device[15];
        m_deviceStrings[2] = device[16];
    }

    if (forPort) {
        if (m_bulkIn.id == 0 || m_bulkOut.id == 0) {
            Free();
            return ERROR_NOT_SUPPORTED;
        }
        // A frame that fills its last packet needs a zero-length packet for
        // the instrument to see where it ends; WinUSB sends one only when
        // asked to.
        UCHAR on = TRUE;
        if (!m_api.winUsbSetPipePolicy(m_handle, m_bulkOut.id, SHORT_PACKET_TERMINATE, sizeof on, &on))
            return failed();
    }
    return ERROR_SUCCESS;
}

void CWinUsbInterface::Free()
{
    // Clearing the handle lets the destructor run after a failed Initialize or an explicit Free
    // without freeing twice.
    if (m_handle)
        m_api.winUsbFree(m_handle);
    m_handle = nullptr;
}

uint8_t CWinUsbInterface::StringIndex(EStringIndex which) const
{
    switch (which) {
    case EStringIndex::Manufacturer:
        return m_deviceStrings[0];
    case EStringIndex::Product:
        return m_deviceStrings[1];
    case EStringIndex::Serial:
        return m_deviceStrings[2];
    case EStringIndex::Interface:
        return m_interfaceString;
    }
    return 0;
}

DWORD CWinUsbInterface::Control(const SSetupPacket& setup, uint8_t* data, ULONG& transferred)
{
    transferred = 0;
    if (!m_handle)
        return ERROR_INVALID_HANDLE;
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup.bmRequestType;
    packet.Request = setup.bRequest;
    packet.Value = setup.wValue;
    packet.Index = setup.wIndex;
    packet.Length = setup.wLength;
    // Only an IN request has a data stage to receive.
    const bool in = (setup.bmRequestType & kDirectionIn) != 0;
    // For IN, wLength also bounds what is written, so data must hold that many bytes.
    const ULONG size = in ? setup.wLength : 0;
    if (!m_api.winUsbControlTransfer(m_handle, packet, size > 0 ? data : nullptr, size, &transferred, nullptr)) {
        const DWORD code = GetLastError();
        transferred = 0;
        return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
    }
    // Keeps the reported count within the size requested, so callers can use it as a length into
    // data.
    if (transferred > size)
        transferred = size;
    return ERROR_SUCCESS;
}

} // namespace Brom::USB::Driver
