#pragma once
// What the update engine needs to know about the instrument behind its port,
// beyond the port's handler slots and frames: whether the instrument's stream
// is open, and who the instrument said it is. The record is the engine's own;
// the layer that wires in the port fills it from what the transport learned
// of the device (CPortUSBLink). Tests give their own. GUI thread only.

#include <cstdint>
#include <optional>
#include <string>

/// Who the connected instrument is, as far as the update needs to know: its
/// product name and the OS it runs (version and build; 0 when unknown).
struct SDeviceIdentity {
    std::string productName;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
};

class IDeviceLink {
public:
    virtual ~IDeviceLink() = default;
    /// True while the instrument's stream is open.
    virtual bool IsOpen() const = 0;
    /// The connected instrument's identity, or none when the transport has no
    /// record of a device.
    virtual std::optional<SDeviceIdentity> GetIdentity() const = 0;
};
