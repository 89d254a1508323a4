#pragma once
// How the image-transfer sequencer tells its owner that a transfer ended.

/// Implemented by the owner of a CITProtocol (the update engine).
class IITFinish {
public:
    /// The transfer was acknowledged in full (`success` is then true). Called
    /// at most once per sequencer, on the GUI thread, from inside one of the
    /// sequencer's handlers: the owner must not destroy the sequencer during
    /// this call. A failed transfer does not call it; the sequencer reports
    /// the failure through IProgress instead.
    virtual void ITProtocolFinished(bool success) = 0;

protected:
    ~IITFinish() = default;
};
