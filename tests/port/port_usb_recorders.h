#pragma once
// Test helpers of the USB port's tests: a window that records the port's
// events (and the USB events that reach it), and a handler that also records
// OnSent.

#include <string>
#include <vector>

#include "port/port_usb_event.h"
#include "port/test_handler.h"
#include "usb/event_recorder.h"

namespace LumoTest {

class CPortWindow : public CUSBEventRecorder {
public:
    struct SPortRecord {
        wxEventType type;
        int id;
        std::string text;
        int32_t index;
        wxObject* object;
    };

    CPortWindow()
    {
        using namespace Brom::Port;
        for (auto type : {EVT_PORT_USB_ERROR, EVT_PORT_USB_CLOSED, EVT_PORT_USB_OPENED})
            Bind(type, [this](CPortUSBEvent& e) { port.push_back({e.GetEventType(), e.GetId(), e.GetText(), -2, e.GetEventObject()}); });
        Bind(EVT_PORT_USB_ACCESS_DENIED, [this](CPortUSBEventEx& e) {
            port.push_back({e.GetEventType(), e.GetId(), e.GetText(), e.GetIndex(), e.GetEventObject()});
        });
    }

    size_t PortCount(wxEventType type) const
    {
        size_t n = 0;
        for (const auto& r : port)
            n += r.type == type;
        return n;
    }
    std::vector<std::string> Texts(wxEventType type) const
    {
        std::vector<std::string> out;
        for (const auto& r : port)
            if (r.type == type)
                out.push_back(r.text);
        return out;
    }

    std::vector<SPortRecord> port;
};

class CSendingHandler : public CRecordingHandler {
public:
    using CRecordingHandler::CRecordingHandler;
    void OnSent(uint32_t sequence) override { sent.push_back(sequence); }
    std::vector<uint32_t> sent;
};

} // namespace LumoTest
