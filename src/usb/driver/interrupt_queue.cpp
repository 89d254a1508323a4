/*
 * Hands packets from a producing thread to a reader through a locked deque and an event that tells
 * the reader to look. The event is set under the same lock that guards its pointer, so once
 * Unregister or Detach has returned, no Set on it can still be running.
 */
#include "usb/driver/interrupt_queue.h"

#include <algorithm>
#include <cerrno>

namespace Brom::USB::Driver {

void CInterruptQueue::Push(std::span<const uint8_t> packet)
{
    std::lock_guard lock(m_mutex);
    // Making room before the append keeps the size within the capacity: with capacity 2 and A, B
    // queued, pushing C leaves B, C.
    if (m_capacity != kUnbounded && m_packets.size() >= m_capacity)
        m_packets.pop_front();
    m_packets.emplace_back(packet.begin(), packet.end());
    if (m_event)
        m_event->Set();
}

void CInterruptQueue::Stop(int32_t error, bool signal)
{
    std::lock_guard lock(m_mutex);
    m_stopError = error;
    if (signal && m_event)
        m_event->Set();
}

void CInterruptQueue::Signal()
{
    std::lock_guard lock(m_mutex);
    if (m_event)
        m_event->Set();
}

int32_t CInterruptQueue::Register(CDriverEvent* event)
{
    if (!event)
        return EINVAL;
    std::lock_guard lock(m_mutex);
    m_event = event;
    // Packets that came before the registration are waiting too.
    if (!m_packets.empty())
        event->Set();
    return 0;
}

int32_t CInterruptQueue::Unregister(CDriverEvent* event)
{
    std::lock_guard lock(m_mutex);
    if (m_event != event)
        return EINVAL;
    m_event = nullptr;
    return 0;
}

void CInterruptQueue::Detach()
{
    std::lock_guard lock(m_mutex);
    m_event = nullptr;
}

int32_t CInterruptQueue::Read(uint8_t* buffer, uint32_t size, int32_t& error)
{
    std::lock_guard lock(m_mutex);
    if (m_packets.empty()) {
        // Reached only once the queue is drained, so a stop never hides earlier packets.
        error = m_stopError;
        return m_stopError != 0 ? -1 : 0;
    }
    const std::vector<uint8_t> packet = std::move(m_packets.front());
    m_packets.pop_front();
    // The packet is already off the queue, so bytes beyond `size` are dropped: 16 bytes read with
    // size 8 return 8.
    const size_t n = std::min<size_t>(packet.size(), size);
    std::copy_n(packet.begin(), n, buffer);
    error = 0;
    return static_cast<int32_t>(n);
}

size_t CInterruptQueue::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_packets.size();
}

bool CInterruptQueue::Registered() const
{
    std::lock_guard lock(m_mutex);
    return m_event != nullptr;
}

int32_t CInterruptQueue::StopError() const
{
    std::lock_guard lock(m_mutex);
    return m_stopError;
}

} // namespace Brom::USB::Driver
