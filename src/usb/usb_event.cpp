#include "usb/usb_event.h"

namespace Brom::USB {

wxDEFINE_EVENT(EVT_USB_DEVICE_ARRIVAL, CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_REMOVAL, CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_BUSY, CEvent);
wxDEFINE_EVENT(EVT_USB_RESULT, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_RESULT, CResultEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_REMOVED, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_OPENED, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_READ, CIOEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_INTERRUPT, CIOEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_WRITTEN, CIOEvent);

CEvent::CEvent(wxEventType type, int id, uint8_t index, std::string text)
    : wxEvent(id, type), m_index(index), m_text(std::move(text))
{
}

CResultEvent::CResultEvent(wxEventType type, int id, uint8_t index) : CEvent(type, id, index) {}

CIOEvent::CIOEvent(wxEventType type, int id, uint8_t index) : CResultEvent(type, id, index) {}

void CIOEvent::SetData(const uint8_t* data, int32_t length)
{
    m_length = length;
    if (data && length > 0)
        m_data.assign(data, data + length);
    else
        m_data.clear();
}

} // namespace Brom::USB
