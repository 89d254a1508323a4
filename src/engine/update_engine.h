#pragma once
// CUpdateEngine: the whole update conversation with the instrument over the
// Ctrl protocol. On connection it asks for the OS and boot versions and shows
// the current OS; on StartUpdate it checks the image, reboots the instrument
// into update mode when needed, makes sure it speaks IT, hands the transfer
// to a new CITProtocol, reboots the instrument into its OS and checks that it
// reports the image's version and build.
//
// Threads: GUI thread only. The port delivers notifications and replies from
// its event handlers, the reply timer fires through toolkit timer events, and
// the window and the transfer sequencer call in directly. Nothing is locked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/port_usb_codes.h"
#include "timer/timeout_handler.h"
#include "protocol/ctrl/ctrl_base.h"
#include "engine/update_observer.h"
#include "transfer/it_finish.h"

class CITProtocol;
class IDeviceLink;
class IProgress;

namespace Tarn::Port {
class CPortBase;
}


class CUpdateEngine : public Tarn::Protocol::Ctrl::CCtrlBase,
                      public IITFinish,
                      public Brom::Port::CTimeoutHandler {
public:
    /// The engine's numbered states.
    enum EState : int {
        kIdle = 0,              ///< no conversation running
        kError = 1,             ///< waiting for the instrument to go away
        kAwaitBootVersion = 5,  ///< CQryVersionSpec(boot) sent
        kAwaitOsVersion = 6,    ///< CQryVersionSpec(OS) sent
        kAwaitVersion = 7,      ///< CQryVersion sent
        kAwaitUpdateMode = 8,   ///< waiting for the instrument to return in update mode
        kRebootToUpdate = 9,    ///< update-mode reboot requested
        kAwaitProtocol = 10,    ///< CQryProtocol sent
        kCreatingTransfer = 11, ///< creating the transfer sequencer
        kTransferring = 12,     ///< transfer running
        kRebootToOs = 15,       ///< normal-mode reboot requested
        kAwaitNewOs = 16,       ///< waiting for the instrument to return with the new OS
    };

    /// The model name that fills the texts about the instrument in general.
    static constexpr const char* kModelName = "Lumo Q7L";
    /// Port error codes of a failed bulk-pipe and interrupt-pipe read: the
    /// noise of an instrument that is leaving the bus on purpose.
    static constexpr int32_t kErrorBulkRead = Brom::Port::PortCodeOfResult(Brom::USB::kResultReadFailed);
    static constexpr int32_t kErrorInterruptRead = Brom::Port::PortCodeOfResult(Brom::USB::kResultInterruptFailed);
    /// A CRpyVersionSpec version or build the instrument did not give.
    static constexpr uint16_t kUnknownVersion = 0xFFFF;

    /// Registers with `port` (an already open stream changes nothing yet)
    /// and becomes idle. `progress`, `port` and `link` are not owned and
    /// must outlive the engine.
    CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, const IDeviceLink& link);
    /// The same with a link the engine owns (the application's wiring gives
    /// the USB port's link here); `link` must not be null.
    CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, std::unique_ptr<IDeviceLink> link);
    /// Takes itself off the port, frees the send buffer, deletes the transfer
    /// sequencer (it takes itself off the port), stops the timer.
    ~CUpdateEngine() override;

    /// The start-up image check of `size` bytes at `bytes`: reports a fault
    /// with ShowStatus, then ShowMessage, and returns false; on success shows
    /// the image's version and keeps its version and build for the final
    /// comparison. Keeps no pointer to the bytes; the state is unchanged.
    bool LoadOsImage(const uint8_t* bytes, uint32_t size);
    /// Starts an update with the container at `bytes` (not owned; it must
    /// stay valid until the update is over). Returns false, after reporting
    /// why, when it did not start: not idle, no instrument, or an image that
    /// fails the check (a damaged image is never sent).
    bool StartUpdate(const uint8_t* bytes, uint32_t size);
    /// True unless idle or in error: an update is in progress.
    bool IsBusy() const;
    /// The current state.
    EState GetState() const { return m_state; }
    /// The OS version and build the connected instrument reported when it
    /// connected (kUnknownVersion when it could not tell); 0 before.
    uint16_t InstrumentOsVersion() const { return m_osVersion; }
    uint16_t InstrumentOsBuild() const { return m_osBuild; }
    /// The version and build of the image checked last (LoadOsImage or
    /// StartUpdate); 0 before.
    uint16_t ImageVersion() const { return m_imageVersion; }
    uint16_t ImageBuild() const { return m_imageBuild; }
    /// The transfer sequencer of the current or last update, or null.
    const CITProtocol* GetTransfer() const { return m_transfer.get(); }

    /// Tells `observer` (not owned; it must stay until removed or the engine
    /// is gone) of every phase, byte count and end from now on, after the
    /// observers added before it. Adding one twice adds nothing.
    void AddObserver(IUpdateObserver& observer);
    void RemoveObserver(IUpdateObserver& observer);
    /// The phase last told to the observers (Waiting before any).
    EUpdatePhase GetPhase() const { return m_phase; }

    // Port notifications (CProtocolBase).
    void OnConnect() override;
    void OnDisconnect() override;
    void OnError(const Tarn::Port::PortError& error) override;

    // Ctrl messages (CCtrlBase); the host's own requests are ignored.
    void OnReqSetSerial(const Tarn::Protocol::Ctrl::CReqSetSerial& msg) override;
    void OnQryVersionSpec(const Tarn::Protocol::Ctrl::CQryVersionSpec& msg) override;
    void OnReqBoot(const Tarn::Protocol::Ctrl::CReqBoot& msg) override;
    void OnReqReboot(const Tarn::Protocol::Ctrl::CReqReboot& msg) override;
    void OnQryProtocol(const Tarn::Protocol::Ctrl::CQryProtocol& msg) override;
    void OnQryVersion(const Tarn::Protocol::Ctrl::CQryVersion& msg) override;
    void OnAckSetSerial(const Tarn::Protocol::Ctrl::CAckSetSerial& msg) override;
    void OnRpyVersionSpec(const Tarn::Protocol::Ctrl::CRpyVersionSpec& msg) override;
    void OnRpyProtocol(const Tarn::Protocol::Ctrl::CRpyProtocol& msg) override;
    void OnRpyVersion(const Tarn::Protocol::Ctrl::CRpyVersion& msg) override;

    /// The instrument's stream opened; `version` and `build` are the OS the
    /// device record names.
    virtual void Connected(uint16_t version, uint16_t build);
    /// The instrument's stream closed.
    virtual void Disconnected();

    /// The transfer sequencer's end and stages (IITFinish).
    void ITProtocolFinished(bool success) override;
    void ITStageEntered(EITStage stage) override;
    void ITBytesAcknowledged(uint32_t acknowledged, uint32_t total) override;
    /// The reply timer expired (CTimeoutHandler).
    void OnTimeout() override;

