/*
 * Binds handlers for the USB event types and copies what each event carries into a plain record,
 * so that a test can inspect it after the event is gone. Add fills the part common to the events
 * and AddIO adds the transfer's fields to the record Add has just made. Count, Last and Of then
 * search the records, which stay in order of arrival. The handlers do not call Skip, so a recorded
 * event goes no further along the chain.
 */
#pragma once
// A listener at the end of a handler chain that records every USB event it
// receives (GUI thread).

#include <string>
#include <vector>

#include <wx/event.h>

#include "usb/usb_event.h"

namespace LumoTest {

class CUSBEventRecorder : public wxEvtHandler {
public:
    struct SRecord {
        wxEventType type = wxEVT_NULL;
        int id = 0;
        int index = 0;
        std::string text;
        Brom::USB::SUSBResult result;
        std::vector<uint8_t> data;
        int32_t length = 0;
        uintptr_t tag = 0;
        // Stays -1 for a record that did not come through AddIO.
        int32_t sequence = -1;
    };

    CUSBEventRecorder()
    {
        using namespace Brom::USB;
        for (auto type : {EVT_USB_DEVICE_ARRIVAL, EVT_USB_DEVICE_REMOVAL, EVT_USB_DEVICE_BUSY, EVT_USB_RESULT,
                          EVT_USB_STREAM_REMOVED, EVT_USB_STREAM_OPENED})
            Bind(type, [this](CEvent& e) { Add(e); });
        Bind(EVT_USB_STREAM_RESULT, [this](CResultEvent& e) { Add(e); });
        for (auto type : {EVT_USB_STREAM_READ, EVT_USB_STREAM_INTERRUPT, EVT_USB_STREAM_WRITTEN})
            Bind(type, [this](CIOEvent& e) { AddIO(e); });
    }

    size_t Count(wxEventType type) const
    {
        size_t n = 0;
        for (const auto& r : records)
            n += r.type == type;
        return n;
    }
    // The pointer leads into records, so the next recorded event may invalidate it. Null if there
    // is no such event.
    const SRecord* Last(wxEventType type) const
    {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }
    std::vector<SRecord> Of(wxEventType type) const
    {
        std::vector<SRecord> out;
        for (const auto& r : records)
            if (r.type == type)
                out.push_back(r);
        return out;
    }

    std::vector<SRecord> records;

private:
    SRecord& Add(Brom::USB::CEvent& e)
    {
        SRecord r;
        r.type = e.GetEventType();
        r.id = e.GetId();
        r.index = e.GetIndex();
        r.text = e.GetText();
        // Decided by the event's real class; for others the result keeps its default.
        if (auto* result = dynamic_cast<Brom::USB::CResultEvent*>(&e))
            r.result = result->GetResult();
        records.push_back(r);
        return records.back();
    }
    void AddIO(Brom::USB::CIOEvent& e)
    {
        SRecord& r = Add(e);
        // Without a data pointer the bytes stay empty, while length is still recorded.
        if (e.GetData())
            r.data.assign(e.GetData(), e.GetData() + e.GetLength());
        r.length = e.GetLength();
        r.tag = e.GetTag();
        r.sequence = e.GetSequence();
    }
};

} // namespace LumoTest
