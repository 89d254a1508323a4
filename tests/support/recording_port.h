#pragma once
// A port for tests above the transport: the real USB frame format of
// CPortUSBBase, sends recorded instead of written, received frames fed
// through the real ReceiveFrame checks.

#include <cstdint>
#include <string>
#include <vector>

#include "port/port_usb_base.h"

namespace LumoTest {

class CRecordingPort : public Tarn::Port::CPortUSBBase {
public:
    /// Every frame sent, whole, in order.
    std::vector<std::vector<uint8_t>> sent;
    /// When true, Send fails at once: returns -1 after telling every
    /// handler's OnError (kind 6, "Send failed").
    bool failSends = false;
    /// Largest frame the "device" accepts (MaxMessageSize).
    uint32_t maxMessageSize = 4118;

    int32_t Send(Tarn::Port::CProtocolBase* handler, Tarn::Port::CBitBuffer& buffer) override;
    int32_t SendSync(Tarn::Port::CProtocolBase* handler, Tarn::Port::CBitBuffer& buffer) override;
    uint32_t MaxMessageSize() const override { return maxMessageSize; }
    std::string PortErrorText(const Tarn::Port::PortError& error) const override;

    /// Runs a received block through ReceiveFrame; returns its error kind.
    int32_t Receive(std::vector<uint8_t> frame);

    /// Builds a complete frame (length and CRC filled in) around a payload.
    static std::vector<uint8_t> Frame(uint32_t protocol, uint32_t version, uint32_t id,
                                      const std::vector<uint8_t>& payload);

private:
    int32_t m_sequence = 0;
};

/// Lowercase hex of bytes, no separators.
std::string Hex(const std::vector<uint8_t>& bytes);
/// Bytes from hex text; spaces, newlines and // comments to end of line are ignored.
std::vector<uint8_t> Bytes(const std::string& hex);

} // namespace LumoTest