private:
    CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, const IDeviceLink* link,
                  std::unique_ptr<IDeviceLink> ownedLink);

    bool PrepareSession();
    /// Replaces the send buffer by one of the port's MaxMessageSize bytes:
    /// the largest message of the instrument as it is connected now.
    void SizeSendBuffer();
    /// Sets `next` as the state, encodes `msg` into the send buffer and sends
    /// it; starts the reply timer when asked and the send went out. A send
    /// that fails at once has been reported to OnError by the port already.
    void SendRequest(Tarn::Port::CMsgBase& msg, EState next, bool startTimer);
    void StartTransfer();
    /// State 1, noting whether an instrument was connected at that moment.
    /// The conversation is over: the reply timer stops, so that no timeout
    /// replaces the text that said why.
    void EnterError();
    /// Ends the conversation for `cause`: state 1, the observers hear of the
    /// end (unless the engine was in state 1 already), then `text` shows
    /// (none when empty).
    void Fail(EUpdateCause cause, const wxString& text);
    /// Tells the observers of a new phase (nothing when it is the current one).
    void EnterPhase(EUpdatePhase phase);
    /// Tells the observers that the update ended for `cause` with `text`.
    void NotifyEnd(EUpdateCause cause, const std::string& text);
    /// The device record's product name, or empty without a record.
    wxString ProductName() const;

    IProgress& m_progress;
    Tarn::Port::CPortBase& m_port;
    std::unique_ptr<IDeviceLink> m_ownedLink;
    const IDeviceLink& m_link;

    EState m_state = kError;
    /// State 1 was entered while no instrument was connected.
    bool m_errorWithoutInstrument = false;
    std::unique_ptr<CITProtocol> m_transfer;
    const uint8_t* m_imageBytes = nullptr;
    uint32_t m_imageSize = 0;
    uint16_t m_imageVersion = 0;
    uint16_t m_imageBuild = 0;
    uint16_t m_osVersion = 0;
    uint16_t m_osBuild = 0;
    int m_rebootAttempts = 0;
    bool m_useUI = false;
    /// The product name from the device record of the last connection; the
    /// record itself is gone by the time the stream's closing is told.
    /// False `m_connectionNamed`: that connection had no record.
    wxString m_connectionName;
    bool m_connectionNamed = false;
    std::vector<IUpdateObserver*> m_observers;
    EUpdatePhase m_phase = EUpdatePhase::Waiting;
    std::unique_ptr<uint8_t[]> m_sendBuffer;
    uint32_t m_sendBufferSize = 0;
};
