#pragma once
// How the update engine tells its listeners what an update is doing, beside
// the texts it shows through IProgress: the phase it enters, the image bytes
// the instrument has acknowledged, and how the update ended, with a cause
// that does not change when a text does. The terminal program, its JSON
// stream and a record of updates listen here; the window needs none of it.
//
// Threads: GUI thread only; every call comes from inside one of the engine's
// or the transfer sequencer's handlers.

#include <cstdint>
#include <string>

/// The phases of an update, in the order an update passes them.
enum class EUpdatePhase : int {
    Waiting = 0,        ///< no instrument connected
    Connecting = 1,     ///< asking the instrument for its OS and boot versions
    Ready = 2,          ///< versions known; an update can start
    RebootToUpdate = 3, ///< the instrument reboots into update mode
    Erasing = 4,        ///< the first flash block erase was requested
    Writing = 5,        ///< the image is sent
    RebootToOs = 6,     ///< the image was written; the instrument reboots into it
};

/// Why an update ended. One cause per kind of failure the engine or the
/// transfer sequencer detects; UpdateCauseName gives the stable short name.
enum class EUpdateCause : int {
    None = 0,              ///< the update completed
    Disconnected = 1,      ///< the instrument left (or came back) in the middle of the conversation
    Timeout = 2,           ///< no reply within the reply time
    PortError = 3,         ///< the port or the USB transport reported an error
    NoItProtocol = 4,      ///< the instrument does not speak IT
    NotInUpdateMode = 5,   ///< the instrument came back from the update-mode reboot in OS mode
    VersionMismatch = 6,   ///< after the update the instrument reports another version or build
    EraseRefused = 7,      ///< the instrument refused to erase a flash block
    BeginRefused = 8,      ///< the instrument refused to begin the transfer
    DataRefused = 9,       ///< the instrument refused a chunk of the image
    ChecksumRejected = 10, ///< the instrument rejected the transfer's checksum
    NoFlash = 11,          ///< the instrument reports no usable flash memory
    MessageTooSmall = 12,  ///< the instrument's messages are too small to carry the image
    ProtocolBroken = 13,   ///< a reply or an answer out of turn
    ImageInvalid = 14,     ///< the image fails its check (nothing was sent)
    NotReady = 15,         ///< the update could not start: not idle or no instrument
};

/// The cause's stable short name: "disconnected", "timeout", "port-error",
/// "no-it-protocol", "not-in-update-mode", "version-mismatch",
/// "erase-refused", "begin-refused", "data-refused", "checksum-rejected",
/// "no-flash", "message-too-small", "protocol-broken", "image-invalid",
/// "not-ready"; "none" for None.
const char* UpdateCauseName(EUpdateCause cause);

/// How an update (or the conversation before one) ended.
struct SUpdateEnd {
    /// EUpdateCause::None: the instrument reports the image's version and build.
    EUpdateCause cause = EUpdateCause::None;
    /// The text the engine or the sequencer shows for it (empty for a
    /// failure that shows none).
    std::string text;
    /// The phase the update was in when it ended.
    EUpdatePhase phase = EUpdatePhase::Waiting;
    /// An instrument was connected when it ended. A failure without one
    /// before an update started is not final: the engine starts afresh when
    /// an instrument opens.
    bool instrumentConnected = false;

    bool Succeeded() const { return cause == EUpdateCause::None; }
};

class IUpdateObserver {
public:
    /// The engine entered `phase`.
    virtual void OnUpdatePhase(EUpdatePhase phase) = 0;
    /// `acknowledged` of `total` image bytes are acknowledged by the instrument.
    virtual void OnUpdateBytes(uint32_t acknowledged, uint32_t total) = 0;
    /// The update ended. A failure is told before its text is shown through
    /// IProgress; a success after "Update completed successfully.".
    virtual void OnUpdateEnded(const SUpdateEnd& end) = 0;

protected:
    ~IUpdateObserver() = default;
};
