/*
 * Defines the four port event types and the constructors of the two event classes, where each text
 * is taken by value and moved into the base.
 */
#include "port/port_usb_event.h"

namespace Brom::Port {

wxDEFINE_EVENT(EVT_PORT_USB_ERROR, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_USB_CLOSED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_USB_OPENED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_USB_ACCESS_DENIED, CPortUSBEventEx);

CPortUSBEvent::CPortUSBEvent(wxEventType type, int id, std::string text) : wxEvent(id, type), m_text(std::move(text)) {}

CPortUSBEventEx::CPortUSBEventEx(wxEventType type, int id, std::string text, int32_t index)
    : CPortUSBEvent(type, id, std::move(text)), m_index(index)
{
}

} // namespace Brom::Port
