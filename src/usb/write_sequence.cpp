/*
 * Hands out write sequence numbers under a mutex; the shared counter is created on the first call.
 */
#include "usb/write_sequence.h"

namespace Brom::USB {

int32_t CWriteSequence::Next()
{
    std::lock_guard lock(m_mutex);
    const int32_t value = m_next;
    m_next = value >= kLast ? 0 : value + 1;
    return value;
}

int32_t NextWriteSequence()
{
    static CWriteSequence counter;
    return counter.Next();
}

} // namespace Brom::USB
