/*
 * Keeps a table of protocol handlers indexed by protocol number and passes connection changes and
 * errors to every slot. Free slots point at one shared dummy handler, so the loops call through
 * each slot without a null check. The table holds bare pointers and deletes nothing, so a handler
 * must stay alive until it is unregistered or replaced.
 */
#include "port/port_base.h"

#include "protocol/protocol_base.h"

namespace Tarn::Port {

CPortBase::CPortBase()
{
    m_slots.fill(&CProtocolDummy::Instance());
}

uint32_t CPortBase::Register(CProtocolBase* handler)
{
    const uint32_t n = handler->ProtocolNumber();
    // The number is returned even if nothing was stored, so the caller has to compare it: 14 takes
    // the last slot, 15 is refused.
    if (n < kSlotCount)
        m_slots[n] = handler;
    return n;
}

uint32_t CPortBase::Unregister(CProtocolBase* handler)
{
    const uint32_t n = handler->ProtocolNumber();
    if (n < kSlotCount)
        m_slots[n] = &CProtocolDummy::Instance();
    return n;
}

bool CPortBase::IsRegistered(const CProtocolBase* handler) const
{
    // Only addresses are compared, so the argument may point to a handler that is already gone.
    for (const CProtocolBase* slot : m_slots)
        if (slot == handler)
            return true;
    return false;
}

// A handler may unregister itself from inside its callback, so every slot is
// read afresh at its turn.
void CPortBase::NotifyConnect()
{
    for (uint32_t n = 0; n < kSlotCount; ++n)
        m_slots[n]->OnConnect();
}

void CPortBase::NotifyDisconnect()
{
    for (uint32_t n = 0; n < kSlotCount; ++n)
        m_slots[n]->OnDisconnect();
}

void CPortBase::NotifyError(const PortError& error)
{
    for (uint32_t n = 0; n < kSlotCount; ++n)
        m_slots[n]->OnError(error);
}

std::string CPortBase::ErrorText(const PortError& error) const
{
    switch (error.code) {
    case kPortFailure:
        return "Port failure";
    case kPortCrcError:
        return "Message CRC error";
    case kPortBufferSizeError:
        return "Buffer size error";
    case kPortUnknownProtocol:
        return "Unknown protocol";
    case kPortUnregisteredProtocol:
        return "Unregistered protocol";
    case kPortSendFailed:
        return "Send failed";
    case kPortUnknownMessage:
        return "Unknown message";
    default:
        return PortErrorText(error);
    }
}

} // namespace Tarn::Port
