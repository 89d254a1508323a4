#pragma once
// The USB port's events to its listener (the window), and their four types.

#include <cstdint>
#include <string>

#include <wx/event.h>

namespace Brom::Port {

/// A port event with a text (an error's text, the device's product name, or
/// empty).
class CPortUSBEvent : public wxEvent {
public:
    explicit CPortUSBEvent(wxEventType type = wxEVT_NULL, int id = 0, std::string text = {});

    const std::string& GetText() const { return m_text; }
    void SetText(std::string text) { m_text = std::move(text); }

    wxEvent* Clone() const override { return new CPortUSBEvent(*this); }

private:
    std::string m_text;
};

/// A port event that also names a device slot (-1: none).
class CPortUSBEventEx : public CPortUSBEvent {
public:
    explicit CPortUSBEventEx(wxEventType type = wxEVT_NULL, int id = 0, std::string text = {}, int32_t index = -1);

    int32_t GetIndex() const { return m_index; }
    void SetIndex(int32_t index) { m_index = index; }

    wxEvent* Clone() const override { return new CPortUSBEventEx(*this); }

private:
    int32_t m_index;
};

wxDECLARE_EVENT(EVT_PORT_USB_ERROR, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_USB_CLOSED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_USB_OPENED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_USB_ACCESS_DENIED, CPortUSBEventEx);

} // namespace Brom::Port
