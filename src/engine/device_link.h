#pragma once
// What the update engine needs to know about the instrument behind its port,
// beyond the port's handler slots and frames: whether the instrument's stream
// is open, and the record the transport made of the device. The USB port
// offers both (CPortUSBLink); tests give their own. GUI thread only.

namespace Brom::USB {
class CUSBDeviceInfo;
}

class IDeviceLink {
public:
    virtual ~IDeviceLink() = default;
    /// True while the instrument's stream is open.
    virtual bool IsOpen() const = 0;
    /// The connected device's record, or null when there is none.
    virtual const Brom::USB::CUSBDeviceInfo* GetDevice() const = 0;
};
