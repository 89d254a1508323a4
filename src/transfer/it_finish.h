#pragma once
// How the image-transfer sequencer tells its owner that a transfer ended.

/// Implemented by the owner of a CITProtocol (the update engine).
class IITFinish {
public:
    /// The transfer ended: acknowledged in full (`success` true) or failed
    /// (`success` false; the sequencer has shown why through IProgress).
    /// Called at most once per sequencer, on the GUI thread, from inside one
    /// of the sequencer's handlers or its Start: the owner must not destroy
    /// the sequencer during this call.
    virtual void ITProtocolFinished(bool success) = 0;

protected:
    ~IITFinish() = default;
};
