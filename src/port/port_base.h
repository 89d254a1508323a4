#pragma once
// A port: the registry of 15 protocol handler slots (one per protocol
// number), the operations that act on all of them, and the abstract
// interface every concrete port implements. GUI thread only.

#include <array>
#include <cstdint>
#include <string>

#include "protocol/bit_buffer.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CProtocolBase;

class CPortBase {
public:
    static constexpr uint32_t kSlotCount = 15;

    /// Fills every slot with the placeholder handler.
    CPortBase();
    virtual ~CPortBase() = default;
    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;

    /// Files `handler` under its protocol number, replacing whatever was
    /// there; returns the number. A number of 15 or more is refused.
    virtual uint32_t Register(CProtocolBase* handler);
    /// Puts the placeholder into the handler's slot, whichever handler was
    /// filed there; returns the number.
    virtual uint32_t Unregister(CProtocolBase* handler);

    /// Checks one received block and dispatches it to its handler.
    /// Returns an EPortError kind; 0 = dispatched.
    virtual int32_t ReceiveFrame(CBitBuffer& buffer) = 0;
    /// Sends the encoded frame in `buffer` and waits for the write.
    virtual int32_t SendSync(CProtocolBase* handler, CBitBuffer& buffer) = 0;
    /// Sends the encoded frame in `buffer`: its first GetPos()/8 bytes.
    /// Returns the write sequence number or -1.
    virtual int32_t Send(CProtocolBase* handler, CBitBuffer& buffer) = 0;

    virtual uint32_t HeaderSize() const = 0;
    virtual uint32_t TrailerSize() const = 0;
    /// The largest frame in bytes the device accepts.
    virtual uint32_t MaxMessageSize() const = 0;
    /// Texts of the concrete port's own error kinds (and of kind 0).
    virtual std::string PortErrorText(const PortError& error) const = 0;

    virtual void DecodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id, FrameHeader* header) = 0;
    virtual void EncodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id) = 0;
    virtual uint16_t DecodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) = 0;
    virtual void EncodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) = 0;

    /// True if any slot holds `handler`.
    bool IsRegistered(const CProtocolBase* handler) const;
    /// OnConnect / OnDisconnect / OnError of every slot, slot 0 first.
    void NotifyConnect();
    void NotifyDisconnect();
    void NotifyError(const PortError& error);

    /// Fixed texts for kinds 1..7; PortErrorText for every other kind.
    std::string ErrorText(const PortError& error) const;

protected:
    /// The handler in slot n (the placeholder if none); n below kSlotCount.
    CProtocolBase* Slot(uint32_t n) const { return m_slots[n]; }

private:
    std::array<CProtocolBase*, kSlotCount> m_slots;
};

} // namespace Tarn::Port
