/*
 * Answers the engine's questions about the connected instrument from the USB port's current state,
 * storing nothing itself.
 */
#include "app/stack/port_usb_link.h"

#include "port/port_usb.h"
#include "usb/device_info.h"

bool CPortUSBLink::IsOpen() const
{
    return m_port.IsOpen();
}

std::optional<SDeviceIdentity> CPortUSBLink::GetIdentity() const
{
    const Brom::USB::CUSBDeviceInfo* device = m_port.GetDevice();
    // No device record means no identity, not one with default fields.
    if (device == nullptr)
        return std::nullopt;
    SDeviceIdentity identity;
    identity.productName = device->productName;
    identity.osVersion = device->osVersion;
    identity.osBuild = device->osBuild;
    return identity;
}
