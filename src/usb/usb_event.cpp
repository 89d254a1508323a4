/*
 * Defines the USB event types and the storage behind them. A CIOEvent keeps a small payload inside
 * itself and a larger one in a vector, with m_bytes pointing at the one in use. CIOEvent and
 * CSlotEvent objects come from two pools, each with blocks of exactly one event's size.
 */
#include "usb/usb_event.h"

#include <cstring>

#include "usb/block_pool.h"

namespace Brom::USB {

wxDEFINE_EVENT(EVT_USB_DEVICE_ARRIVAL, CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_REMOVAL, CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_BUSY, CEvent);
wxDEFINE_EVENT(EVT_USB_RESULT, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_RESULT, CResultEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_REMOVED, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_OPENED, CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_READ, CIOEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_INTERRUPT, CIOEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_WRITTEN, CIOEvent);
wxDEFINE_EVENT(EVT_USB_SLOT, CSlotEvent);

CEvent::CEvent(wxEventType type, int id, uint8_t index, std::string text)
    : wxEvent(id, type), m_index(index), m_text(std::move(text))
{
}

CResultEvent::CResultEvent(wxEventType type, int id, uint8_t index) : CEvent(type, id, index) {}

namespace {

// Never destroyed: an event still queued when the program ends gives its
// memory back to a pool that is still there.
CBlockPool& EventPool()
{
    static CBlockPool* const pool = new CBlockPool(sizeof(CIOEvent));
    return *pool;
}

CBlockPool& SlotEventPool()
{
    static CBlockPool* const pool = new CBlockPool(sizeof(CSlotEvent));
    return *pool;
}

} // namespace

CIOEvent::CIOEvent(wxEventType type, int id, uint8_t index) : CResultEvent(type, id, index) {}

// m_bytes is left out of the copied members, as it would point into the other event's buffer;
// SetData aims it at this event's own copy.
CIOEvent::CIOEvent(const CIOEvent& other)
    : CResultEvent(other), m_tag(other.m_tag), m_sequence(other.m_sequence)
{
    SetData(other.m_bytes, other.m_length);
}

void CIOEvent::SetData(const uint8_t* data, int32_t length)
{
    m_length = length;
    // 64 bytes still fit inline; 65 go to the vector.
    if (!data || length <= 0) {
        m_bytes = nullptr;
        m_large.clear();
    } else if (length <= kInlineBytes) {
        // memmove: `data` may be this event's own bytes.
        std::memmove(m_inline, data, static_cast<std::size_t>(length));
        m_bytes = m_inline;
        // Cleared only after the move, since `data` may lie in the vector.
        m_large.clear();
    } else {
        // Copied before the old bytes go: `data` may be this event's own.
        std::vector<uint8_t> large(data, data + length);
        m_large.swap(large);
        m_bytes = m_large.data();
    }
}

void* CIOEvent::operator new(std::size_t size)
{
    // A larger derived class inherits this operator but would not fit a block.
    return size == sizeof(CIOEvent) ? EventPool().Take() : ::operator new(size);
}

void CIOEvent::operator delete(void* object, std::size_t size) noexcept
{
    // wxEvent's virtual destructor makes `size` that of the real class, so this test picks the
    // side operator new took.
    if (size == sizeof(CIOEvent))
        EventPool().Give(object);
    else
        ::operator delete(object);
}

CSlotEvent::CSlotEvent(uint8_t index, uint32_t generation, EKind kind)
    : wxEvent(0, EVT_USB_SLOT), m_index(index), m_kind(kind), m_generation(generation)
{
}

void* CSlotEvent::operator new(std::size_t size)
{
    return size == sizeof(CSlotEvent) ? SlotEventPool().Take() : ::operator new(size);
}

void CSlotEvent::operator delete(void* object, std::size_t size) noexcept
{
    // Must mirror operator new: memory given back to the wrong side would corrupt the pool or the
    // heap.
    if (size == sizeof(CSlotEvent))
        SlotEventPool().Give(object);
    else
        ::operator delete(object);
}

} // namespace Brom::USB
