#pragma once
// CUIProtocol: the host side of the UI protocol. It asks the instrument for
// its displays, begins and ends a UI session (each acknowledged, one at a
// time, under a 20,000 ms reply timer) and sends texts and progress values
// (not acknowledged). Answers reach the user through IUIFinish.
//
// The display is a courtesy: the client never leaves its user waiting. Every
// acknowledged request that returns kSent is answered by exactly one
// IUIFinish call: the reply, or failed = true when the reply timer expires,
// a port error arrives or the send fails. A failure caused by a port error is
// reported from the event loop, never from inside the port's notification
// or from inside the request call.
//
// Threads: GUI thread only (port dispatch, the reply timer, the user's
// calls). Neither copyable nor movable.

#include <cstdint>
#include <string_view>
#include <vector>

#include "timer/timeout_handler.h"
#include "protocol/ui/ui_base.h"
#include "protocol/ui/ui_finish.h"

namespace Brom::Protocol::UI {

class CUIProtocol : public Tarn::Protocol::UI::CUIBase, public Brom::Port::CTimeoutHandler {
public:
    /// States; the numbers are part of the diagnostics.
    enum EState : int {
        UIReady = 1,      ///< nothing outstanding; requests are accepted
        UIAwaitInfo = 2,  ///< CQryInfo sent (stays so after a refused reply)
        UIAwaitBegin = 3, ///< CReqBegin sent
        UIAwaitEnd = 4,   ///< CReqEnd sent
        UIError = 5,      ///< failure, port error or timeout: final, requests refused
    };

    /// What a request returns.
    enum EResult : int {
        kSent = 0,          ///< handed to the port
        kRefusedState = 2,  ///< the state is not UIReady; nothing sent
        kRefusedNoDisplay = 3, ///< no display known; nothing sent
    };

    static constexpr uint32_t kSendBufferSize = 4096;

    /// Files itself with `port` (not owned) under protocol number 6; calls
    /// back through `finish` (not owned, must outlive the client).
    CUIProtocol(Tarn::Port::IPort* port, IUIFinish& finish);
    /// Takes itself off the port (if still filed there) and stops the timer;
    /// a pending failure report is dropped.
    ~CUIProtocol() override;
    CUIProtocol(const CUIProtocol&) = delete;
    CUIProtocol& operator=(const CUIProtocol&) = delete;

    /// Sends CQryInfo; answered by OnInfoRecevied.
    int QueryInfo();
    /// Sends CReqBegin; answered by AfterUIBegin.
    int Begin();
    /// Sends CReqEnd; answered by AfterUIEnd.
    int End();
    /// Sends `text` (cut to 32 characters) to line 0, column 0 of `display`.
    /// No reply, no state change. kRefusedState outside UIReady.
    int SetText(std::string_view text, uint32_t display);
    /// Sends a progress value to column 0 of `display`, on line 1 when that
    /// display has more than one line, else line 0 (also for an index the
    /// display table does not cover). No reply, no state change.
    /// kRefusedState outside UIReady.
    int SetProgress(uint32_t value, uint32_t display);
    /// SetText on display 0; kRefusedNoDisplay while no display is known.
    int ShowText(std::string_view text);
    /// SetProgress on display 0; kRefusedNoDisplay while no display is known.
    int ShowProgress(uint32_t value);

    EState GetState() const { return m_state; }
    /// Displays known from the last successful CRpyInfo.
    uint32_t DisplayCount() const { return m_displayCount; }
    const Tarn::Protocol::UI::DisplayTable& Displays() const { return m_displays; }

    // Requests from the instrument are not handled by the host.
    void OnReqProgress(const Tarn::Protocol::UI::CReqProgress& msg) override;
    void OnReqText(const Tarn::Protocol::UI::CReqText& msg) override;
    void OnQryInfo(const Tarn::Protocol::UI::CQryInfo& msg) override;
    void OnReqEnd(const Tarn::Protocol::UI::CReqEnd& msg) override;
    void OnReqBegin(const Tarn::Protocol::UI::CReqBegin& msg) override;
    /// Replies: handled only when they answer the outstanding request (the
    /// reply timer stops then); any other reply is ignored.
    void OnRpyInfo(const Tarn::Protocol::UI::CRpyInfo& msg) override;
    void OnAckEnd(const Tarn::Protocol::UI::CAckEnd& msg) override;
    void OnAckBegin(const Tarn::Protocol::UI::CAckBegin& msg) override;
    /// A port error: outside UIReady the state becomes UIError; an
    /// outstanding request is then answered with failed = true from the
    /// event loop.
    void OnError(const Tarn::Port::PortError& error) override;
    /// The instrument went away: the session is over (UIError) and the reply
    /// timer stops; an outstanding request is answered with failed = true
    /// from the event loop, as after a port error.
    void OnDisconnect() override;
    /// The reply timer expired: UIError; the outstanding request is answered
    /// with failed = true.
    void OnTimeout() override;

private:
    int Request(Tarn::Port::CMsgBase& msg, EState awaiting);
    int SendOnly(Tarn::Port::CMsgBase& msg);
    bool Answers(EState awaiting);
    /// The conversation is over (port error or disconnect): no timer runs,
    /// and a request still open is answered as failed from the event loop.
    void EndConversation();
    void ReportFailure(EState awaited);

    IUIFinish& m_finish;
    std::vector<uint8_t> m_sendBuffer;
    EState m_state = UIReady;
    // An acknowledged request is waiting for its answer.
    bool m_outstanding = false;
    uint32_t m_displayCount = 0;
    Tarn::Protocol::UI::DisplayTable m_displays{};
};

} // namespace Brom::Protocol::UI
