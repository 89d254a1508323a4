#pragma once
// The USB port: the frame format and handler slots of the port base bound to
// a device stream of the USB transport. It sends frames through the stream,
// dispatches every received block, tells its handlers when the instrument
// connects, disconnects or fails, and tells its listener (the window) the
// same with events. When another application holds the instrument it retries
// once after 500 ms and then reports "Access denied".
//
// Threads: GUI thread only. The stream's news arrive as posted events.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <wx/timer.h>

#include "port/port_usb_base.h"
#include "port/port_usb_codes.h"
#include "port/port_usb_event.h"
#include "usb/device_info.h"
#include "usb/event_handler_ex.h"
#include "usb/result.h"
#include "usb/usb_event.h"

namespace Brom::USB {
class CFactory;
class CStreamDuplex;
}

namespace Brom::Port {

class CPortUSB : public Brom::CEventHandlerEx, public Tarn::Port::CPortUSBBase {
public:
    static constexpr int kRetryTimerId = 22222;
    static constexpr int kRetryDelayMs = 500;
    /// Port error code of a USB result that has none of its own.
    static constexpr int32_t kUnknownResultCode = kPortCodeUnknownResult;

    /// Joins the factory's chain, points its events at `listener` and asks
    /// the factory for a stream for `filter`. A passive port takes only a
    /// device that is already there and does not retry. Throws XUSBException
    /// when the factory does (the port is then out of the chain again).
    CPortUSB(USB::CFactory* factory, const USB::SDeviceFilter& filter, wxEvtHandler* listener, bool passive);
    /// Every handler's OnDisconnect, then leaves the chain and closes the
    /// stream.
    ~CPortUSB() override;

    /// The stream's device record: null while the stream waits for a device;
    /// a record of initial values when there is no stream at all.
    const USB::CUSBDeviceInfo* GetDevice() const;
    /// The stream is open.
    bool IsOpen() const;
    /// The current stream, or null.
    USB::CStreamDuplex* GetStream() const { return m_stream.get(); }

    /// Files the handler; a handler filed while the device is open (and the
    /// port not passive) gets OnConnect at once.
    uint32_t Register(Tarn::Port::CProtocolBase* handler) override;
    /// Writes the frame and waits for it; returns the bytes written or -1
    /// after the error path. A buffer that holds no whole encoded frame is
    /// refused as Send refuses it.
    int32_t SendSync(Tarn::Port::CProtocolBase* handler, Tarn::Port::CBitBuffer& buffer) override;
    /// Starts writing the frame (the buffer's first GetPos()/8 bytes), tagged
    /// with the handler; returns its sequence number. Without a stream or a
    /// device nothing is written: the error path runs and -1 is returned.
    /// A buffer whose encoding failed (the message did not fit: failed mark,
    /// fewer bytes than header and trailer, or a length field that does not
    /// name the bytes encoded) is never written: every handler's OnError gets
    /// "Buffer size error" (kind 3, detail 0), the listener the same text,
    /// and -1 is returned.
    int32_t Send(Tarn::Port::CProtocolBase* handler, Tarn::Port::CBitBuffer& buffer) override;
    /// The largest frame this port can send to the connected device (kept
    /// after it disconnects): the device's own limit, but never more than the
    /// transport's write buffer holds.
    uint32_t MaxMessageSize() const override;
    /// "Success" for 0, the USB result's text for 13..31, "Unknown result"
    /// for every other code.
    std::string PortErrorText(const Tarn::Port::PortError& error) const override;

    /// Port error code of a USB result code (PortCodeOfResult): 0 for 0,
    /// code + 12 for 1..19, 45 for any other.
    static int32_t PortCode(int32_t resultCode);

    /// Writes one line per frame to `path` from now on: "<us> tx <hex>" for
    /// every frame sent, "<us> rx <hex>" for every block received. <us> is
    /// TraceMicroseconds() when the line is written (decimal), <hex> the
    /// whole frame in lowercase hex. An empty path stops the trace. Returns
    /// false with the system's reason when the file cannot be opened (the
    /// trace is then off).
    bool SetWireTrace(const std::string& path, std::string& reason);
    /// Called once, with the system's reason, when a trace line cannot be
    /// written (a full disk); the trace stops there. GUI thread.
    void SetWireTraceFailed(std::function<void(const std::string& reason)> failed)
    {
        m_wireTraceFailed = std::move(failed);
    }

    /// Microseconds since the program started (the steady clock): the time
    /// stamp of the wire trace's lines. Any thread.
    static uint64_t TraceMicroseconds();

private:
    void OpenStream();
    /// True when `buffer` holds one whole encoded frame.
    bool IsEncodedFrame(const Tarn::Port::CBitBuffer& buffer) const;
    /// Reports a buffer that is no whole frame (kind 3) and returns true;
    /// false for a good frame.
    bool RefuseUnencoded(const Tarn::Port::CBitBuffer& buffer);
    void ErrorPath(const USB::SUSBResult& result);
    void PostPortEvent(wxEventType type, const std::string& text);
    void PostAccessDenied();
    void TraceFrame(const char* direction, const uint8_t* data, uint32_t length);

    void OnBusy(USB::CEvent& event);
    void OnReceive(USB::CIOEvent& event);
    void OnWriteDone(USB::CIOEvent& event);
    void OnInterrupt(USB::CIOEvent& event);
    void OnStreamResult(USB::CResultEvent& event);
    void OnOpened(USB::CEvent& event);
    void OnClosed(USB::CEvent& event);
    void OnRetry(wxTimerEvent& event);

    struct SFileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    USB::CFactory* m_factory;
    std::unique_ptr<USB::CStreamDuplex> m_stream;
    USB::SDeviceFilter m_filter;
    uint32_t m_maxMessageSize = 0;
    bool m_passive;
    wxTimer m_retryTimer;
    int32_t m_busyIndex = -1;
    std::unique_ptr<std::FILE, SFileCloser> m_wireTrace;
    std::function<void(const std::string&)> m_wireTraceFailed;
};

} // namespace Brom::Port
