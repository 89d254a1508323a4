#pragma once
// CITProtocol: writes the OS image into the instrument's flash over IT. It
// asks for the memory layout, erases as many flash blocks as the image needs,
// sends the image in chunks that each wait for their acknowledgement, closes
// the transfer with an additive checksum and tells its owner through
// IITFinish. Progress goes to the window through IProgress and, when the
// instrument speaks UI version 1, to the instrument's display through a UI
// client of its own.
//
// One object per update: created by the update engine, filed with the port by
// it, started once, destroyed before the next update.
//
// Threads: GUI thread only. Replies arrive from the port's event handlers, the
// reply timer is a GUI timer, the UI callbacks are plain calls from the UI
// client. Neither copyable nor movable.

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "timer/timeout_handler.h"
#include "protocol/it/it_base.h"
#include "protocol/ui/ui_finish.h"
#include "transfer/it_finish.h"

class IProgress;

namespace Brom::Protocol::UI {
class CUIProtocol;
}

class CITProtocol : public Tarn::Protocol::IT::CITBase,
                    public Brom::Protocol::UI::IUIFinish,
                    public Brom::Port::CTimeoutHandler {
public:
    /// States; the numbers are what the "State seems broken" texts print.
    enum EState : int {
        Idle = 0,          ///< constructed, not started
        Done = 1,          ///< the transfer was acknowledged in full (final)
        Failed = 2,        ///< stopped after an error; nothing more is sent (final)
        StartingUI = 3,    ///< waiting for the display list and the UI begin acknowledgement
        AwaitInfo = 9,     ///< CQryInfo sent
        AwaitErase = 11,   ///< a CReqErase sent
        AwaitXfrBegin = 12, ///< CReqXfrBegin sent
        AwaitXfrData = 14, ///< a CReqXfrData sent
        AwaitXfrEnd = 15,  ///< CReqXfrEnd sent
    };

    /// Largest number of image bytes in one CReqXfrData.
    static constexpr uint32_t kMaxChunkSize = 65536;
    /// Bytes of a CReqXfrData frame besides its data: the `length` field.
    static constexpr uint32_t kXfrDataFieldSize = 4;
    /// Payload of CReqXfrBegin, the largest request besides the data.
    static constexpr uint32_t kXfrBeginPayloadSize = 12;
    /// Pause after the last erase acknowledgement, before the transfer begins.
    static constexpr unsigned kEraseSettleMs = 50;

    /// Display texts, 16 characters each so that they cover a whole line.
    static constexpr const char* kDisplayErasing = "Erasing...      ";
    static constexpr const char* kDisplayReceiving = "Receiving...    ";

    /// `port`, `finish` and `progress` are not owned and must outlive the
    /// object. Every request is encoded into `sendBuffer` (`sendBufferSize`
    /// bytes, the port's largest message M; not owned). `useUI`: the
    /// instrument speaks UI version 1. The chunk size is min(M less the
    /// frame's header and trailer and the 4-byte length field, 65536); the
    /// chunk buffer is allocated here. Does not file itself with the port.
    CITProtocol(Tarn::Port::IPort* port, IITFinish& finish, IProgress& progress,
                uint8_t* sendBuffer, uint32_t sendBufferSize, bool useUI);
    /// Takes itself off the port (if still filed there), destroys the UI
    /// client and stops the timer.
    ~CITProtocol() override;
    CITProtocol(const CITProtocol&) = delete;
    CITProtocol& operator=(const CITProtocol&) = delete;

    /// Starts writing `size` bytes at `data` (not owned; must stay valid
    /// until the object is destroyed). Returns true when the sequence began.
    /// Returns false, with the reason shown through IProgress and the state
    /// Failed, for an empty image, a message size too small for a data chunk
    /// or for CReqXfrBegin, or a first request that could not be sent;
    /// returns false without a text when the object was started before.
    bool Start(const uint8_t* data, uint32_t size);

    EState GetState() const { return m_state; }
    /// Image bytes the instrument has acknowledged so far (0 before the
    /// transfer begins).
    uint32_t BytesAcknowledged() const { return m_acknowledged; }
    /// Image bytes this sequence sends in all.
    uint32_t DataSize() const { return m_dataSize; }
    /// Why the transfer failed; None unless Failed.
    EITFault Fault() const { return m_fault; }
    /// The text the failure was shown with; empty unless Failed with a text.
    const wxString& FailureText() const { return m_failureText; }
    /// Image bytes per CReqXfrData; 0 when the message size is too small.
    uint32_t ChunkSize() const { return m_chunkSize; }
    /// The UI client of this transfer (none before Start or without the UI);
    /// for diagnostics and tests.
    Brom::Protocol::UI::CUIProtocol* UIClient() const { return m_ui.get(); }

    // IT replies that drive the sequence.
    void OnRpyInfo(const Tarn::Protocol::IT::CRpyInfo& msg) override;
    void OnAckErase(const Tarn::Protocol::IT::CAckErase& msg) override;
    void OnAckXfrBegin(const Tarn::Protocol::IT::CAckXfrBegin& msg) override;
    void OnAckXfrData(const Tarn::Protocol::IT::CAckXfrData& msg) override;
    void OnAckXfrEnd(const Tarn::Protocol::IT::CAckXfrEnd& msg) override;
    /// The host never asks for a reset: a CAckReset answers nothing and
    /// leaves the outstanding request's timer running.
    void OnAckReset(const Tarn::Protocol::IT::CAckReset& msg) override;
    /// Ends the sequence with "CITProtocol::OnError %d (%s)" unless it has
    /// ended already (Done, or Failed: it has said why).
    void OnError(const Tarn::Port::PortError& error) override;
    /// The instrument went away: a sequence under way ends (Failed) without
    /// a text; its reply timer stops, so no timeout follows. The owner hears
    /// of the lost contact from the port itself and gets no finish call from
    /// now on (not even a Done transfer still closing its UI session). A
    /// Done transfer stays Done.
    void OnDisconnect() override;

    // Messages the host never receives: ignored.
    void OnReqUpdRefChecksum(const Tarn::Protocol::IT::CReqUpdRefChecksum& msg) override;
    void OnReqChecksum(const Tarn::Protocol::IT::CReqChecksum& msg) override;
    void OnReqMemWrite(const Tarn::Protocol::IT::CReqMemWrite& msg) override;
    void OnReqMemDump(const Tarn::Protocol::IT::CReqMemDump& msg) override;
    void OnReqReset(const Tarn::Protocol::IT::CReqReset& msg) override;
    void OnReqErase(const Tarn::Protocol::IT::CReqErase& msg) override;
    void OnReqXfrEnd(const Tarn::Protocol::IT::CReqXfrEnd& msg) override;
    void OnReqXfrData(const Tarn::Protocol::IT::CReqXfrData& msg) override;
    void OnReqXfrBegin(const Tarn::Protocol::IT::CReqXfrBegin& msg) override;
    void OnQryInfo(const Tarn::Protocol::IT::CQryInfo& msg) override;
    void OnAckUpdRefChecksum(const Tarn::Protocol::IT::CAckUpdRefChecksum& msg) override;
    void OnRpyChecksum(const Tarn::Protocol::IT::CRpyChecksum& msg) override;
    void OnAckMemWrite(const Tarn::Protocol::IT::CAckMemWrite& msg) override;
    void OnAckMemDump(const Tarn::Protocol::IT::CAckMemDump& msg) override;

    // The UI client's answers. The failed flags are not consulted: the
    // display is a courtesy and its failures never stop the transfer.
    void AfterUIBegin(bool failed) override;
    void AfterUIEnd(bool failed) override;
    void OnInfoRecevied(bool failed, uint32_t count,
                        const Tarn::Protocol::UI::DisplayTable& displays) override;

    /// No reply in time: "ERROR: Timeout: No reply from synth", Failed.
    void OnTimeout() override;

private:
    // The reply timer's own Start stays reachable inside (through
    // StartTimeout) without being hidden by the transfer's Start.
    using Brom::Port::CTimeoutHandler::Start;

    void QueryInfo();
    void EraseBlock();
    void BeginTransfer();
    void SendNextChunk();
    void FinishTransfer();
    /// Ends the sequence for `fault`: tells the owner, then shows `text`.
    void Fail(EITFault fault, const wxString& text);
    void Fail(EITFault fault);
    bool SendRequest(Tarn::Port::CMsgBase& msg, EState awaiting);
    void ShowOnDisplay(const char* text);
    void ShowProgressOnDisplay(uint32_t value);

    EState m_state = Idle;
    EITFault m_fault = EITFault::None;
    wxString m_failureText;
    IProgress& m_progress;
    IITFinish& m_finish;
    Tarn::Port::IPort* m_port;
    std::unique_ptr<Brom::Protocol::UI::CUIProtocol> m_ui;
    uint8_t* m_sendBuffer;
    uint32_t m_sendBufferSize;
    std::vector<uint8_t> m_chunk;
    uint32_t m_chunkSize = 0;
    // The smallest send buffer that holds every request of the transfer.
    uint32_t m_minMessageSize = 0;
    bool m_useUI;
    bool m_textDisplay = false;
    const uint8_t* m_data = nullptr;
    uint32_t m_dataSize = 0;
    uint32_t m_flashAddress = 0;
    uint32_t m_eraseBlockCount = 0;
    uint32_t m_eraseIndex = 0;
    uint32_t m_checksum = 0;
    uint32_t m_offset = 0;
    uint32_t m_remaining = 0;
    uint32_t m_acknowledged = 0;
    bool m_success = false;
    // ITProtocolFinished has been called; it is called once at most.
    bool m_finished = false;
};
