/*
 * Forwards device and power notifications to one registered listener, dropping them while none is
 * set.
 */
#include "usb/driver/listener_slot.h"

namespace Brom::USB::Driver {

void CListenerSlot::Set(IDriverListener* listener)
{
    std::lock_guard lock(m_mutex);
    m_listener = listener;
}

void CListenerSlot::DeviceChange()
{
    std::lock_guard lock(m_mutex);
    if (m_listener)
        m_listener->OnDeviceChange();
}

void CListenerSlot::PowerEvent(EPowerEvent event)
{
    // Waits out a device change still being handled, so listener calls never overlap.
    std::lock_guard lock(m_mutex);
    if (m_listener)
        m_listener->OnPowerEvent(event);
}

} // namespace Brom::USB::Driver
