#pragma once
// How the image-transfer sequencer tells its owner that a transfer ended,
// and where it is on the way.

#include <cstdint>

/// Why a transfer failed (CITProtocol::Fault).
enum class EITFault : int {
    None = 0,             ///< not failed
    Timeout = 1,          ///< no reply in time
    PortError = 2,        ///< the port reported an error
    Disconnected = 3,     ///< the instrument went away
    EraseRefused = 4,     ///< CAckErase with a result other than 0
    BeginRefused = 5,     ///< CAckXfrBegin with a result other than 0
    DataRefused = 6,      ///< CAckXfrData with a result other than 0
    ChecksumRejected = 7, ///< CAckXfrEnd with a result other than 0
    NoFlash = 8,          ///< no flash area, or a block size of 0
    MessageTooSmall = 9,  ///< the port's messages cannot carry a chunk
    EmptyImage = 10,      ///< nothing to send
    ProtocolBroken = 11,  ///< a reply or an answer out of turn
};

/// The stretches of a transfer that its owner hears of.
enum class EITStage : int {
    Erasing = 0, ///< the first CReqErase goes out
    Writing = 1, ///< CReqXfrBegin goes out
};

/// Implemented by the owner of a CITProtocol (the update engine).
class IITFinish {
public:
    /// The transfer ended: acknowledged in full (`success` true) or failed
    /// (`success` false; the sequencer shows why through IProgress right
    /// after this call, and its Fault names the cause).
    /// Called at most once per sequencer, on the GUI thread, from inside one
    /// of the sequencer's handlers or its Start: the owner must not destroy
    /// the sequencer during this call.
    virtual void ITProtocolFinished(bool success) = 0;
    /// The transfer enters `stage`; before the request that begins it.
    virtual void ITStageEntered(EITStage /*stage*/) {}
    /// `acknowledged` of `total` image bytes are acknowledged; before the
    /// gauge moves.
    virtual void ITBytesAcknowledged(uint32_t /*acknowledged*/, uint32_t /*total*/) {}

protected:
    ~IITFinish() = default;
};
