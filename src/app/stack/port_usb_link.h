#pragma once
// The USB port as the engine's device link: its stream's state and record.
// GUI thread only.

#include "engine/device_link.h"

namespace Brom::Port {
class CPortUSB;
}

class CPortUSBLink final : public IDeviceLink {
public:
    /// `port` is not owned and must outlive the link.
    explicit CPortUSBLink(const Brom::Port::CPortUSB& port) : m_port(port) {}

    bool IsOpen() const override;
    std::optional<SDeviceIdentity> GetIdentity() const override;

private:
    const Brom::Port::CPortUSB& m_port;
};
