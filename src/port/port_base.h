#pragma once
// A port: the registry of 15 protocol handler slots (one per protocol
// number), the operations that act on all of them, and the abstract
// interface every concrete port implements (IPort, what the handlers see,
// plus receiving and the port's own error texts). GUI thread only.

#include <array>
#include <cstdint>
#include <string>

#include "protocol/bit_buffer.h"
#include "protocol/port_interface.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CProtocolBase;

class CPortBase : public IPort {
public:
    static constexpr uint32_t kSlotCount = 15;

    /// Fills every slot with the placeholder handler.
    CPortBase();
    virtual ~CPortBase() = default;
    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;

    /// Files `handler` under its protocol number, replacing whatever was
    /// there; returns the number. A number of 15 or more is refused.
    uint32_t Register(CProtocolBase* handler) override;
    /// Puts the placeholder into the handler's slot, whichever handler was
    /// filed there; returns the number.
    uint32_t Unregister(CProtocolBase* handler) override;

    /// Checks one received block and dispatches it to its handler.
    /// Returns an EPortError kind; 0 = dispatched.
    virtual int32_t ReceiveFrame(CBitBuffer& buffer) = 0;
    /// Texts of the concrete port's own error kinds (and of kind 0).
    virtual std::string PortErrorText(const PortError& error) const = 0;

    // Send, SendSync, the frame format (HeaderSize, TrailerSize,
    // Encode/Decode Header/Trailer) and MaxMessageSize come from IPort and
    // are the concrete port's.

    /// True if any slot holds `handler`.
    bool IsRegistered(const CProtocolBase* handler) const override;
    /// OnConnect / OnDisconnect / OnError of every slot, slot 0 first.
    void NotifyConnect();
    void NotifyDisconnect();
    void NotifyError(const PortError& error);

    /// Fixed texts for kinds 1..7; PortErrorText for every other kind.
    std::string ErrorText(const PortError& error) const override;

protected:
    /// The handler in slot n (the placeholder if none); n below kSlotCount.
    CProtocolBase* Slot(uint32_t n) const { return m_slots[n]; }

private:
    std::array<CProtocolBase*, kSlotCount> m_slots;
};

} // namespace Tarn::Port
