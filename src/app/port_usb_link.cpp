/*
 * Answers the link's open and device queries from its port.
 */
#include "app/port_usb_link.h"

#include "port/port_usb.h"

bool CPortUSBLink::IsOpen() const
{
    return m_port.IsOpen();
}

const Brom::USB::CUSBDeviceInfo* CPortUSBLink::GetDevice() const
{
    return m_port.GetDevice();
}
